// The firmware file formats.
#include "jobs/image_formats.h"

#include "jobs/elf_reader.h"
#include "jobs/hex_loader.h"
#include "jobs/image_reading.h"
#include "jobs/srecord_reader.h"

#include <cstring>

namespace {

// Intel HEX text: after white space (and a UTF-8 byte order mark), a ':'.
bool looksLikeIntelHex(const unsigned char *content, size_t size)
{
    size_t pos = 0;
    if (size >= 3 && std::memcmp(content, "\xEF\xBB\xBF", 3) == 0)
        pos = 3;
    while (pos < size && (content[pos] == ' ' || content[pos] == '\t' || content[pos] == '\r' ||
                          content[pos] == '\n'))
        ++pos;
    return pos < size && content[pos] == ':';
}

// Intel HEX, read by its loader from the content in memory; the line
// table gives the addresses set and the records that disagree.
bool readIntelHex(const unsigned char *content, size_t size, unsigned char *image,
                  uint32_t memoryBytes, ImageLoad *out)
{
    *out = ImageLoad{};
    out->format = "Intel HEX";
    HexLineTable lines;
    HexFileError error{};
    unsigned int highest = 0;
    if (loadHexContent(content, size, image, memoryBytes, &highest, &error, &lines) != HEX_LOAD_OK)
        return refuseImage(out, error.line, error.reason);
    out->highestAddress = highest;
    bool inRange = false;
    for (uint32_t address = 0; address < highest; ++address) {
        const bool set = lines.lineOf[address] != 0;
        if (set) {
            if (!inRange)
                out->ranges.push_back({address, address + 1});
            else
                out->ranges.back().end = address + 1;
        }
        inRange = set;
    }
    const std::string overlap = hexOverlapText(lines.overlap);
    if (!overlap.empty())
        out->notices.push_back(overlap);
    return true;
}

const ImageFormat FORMATS[] = {
    {"ELF", looksLikeElf, readElf, true},
    {"Intel HEX", looksLikeIntelHex, readIntelHex, true},
    {"Motorola S-record", looksLikeSRecord, readSRecord, true},
    // Bytes without addresses: never recognised, chosen by giving an address
    // (FILE@ADDRESS), and read by readBinaryAt.
    {"raw binary", nullptr, nullptr, false},
};

}  // namespace

const ImageFormat *imageFormats(size_t *count)
{
    *count = sizeof FORMATS / sizeof FORMATS[0];
    return FORMATS;
}

const ImageFormat *findImageFormat(const char *name)
{
    for (const ImageFormat &format : FORMATS)
        if (name && std::strcmp(format.name, name) == 0)
            return &format;
    return nullptr;
}
