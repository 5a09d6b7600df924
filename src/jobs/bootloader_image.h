// What a programming run will do with a HEX file: the image it loads, the
// record lines it sends, and how long that takes at a rate. Shared by the
// console tool and the window.
#pragma once

#include "jobs/hex_loader.h"
#include "jobs/image_source.h"
#include "jobs/protocol.h"
#include "state/session.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Addresses [first, end) that the file's data records set.
struct HexImageRange {
    uint32_t first;
    uint32_t end;
};

struct HexImageSummary {
    std::vector<HexImageRange> ranges;
    unsigned long dataBytes = 0;       // image bytes the file sets
    uint32_t highestAddress = 0;       // one past the highest one
    unsigned long dataRecords = 0;     // the lines a run sends: data records,
    unsigned long segmentRecords = 0;  // a segment record after each 64 KiB,
    unsigned long lineCount = 0;       // the end record; all lines together
    unsigned long lineBytes = 0;       // characters of all these lines
    uint32_t crc32 = 0;                // of the image sent: 0 .. highestAddress - 1,
                                       // 0xFF where the file sets nothing
    uint32_t fileCrc32 = 0;            // the same of the image as the file gives it, before
                                       // a CRC-32 is stored in it (as --info shows it)
    const char *format = "";           // as ImageLoad::format names it
    std::vector<std::string> notices;  // the reader's (records that disagree, ...)
    bool crcStored = false;            // a CRC-32 was stored in the image:
    uint32_t crcAddress = 0;           // there,
    uint32_t storedCrc = 0;            // this value
    // The image to send, when it was read ahead of the run.
    std::shared_ptr<const PreparedImage> prepared;
};

// Reads the file as a programming run does, whatever its format, and sums it
// up. HEX_LOAD_OK, HEX_LOAD_OPEN_ERROR when it cannot be opened, or
// HEX_LOAD_FILE_ERROR, with *error telling why.
int summarizeHexFile(const char *path, HexImageSummary *summary, HexFileError *error);

// As summarizeHexFile for a file as the operator names it: PATH or
// PATH@ADDRESS for a raw binary (parseFirmwareArgument). *image, when given,
// receives the image (IMAGE_SIZE bytes) and *load what the reader made of it.
int summarizeFirmwareArgument(const std::string &argument, HexImageSummary *summary,
                              HexFileError *error, std::vector<unsigned char> *image = nullptr,
                              ImageLoad *load = nullptr);

// Reads the file at `path` as a run makes its image of it: a raw binary at
// the plan's address, else whatever the content is, with the CRC-32 stored
// in it when the plan asks (*storedCrc, if given, its value). `image` has
// memoryBytes bytes, 0xFF-filled by the caller. false with out->error when
// the file cannot be used or the CRC-32 cannot be stored (line 0 then);
// *notOpened as readFirmwareAt sets it; *crcAsRead, if given, the CRC-32 of
// the image before one was stored in it.
bool readPlannedImage(const std::string &path, const ImagePlan &plan, unsigned char *image,
                      uint32_t memoryBytes, ImageLoad *out, bool *notOpened = nullptr,
                      uint32_t *storedCrc = nullptr, uint32_t *crcAsRead = nullptr);

// As summarizeFirmwareArgument for a path read by a plan (readPlannedImage);
// the summary tells where a CRC-32 was stored.
int summarizePlannedFile(const std::string &path, const ImagePlan &plan, HexImageSummary *summary,
                         HexFileError *error, std::vector<unsigned char> *image = nullptr,
                         ImageLoad *load = nullptr);

// What a run that stored a CRC-32 tells at its end: "flash: CRC-32
// 0x1A2B3C4D stored at 0x01FFC; the image sent has CRC-32 0x5E6F7A8B".
std::string crcStoredText(int memory, const HexImageSummary &summary);

// Sums up an image already read (after a CRC-32 was stored in it, say).
void summarizeImage(const unsigned char *image, const ImageLoad &load, HexImageSummary *summary);

// The lines a run sends for an image ending at highestAddress.
void countUploadLines(uint32_t highestAddress, HexImageSummary *summary);
