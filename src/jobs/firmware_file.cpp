// A firmware file read into the image, whatever its format.
#include "jobs/firmware_file.h"

#include "jobs/binary_reader.h"
#include "jobs/image_kind.h"
#include "jobs/image_reading.h"

#include "readable_file.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr size_t READ_CHUNK_BYTES = 1024 * 1024;

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

bool parseFirmwareArgument(const std::string &text, FirmwareArgument *argument, std::string *why)
{
    *argument = FirmwareArgument{};
    argument->path = text;
    const size_t at = text.rfind('@');
    if (at != std::string::npos) {
        const std::string suffix = text.substr(at + 1);
        if (suffix.empty()) {
            *why = "no address after '@' in " + text + " (FILE@0x4000)";
            return false;
        }
        if (isDigit(suffix[0]) && suffix.find_first_of("/\\") == std::string::npos) {
            if (!parseImageAddress(suffix, &argument->address, why))
                return false;
            argument->hasAddress = true;
            argument->path = text.substr(0, at);
        }
    }
    if (argument->path.empty()) {
        *why = "no file named";
        return false;
    }
    return true;
}

bool readFirmwareContent(const unsigned char *content, size_t size, const uint32_t *binaryAddress,
                         unsigned char *image, uint32_t memoryBytes, ImageLoad *out)
{
    *out = ImageLoad{};
    const RecognisedImage kind = recogniseImageKind(content, size);
    if (!binaryAddress) {
        if (kind.kind == ImageKind::Firmware)
            return kind.format->read(content, size, image, memoryBytes, out);
        return refuseImage(out, 0, imageKindRefusal(kind.kind));
    }
    switch (kind.kind) {
    case ImageKind::Binary:
    case ImageKind::Text:
        return readBinaryAt(content, size, *binaryAddress, image, memoryBytes, out);
    case ImageKind::Firmware:
        if (kind.format->addressed)
            return refuseImage(out, 0,
                               std::string(kind.format->name) +
                                   " files carry their own addresses: give the file without @" +
                                   hexAddress(*binaryAddress));
        return readBinaryAt(content, size, *binaryAddress, image, memoryBytes, out);
    default:
        return refuseImage(out, 0, imageKindRefusal(kind.kind));
    }
}

bool readFirmwareFile(const std::string &pathWithOptionalAddress, unsigned char *image,
                      uint32_t memoryBytes, ImageLoad *out, bool *notOpened)
{
    *out = ImageLoad{};
    if (notOpened)
        *notOpened = true;
    FirmwareArgument argument;
    std::string why;
    if (!parseFirmwareArgument(pathWithOptionalAddress, &argument, &why))
        return refuseImage(out, 0, why);
    std::unique_ptr<std::FILE, FileCloser> file(
        OpenFileToRead(argument.path.c_str(), "rb", FIRMWARE_FILE_MAX_BYTES, &why));
    if (!file)
        return refuseImage(out, 0, why);

    std::vector<unsigned char> content;
    for (;;) {
        const size_t had = content.size();
        if (had > size_t(FIRMWARE_FILE_MAX_BYTES))
            return refuseImage(out, 0,
                               "is too large (more than " +
                                   std::to_string(FIRMWARE_FILE_MAX_BYTES) + " bytes)");
        content.resize(had + READ_CHUNK_BYTES);
        const size_t got = std::fread(content.data() + had, 1, READ_CHUNK_BYTES, file.get());
        content.resize(had + got);
        if (got < READ_CHUNK_BYTES) {
            if (std::ferror(file.get()))
                return refuseImage(out, 0, "cannot be read");
            break;
        }
    }
    if (notOpened)
        *notOpened = false;
    return readFirmwareContent(content.data(), content.size(),
                               argument.hasAddress ? &argument.address : nullptr, image,
                               memoryBytes, out);
}
