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

// Sums up an image already read (after a CRC-32 was stored in it, say).
void summarizeImage(const unsigned char *image, const ImageLoad &load, HexImageSummary *summary);

// The lines a run sends for an image ending at highestAddress.
void countUploadLines(uint32_t highestAddress, HexImageSummary *summary);
