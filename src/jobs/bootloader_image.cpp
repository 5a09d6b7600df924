// What a programming run will do with a HEX file.

#include "jobs/bootloader_image.h"

#include "jobs/firmware_file.h"
#include "jobs/image_crc.h"
#include "jobs/image_kind.h"
#include "jobs/image_reading.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Reads a firmware file into an image and derives the figures reported about it. The functions
// that take a file share one course: an image filled with 0xFF, a reader that fills it and an
// ImageLoad, then summarizeRead, which turns the outcome into a HEX_LOAD code with either a
// summary or an error. With a plan, readPlannedImage takes the reader's place and may store a
// CRC-32, so the figures, taken last, describe the image with that value in it.
void setError(HexFileError *error, int line, const std::string &reason)
{
    error->line = line;
    // Passing the reason through "%s" keeps a percent sign in it plain text; a reason longer than
    // the field is cut and still terminated.
    std::snprintf(error->reason, sizeof error->reason, "%s", reason.c_str());
}

}  // namespace

void countUploadLines(uint32_t highestAddress, HexImageSummary *summary)
{
    const RecordLineCount count = countRecordLines(highestAddress);
    summary->dataRecords = count.dataRecords;
    summary->segmentRecords = count.segmentRecords;
    summary->lineCount = count.lines;
    summary->lineBytes = count.bytes;
}

void summarizeImage(const unsigned char *image, const ImageLoad &load, HexImageSummary *summary)
{
    *summary = HexImageSummary{};
    summary->format = load.format;
    summary->notices = load.notices;
    summary->highestAddress = load.highestAddress;
    for (const ImageRange &range : load.ranges) {
        summary->ranges.push_back({range.first, range.end});
        // Ranges [0, 0x100) and [0x200, 0x210) give 272 data bytes, while the CRC below runs over
        // all 528 bytes up to the highest address, gap included.
        summary->dataBytes += range.end - range.first;
    }
    countUploadLines(load.highestAddress, summary);
    summary->crc32 = static_cast<uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), image, static_cast<uInt>(load.highestAddress)));
    // Equal as long as no CRC-32 was stored; summarizePlannedFile replaces it with the value taken
    // before storing.
    summary->fileCrc32 = summary->crc32;
}

namespace {

int summarizeRead(bool ok, bool notOpened, const std::vector<unsigned char> &image,
                  const ImageLoad &load, HexImageSummary *summary, HexFileError *error)
{
    // On failure the summary stays as the caller cleared it, and only the error is filled.
    if (!ok) {
        setError(error, load.error.line, load.error.reason);
        return notOpened ? HEX_LOAD_OPEN_ERROR : HEX_LOAD_FILE_ERROR;
    }
    summarizeImage(image.data(), load, summary);
    return HEX_LOAD_OK;
}

}  // namespace

int summarizeHexFile(const char *path, HexImageSummary *summary, HexFileError *error)
{
    *summary = HexImageSummary{};
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    ImageLoad load;
    bool notOpened = false;
    const bool ok =
        readFirmwareAt(path ? path : "", nullptr, image.data(), IMAGE_SIZE, &load, &notOpened);
    return summarizeRead(ok, notOpened, image, load, summary, error);
}

int summarizeFirmwareArgument(const std::string &argument, HexImageSummary *summary,
                              HexFileError *error, std::vector<unsigned char> *imageOut,
                              ImageLoad *loadOut)
{
    *summary = HexImageSummary{};
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    ImageLoad load;
    bool notOpened = false;
    const bool ok = readFirmwareFile(argument, image.data(), IMAGE_SIZE, &load, &notOpened);
    const int result = summarizeRead(ok, notOpened, image, load, summary, error);
    // Swapped only after the summary was made from the image, since the swap leaves the caller's
    // old bytes here. A failed read hands over its buffer and load too.
    if (imageOut)
        imageOut->swap(image);
    if (loadOut)
        *loadOut = load;
    return result;
}

bool readPlannedImage(const std::string &path, const ImagePlan &plan, unsigned char *image,
                      uint32_t memoryBytes, ImageLoad *out, bool *notOpened, uint32_t *storedCrc,
                      uint32_t *crcAsRead)
{
    const uint32_t *address = plan.binaryAtAddress ? &plan.binaryAddress : nullptr;
    bool read;
    // The first try withholds the address, so content accepted without one never meets it. Only
    // the exact refusal text for a raw binary leads to the second try; another refusal stands.
    if (address && plan.rawBinaryOnly) {
        read = readFirmwareAt(path, nullptr, image, memoryBytes, out, notOpened);
        // Refused as a raw binary without its address, before anything was
        // written into the image: read at it.
        if (!read && out->error.reason == imageKindRefusal(ImageKind::Binary))
            read = readFirmwareAt(path, address, image, memoryBytes, out, notOpened);
    } else {
        read = readFirmwareAt(path, address, image, memoryBytes, out, notOpened);
    }
    if (!read)
        return false;
    // Has to come before storeImageCrc32, which changes the image and is given the load as well.
    if (crcAsRead)
        *crcAsRead = static_cast<uint32_t>(
            ::crc32(::crc32(0L, Z_NULL, 0), image, static_cast<uInt>(out->highestAddress)));
    if (!plan.crc.wanted)
        return true;
    std::string why;
    uint32_t value = 0;
    if (!storeImageCrc32(image, memoryBytes, plan.crc.address, plan.crc.overwrite, out, &value,
                         &why))
        return refuseImage(out, 0, why);
    if (storedCrc)
        *storedCrc = value;
    return true;
}

int summarizePlannedFile(const std::string &path, const ImagePlan &plan, HexImageSummary *summary,
                         HexFileError *error, std::vector<unsigned char> *imageOut,
                         ImageLoad *loadOut)
{
    *summary = HexImageSummary{};
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    ImageLoad load;
    bool notOpened = false;
    uint32_t stored = 0;
    uint32_t asRead = 0;
    const bool ok =
        readPlannedImage(path, plan, image.data(), IMAGE_SIZE, &load, &notOpened, &stored, &asRead);
    const int result = summarizeRead(ok, notOpened, image, load, summary, error);
    // Replaces the value summarizeImage took from the finished image, which already contains the
    // stored CRC-32.
    if (result == HEX_LOAD_OK)
        summary->fileCrc32 = asRead;
    if (result == HEX_LOAD_OK && plan.crc.wanted) {
        summary->crcStored = true;
        summary->crcAddress = plan.crc.address;
        summary->storedCrc = stored;
    }
    if (imageOut)
        imageOut->swap(image);
    if (loadOut)
        *loadOut = load;
    return result;
}

std::string crcStoredText(int memory, const HexImageSummary &summary)
{
    char text[160];
    // The widths are minimums: address 0x1FFC prints as 0x01FFC, and a longer one keeps all its
    // digits.
    std::snprintf(text, sizeof text,
                  "%s: CRC-32 0x%08X stored at 0x%05X; the image sent has CRC-32 0x%08X",
                  memory == MEMORY_EEPROM ? "EEPROM" : "flash", summary.storedCrc,
                  summary.crcAddress, summary.crc32);
    return text;
}
