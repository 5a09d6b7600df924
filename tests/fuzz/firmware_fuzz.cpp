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

// Checks what a reader reported against the image it wrote, then makes the
// image all 0xFF again.
void checkAndReset(bool ok, const ImageLoad &load, std::vector<unsigned char> &image)
{
    const uint32_t memoryBytes = uint32_t(image.size());
    if (!ok) {
        check(!load.error.reason.empty() && load.error.line >= 0);
        std::memset(image.data(), 0xFF, image.size());
        return;
    }
    check(load.format && *load.format);
    check(!load.ranges.empty() && load.highestAddress == load.ranges.back().end);
    check(load.highestAddress <= memoryBytes);
    uint32_t previousEnd = 0;
    for (size_t k = 0; k < load.ranges.size(); ++k) {
        const ImageRange &range = load.ranges[k];
        check(range.first < range.end && (k == 0 || range.first > previousEnd));
        for (uint32_t a = previousEnd; a < range.first; ++a)
            check(image[a] == 0xFF);
        previousEnd = range.end;
    }
    for (uint32_t a = previousEnd; a < memoryBytes; ++a)
        check(image[a] == 0xFF);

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
    std::memset(image.data(), 0xFF, image.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly-sized heap images, so any stray access trips the sanitizer;
    // kept across inputs because allocating them dominates the run time.
    static std::vector<unsigned char> full(IMAGE_SIZE, 0xFF);
    static std::vector<unsigned char> small(SMALL_MEMORY_BYTES, 0xFF);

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
