// What a programming run will do with a HEX file: the image it loads, the
// record lines it sends, and how long that takes at a rate. Shared by the
// console tool and the window.
#pragma once

#include "jobs/hex_loader.h"
#include "jobs/protocol.h"

#include <cstdint>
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
    HexOverlap overlap;                // records that disagree on a byte
};

// Loads the file as a programming run does and sums it up. HEX_LOAD_OK, or
// the loader's result with *error telling why. A file that is plainly no
// Intel HEX text (an ELF file, binary data) is refused as such, on line 0.
int summarizeHexFile(const char *path, HexImageSummary *summary, HexFileError *error);

// The overlap said in a few words for the operator, e.g. "lines 12 and 40
// both set 0x01230 to different values: the later one is used. Were two
// builds merged?"; "" when there is none.
std::string hexOverlapText(const HexOverlap &overlap);

// The lines a run sends for an image ending at highestAddress.
void countUploadLines(uint32_t highestAddress, HexImageSummary *summary);
