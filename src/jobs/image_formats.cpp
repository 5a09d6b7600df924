// The firmware file formats.
#include "jobs/image_formats.h"

#include "jobs/elf_reader.h"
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

// ---- The Intel HEX loader plugs in here ------------------------------------
// Until it reads from memory behind ImageReader, an Intel HEX file is
// recognised but read by the loader of its own (jobs/hex_loader.h).
bool readIntelHexPending(const unsigned char *, size_t, unsigned char *, uint32_t, ImageLoad *out)
{
    *out = ImageLoad{};
    out->format = "Intel HEX";
    return refuseImage(out, 0, "Intel HEX: read by the HEX loader");
}

const ImageFormat FORMATS[] = {
    {"ELF", looksLikeElf, readElf, true},
    {"Intel HEX", looksLikeIntelHex, readIntelHexPending, true},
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
