// Any byte sequence as a firmware file, through the recognition of its kind
// into whichever reader takes it, with and without a raw binary address, into
// a full-size and a tiny memory: no reader may touch a byte outside the
// image, nor one outside the ranges it reports, and every refusal says why.
#include "jobs/binary_reader.h"
#include "jobs/firmware_file.h"
#include "jobs/hex_loader.h"
#include "jobs/image_crc.h"
#include "jobs/image_export.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SMALL_MEMORY_BYTES = 256;
constexpr uint32_t EXPORTED_BYTES_MAX = 4096;  // the text of a whole image takes too long

void check(bool condition)
{
    if (!condition)
        abort();
}

// Whether image[first, end) is all 0xFF, as the caller filled it.
bool untouched(const std::vector<unsigned char> &image, uint32_t first, uint32_t end)
{
    static const std::vector<unsigned char> erased(IMAGE_SIZE, 0xFF);
    return first >= end || std::memcmp(image.data() + first, erased.data(), end - first) == 0;
}

// Checks what a reader reported against the image it wrote, then makes the
// image all 0xFF again.
void checkAndReset(bool ok, const ImageLoad &load, std::vector<unsigned char> &image)
{
    const uint32_t memoryBytes = uint32_t(image.size());
    if (!ok) {
        check(!load.error.reason.empty() && load.error.line >= 0);
        std::memset(image.data(), 0xFF, image.size());  // a refused file may have written some
        return;
    }
    check(load.format && *load.format);
    check(!load.ranges.empty() && load.highestAddress == load.ranges.back().end);
    check(load.highestAddress <= memoryBytes);
    uint32_t previousEnd = 0;
    for (size_t k = 0; k < load.ranges.size(); ++k) {
        const ImageRange &range = load.ranges[k];
        check(range.first < range.end && (k == 0 || range.first > previousEnd));
        check(untouched(image, previousEnd, range.first));
        previousEnd = range.end;
    }
    check(untouched(image, previousEnd, memoryBytes));

    // What a run would do with it: the CRC-32 past the data, the export.
    ImageLoad withCrc = load;
    std::string why;
    uint32_t crc = 0;
    if (storeImageCrc32(image.data(), memoryBytes, load.highestAddress, false, &withCrc, &crc,
                        &why))
        check(withCrc.highestAddress == load.highestAddress + 4);
    else
        check(!why.empty());
    if (withCrc.highestAddress <= EXPORTED_BYTES_MAX) {
        const std::string text = imageRecordText(image.data(), withCrc.highestAddress);
        check(text.size() >= 12 && text.compare(text.size() - 12, 12, ":00000001FF\n") == 0);
    }
    for (const ImageRange &range : withCrc.ranges)
        std::memset(image.data() + range.first, 0xFF, range.end - range.first);
}

// A small valid ELF file: two loadable segments (the second ending where
// the full memory does), each holding one allocated section.
std::vector<unsigned char> elfTemplate(bool is64, bool bigEndian)
{
    const size_t ehdr = is64 ? 64 : 52, phent = is64 ? 56 : 32, shent = is64 ? 64 : 40;
    const size_t phoff = ehdr, dataAt = is64 ? 192 : 128, shoff = dataAt + 64;
    std::vector<unsigned char> elf(shoff + 3 * shent, 0);
    auto put = [&](size_t at, uint64_t value, unsigned bytes) {
        for (unsigned k = 0; k < bytes; ++k)
            elf[at + (bigEndian ? bytes - 1 - k : k)] =
                static_cast<unsigned char>(value >> (8 * k));
    };
    const unsigned word = is64 ? 8 : 4;
    std::memcpy(elf.data(),
                "\x7f"
                "ELF",
                4);
    elf[4] = is64 ? 2 : 1;
    elf[5] = bigEndian ? 2 : 1;
    elf[6] = 1;
    put(16, 2, 2);  // an executable
    put(20, 1, 4);
    put(is64 ? 32 : 28, phoff, word);
    put(is64 ? 40 : 32, shoff, word);
    put(is64 ? 52 : 40, ehdr, 2);
    put(is64 ? 54 : 42, phent, 2);
    put(is64 ? 56 : 44, 2, 2);
    put(is64 ? 58 : 46, shent, 2);
    put(is64 ? 60 : 48, 3, 2);
    for (unsigned k = 0; k < 2; ++k) {
        const size_t at = phoff + k * phent;
        const uint64_t paddr = k == 0 ? 0x10 : IMAGE_SIZE - 32;
        put(at, 1, 4);                                      // PT_LOAD
        put(at + (is64 ? 8 : 4), dataAt + 32 * k, word);    // p_offset
        put(at + (is64 ? 16 : 8), 0x1000 * (k + 1), word);  // p_vaddr
        put(at + (is64 ? 24 : 12), paddr, word);            // p_paddr
        put(at + (is64 ? 32 : 16), 32, word);               // p_filesz
        put(at + (is64 ? 40 : 20), 48, word);               // p_memsz
        const size_t sh = shoff + (k + 1) * shent;
        put(sh + 4, 1, 4);                                   // SHT_PROGBITS
        put(sh + 8, 2, word);                                // SHF_ALLOC
        put(sh + (is64 ? 16 : 12), 0x1000 * (k + 1), word);  // sh_addr
        put(sh + (is64 ? 24 : 16), dataAt + 32 * k, word);   // sh_offset
        put(sh + (is64 ? 32 : 20), 32, word);                // sh_size
    }
    for (size_t k = 0; k < 64; ++k)
        elf[dataAt + k] = static_cast<unsigned char>(k);
    return elf;
}

