// A firmware file read into the image, whatever its format.
#include "jobs/firmware_file.h"

#include "jobs/binary_reader.h"
#include "jobs/hex_loader.h"
#include "jobs/image_kind.h"
#include "jobs/image_reading.h"

#include "readable_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Takes a path with an optional @address suffix, reads the file whole, recognises its kind from
// the content and passes the bytes to that format's reader or to the raw binary reader.
// readFirmwareFile splits the argument and goes on to readFirmwareAt, which reads the file and
// ends in readFirmwareContent, where an address given or left out decides which kinds are
// accepted. Helpers hand the words of a refusal back through a string, and the readers put them
// into the ImageLoad. firmwareFileComplete reads into a scratch image and keeps only the yes or
// no.
constexpr size_t READ_CHUNK_BYTES = 1024 * 1024;

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The last white-space separated token is ":00000001FF", digits in either case.
bool lastTokenIsEndRecord(const std::vector<unsigned char> &content)
{
    // With ":00000001FF\r\n" end drops from 13 to 11 and start walks back to 0, leaving 11
    // characters to compare. Empty or all-blank content leaves both at 0 and fails the length
    // test.
    size_t end = content.size();
    while (end > 0 && isSpace(content[end - 1]))
        --end;
    size_t start = end;
    while (start > 0 && !isSpace(content[start - 1]))
        --start;
    static const char END_RECORD[] = ":00000001FF";
    if (end - start != sizeof END_RECORD - 1)
        return false;
    for (size_t k = 0; k < end - start; ++k)
        if (std::toupper(content[start + k]) != END_RECORD[k])
            return false;
    return true;
}

// The whole of a regular file of at most FIRMWARE_FILE_MAX_BYTES; *why, in
// words that follow the path, when it cannot be had.
bool readWholeFile(const std::string &path, std::vector<unsigned char> *content, std::string *why)
{
    std::unique_ptr<std::FILE, FileCloser> file(
        OpenFileToRead(path.c_str(), "rb", FIRMWARE_FILE_MAX_BYTES, why));
    if (!file)
        return false;
    content->clear();
    for (;;) {
        const size_t had = content->size();
        // Tested before each read, so a file that keeps growing ends the loop once the content has
        // passed the limit.
        if (had > size_t(FIRMWARE_FILE_MAX_BYTES)) {
            *why = "is too large (more than " + std::to_string(FIRMWARE_FILE_MAX_BYTES) + " bytes)";
            return false;
        }
        content->resize(had + READ_CHUNK_BYTES);
        const size_t got = std::fread(content->data() + had, 1, READ_CHUNK_BYTES, file.get());
        content->resize(had + got);
        // A short read means the end or an error, and only ferror tells them apart. A file of
        // exactly one chunk takes a second round that reads 0 bytes.
        if (got < READ_CHUNK_BYTES) {
            if (std::ferror(file.get())) {
                *why = "cannot be read";
                return false;
            }
            return true;
        }
    }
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
    // Reached with an empty text, or with "@0x4000", where nothing precedes the address.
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
        // Without an address, raw binary and text are refused too, as nothing says where their
        // bytes belong.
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
        // A recognised format that carries no addresses is placed like a raw binary.
        return readBinaryAt(content, size, *binaryAddress, image, memoryBytes, out);
    default:
        return refuseImage(out, 0, imageKindRefusal(kind.kind));
    }
}

bool readFirmwareFile(const std::string &pathWithOptionalAddress, unsigned char *image,
                      uint32_t memoryBytes, ImageLoad *out, bool *notOpened)
{
    *out = ImageLoad{};
    // Set before parsing, so a refused argument also counts as not opened.
    if (notOpened)
        *notOpened = true;
    FirmwareArgument argument;
    std::string why;
    if (!parseFirmwareArgument(pathWithOptionalAddress, &argument, &why))
        return refuseImage(out, 0, why);
    return readFirmwareAt(argument.path, argument.hasAddress ? &argument.address : nullptr, image,
                          memoryBytes, out, notOpened);
}

bool readFirmwareAt(const std::string &path, const uint32_t *binaryAddress, unsigned char *image,
                    uint32_t memoryBytes, ImageLoad *out, bool *notOpened)
{
    *out = ImageLoad{};
    if (notOpened)
        *notOpened = true;
    std::vector<unsigned char> content;
    std::string why;
    if (!readWholeFile(path, &content, &why))
        return refuseImage(out, 0, why);
    // Cleared only once the whole content is in memory: a read error leaves it true, and later
    // refusals concern the content.
    if (notOpened)
        *notOpened = false;
    return readFirmwareContent(content.data(), content.size(), binaryAddress, image, memoryBytes,
                               out);
}

bool firmwareFileComplete(const std::string &path, const uint32_t *binaryAddress)
{
    std::vector<unsigned char> content;
    std::string why;
    if (!readWholeFile(path, &content, &why))
        return false;
    // Intel HEX is whole when its last record is the end record: what a
    // build writes after it is still to come, and the run reports a record
    // that is wrong.
    const RecognisedImage kind = recogniseImageKind(content.data(), content.size());
    // The kind is tested first because format is used only for firmware. With an address given,
    // the full read below decides instead.
    if (!binaryAddress && kind.kind == ImageKind::Firmware &&
        std::strcmp(kind.format->name, "Intel HEX") == 0)
        return lastTokenIsEndRecord(content);
    std::vector<unsigned char> image;
    try {
        // Failing to get the scratch memory answers "not complete" instead of throwing.
        image.assign(IMAGE_SIZE, 0xFF);
    } catch (const std::bad_alloc &) {
        return false;
    }
    ImageLoad load;
    return readFirmwareContent(content.data(), content.size(), binaryAddress, image.data(),
                               IMAGE_SIZE, &load);
}
