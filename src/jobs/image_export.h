// The image as files: the record lines a programming run sends, as Intel HEX
// text, and the raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One line of the stream: a data record of 16 bytes (":10AAAA00" + data +
// checksum), an extended segment address record after the block that closes
// each 64 KiB (":02000002SSSS" + checksum), and the end record
// (":00000001FF"); upper-case digits, each line ending in LF alone.
enum class RecordLineKind {
    Data,
    Segment,
    End,
};
struct RecordLine {
    RecordLineKind kind;
    uint32_t block;    // the data record's block index (its address / 16)
    const char *text;  // NUL-ended, with the LF
    size_t length;
};

// Calls `line` for every line a run sends for an image ending at
// highestAddress: blocks 0 to (highestAddress - 1) / 16 (0xFF where the file
// sets nothing), the segment records, the end record; for an image without
// data the end record alone. The image must hold every block up to
// highestAddress. Stops when `line` returns false, and then returns false.
bool forEachRecordLine(const unsigned char *image, uint32_t highestAddress,
                       bool (*line)(const RecordLine &record, void *context), void *context);

// All of those lines in one text: the HEX file of exactly what a run sends.
std::string imageRecordText(const unsigned char *image, uint32_t highestAddress);

// The image bytes [0, highestAddress): the raw binary a run programs.
std::string imageBytes(const unsigned char *image, uint32_t highestAddress);