// S-record text with correct checksums from records described in binary:
// a control byte (the type is control % 10; a wrong checksum when control is
// 0xF0 or more; CR LF rather than LF when control & 0x10), a data byte count
// (below 40), a 32-bit address of which the type's width is used, the data.
std::string srecordText(const uint8_t *data, size_t size)
{
    static const unsigned ADDRESS_BYTES[10] = {2, 2, 3, 4, 2, 2, 3, 4, 3, 2};
    std::string text;
    char part[8];
    for (size_t k = 0; k + 6 <= size;) {
        const unsigned control = data[k];
        const unsigned type = control % 10;
        size_t count = data[k + 1] % 40;
        const uint32_t address = uint32_t(data[k + 2]) << 24 | uint32_t(data[k + 3]) << 16 |
                                 uint32_t(data[k + 4]) << 8 | data[k + 5];
        k += 6;
        if (count > size - k)
            count = size - k;
        const unsigned bytes = ADDRESS_BYTES[type] + unsigned(count) + 1;
        snprintf(part, sizeof part, "S%u%02X", type, bytes);
        text += part;
        unsigned sum = bytes;
        for (unsigned b = ADDRESS_BYTES[type]; b-- > 0;) {
            const unsigned byte = (address >> (8 * b)) & 0xFF;
            snprintf(part, sizeof part, "%02X", byte);
            text += part;
            sum += byte;
        }
        for (size_t b = 0; b < count; ++b, ++k) {
            snprintf(part, sizeof part, "%02X", data[k]);
            text += part;
            sum += data[k];
        }
        snprintf(part, sizeof part, "%02X", (0xFF - (sum & 0xFF)) ^ (control >= 0xF0 ? 1 : 0));
        text += part;
        text += (control & 0x10) ? "\r\n" : "\n";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly-sized heap images, so any stray access trips the sanitizer;
    // kept across inputs because allocating them dominates the run time.
    static std::vector<unsigned char> full(IMAGE_SIZE, 0xFF);
    static std::vector<unsigned char> small(SMALL_MEMORY_BYTES, 0xFF);

    // 'e', a choice of class and byte order, then edits (offset high, offset
    // low, value) to a valid ELF file: the fuzzer gets past the first checks
    // and works on the fields themselves.
    std::vector<unsigned char> edited;
    if (size >= 2 && data[0] == 'e') {
        edited = elfTemplate(data[1] & 1, data[1] & 2);
        for (size_t k = 2; k + 3 <= size && !edited.empty(); k += 3) {
            const size_t at = (size_t(data[k]) << 8 | data[k + 1]) % (edited.size() + 1);
            if (at == edited.size())
                edited.resize(data[k + 2] % edited.size());  // cut the file short
            else
                edited[at] = data[k + 2];
        }
        data = edited.data();
        size = edited.size();
    }

    // 's', then records in binary (srecordText): checksums that hold let the
    // fuzzer reach what lies behind them.
    std::string records;
    if (size >= 1 && data[0] == 's') {
        records = srecordText(data + 1, size - 1);
        data = reinterpret_cast<const uint8_t *>(records.data());
        size = records.size();
    }

    for (std::vector<unsigned char> *image : {&full, &small}) {
        ImageLoad load;
        bool ok =
            readFirmwareContent(data, size, nullptr, image->data(), uint32_t(image->size()), &load);
        checkAndReset(ok, load, *image);

        // As a raw binary, at an address taken from the content's first bytes.
        uint32_t address = 0;
        for (size_t k = 0; k < 4 && k < size; ++k)
            address = (address << 8) | data[k];
        address %= uint32_t(image->size()) + 16;
        ok = readFirmwareContent(data, size, &address, image->data(), uint32_t(image->size()),
                                 &load);
        checkAndReset(ok, load, *image);
    }

    // The content as an operator's PATH@ADDRESS argument.
    FirmwareArgument argument;
    std::string why;
    if (!parseFirmwareArgument(std::string(reinterpret_cast<const char *>(data), size), &argument,
                               &why))
        check(!why.empty());
    return 0;
}
