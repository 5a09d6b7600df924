// Firmware files read into the image that a programming run sends. Every
// format is one reader behind the same call; which one reads a file is
// decided by its content, not by its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Addresses [first, end) that a file sets.
struct ImageRange {
    uint32_t first;
    uint32_t end;
};

// Why a file cannot be used: line is the 1-based line of a text format on
// which the fault starts, 0 when the fault is the file as a whole (or the
// format has no lines). reason is short English without a line end.
struct ImageError {
    int line = 0;
    std::string reason;
};

// What a reader made of a file.
struct ImageLoad {
    const char *format = "";         // "Intel HEX", "Motorola S-record", "ELF", "raw binary"
    uint32_t highestAddress = 0;     // one past the highest address set
    std::vector<ImageRange> ranges;  // the addresses set, ascending, adjacent ones merged
    // Worth saying once, though the file is used: records that overwrite
    // each other, segments left out, ...
    std::vector<std::string> notices;
    ImageError error;  // set when the reader returned false
};

// A reader: the file's whole content in, the image out. `image` has
// `memoryBytes` bytes, filled with 0xFF by the caller; the reader writes the
// bytes the file sets and nothing outside them. false with out->error when
// the file cannot be used; the image is then not to be programmed.
using ImageReader = bool (*)(const unsigned char *content, size_t size, unsigned char *image,
                             uint32_t memoryBytes, ImageLoad *out);
