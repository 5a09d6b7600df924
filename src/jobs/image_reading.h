// What every firmware reader shares: the words for addresses and the record
// of which image bytes a file has set.
#pragma once

#include "jobs/image_source.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// "0x1FFF8": upper-case digits, no leading zeros.
std::string hexAddress(uint64_t address);

// The addresses [first, end) as the operator reads them: first and last
// address, "0x10000–0x1FFFF" (an en dash between them).
std::string addressSpan(uint64_t first, uint64_t end);

// A reader's refusal: sets out->error and returns false.
bool refuseImage(ImageLoad *out, int line, const std::string &reason);

// Which bytes of an image of `memoryBytes` bytes a file has set, one bit a
// byte. Marking and asking cost a word per 64 bytes, so a whole image is
// marked in well under a millisecond.
class ImageCoverage {
public:
    explicit ImageCoverage(uint32_t memoryBytes);

    // Whether any byte of [first, end) is set already. end <= memoryBytes.
    bool anySet(uint32_t first, uint32_t end) const;
    // The first set byte of [first, end), or end when there is none.
    uint32_t firstSet(uint32_t first, uint32_t end) const;
    void mark(uint32_t first, uint32_t end);

    // The set bytes as ascending, merged ranges, and one past the highest.
    std::vector<ImageRange> ranges() const;

private:
    uint32_t memoryBytes_;
    std::vector<uint64_t> bits_;
};

// Fills out->ranges and out->highestAddress from what was marked.
void takeCoverage(const ImageCoverage &coverage, ImageLoad *out);
