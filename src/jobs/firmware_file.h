// A firmware file read into the image that a programming run sends,
// whatever its format.
#pragma once

#include "jobs/image_source.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Larger than any firmware file with its debug information; anything beyond
// is refused before it is read.
constexpr long long FIRMWARE_FILE_MAX_BYTES = 64ll * 1024 * 1024;

// A firmware file as the operator names it: PATH, or PATH@ADDRESS for a raw
// binary. The address follows the last '@' when what follows it starts with
// a digit and holds no path separator; otherwise the '@' belongs to the path
// ("me@host/app.hex", "fw@v2.hex"). An address there that does not parse is
// refused (*why says why), and so is an empty path or a trailing '@'.
struct FirmwareArgument {
    std::string path;
    bool hasAddress = false;
    uint32_t address = 0;
};
bool parseFirmwareArgument(const std::string &text, FirmwareArgument *argument, std::string *why);

// Reads content into image (memoryBytes bytes, 0xFF-filled by the caller).
// Without an address (binaryAddress null) the content decides the format;
// content of no format that is read is refused, naming what it looks like.
// With an address the content is a raw binary placed there; a file that
// carries its own addresses (ELF, Intel HEX, S-record) or is plainly no raw
// binary (UF2, DFU, ZIP, PE) is refused then.
bool readFirmwareContent(const unsigned char *content, size_t size, const uint32_t *binaryAddress,
                         unsigned char *image, uint32_t memoryBytes, ImageLoad *out);

// Opens the file named by pathWithOptionalAddress (parseFirmwareArgument),
// only a regular file of at most FIRMWARE_FILE_MAX_BYTES, reads it whole and
// reads it as readFirmwareContent does. When the argument or the file cannot
// be used before its content is looked at, out->error.reason says why in
// words that follow the path ("does not exist", "is a directory") and
// *notOpened (if given) is set.
bool readFirmwareFile(const std::string &pathWithOptionalAddress, unsigned char *image,
                      uint32_t memoryBytes, ImageLoad *out, bool *notOpened = nullptr);

// As readFirmwareFile, for a path taken as it is (no '@' looked for): a raw
// binary at *binaryAddress when given, else whatever the content is.
bool readFirmwareAt(const std::string &path, const uint32_t *binaryAddress, unsigned char *image,
                    uint32_t memoryBytes, ImageLoad *out, bool *notOpened = nullptr);

// Whether a file that a build writes is written completely: Intel HEX when
// its last record is the end record, any other format when it reads whole (a
// raw binary at *binaryAddress when given). A file that cannot be read is not.
bool firmwareFileComplete(const std::string &path, const uint32_t *binaryAddress = nullptr);
