// What every firmware reader shares.
#include "jobs/image_reading.h"

#include <cstdio>

namespace {

constexpr uint32_t WORD_BITS = 64;
constexpr uint64_t ALL_BITS = ~uint64_t(0);

// The bits of word `index` that fall inside [first, end).
uint64_t wordMask(uint32_t index, uint32_t first, uint32_t end)
{
    // The arithmetic is done in 64 bits so that the word's first address cannot overflow. Callers
    // pass only words that overlap the range. For [60, 70), word 0 gives bits 60 to 63 and word 1
    // gives bits 0 to 5, which is 0x3F.
    const uint64_t wordFirst = uint64_t(index) * WORD_BITS;
    const uint64_t from = first > wordFirst ? first - wordFirst : 0;
    const uint64_t to = uint64_t(end) - wordFirst >= WORD_BITS ? WORD_BITS : end - wordFirst;
    // Shifting a 64-bit value by 64 is undefined, so a word filled to its top takes the constant
    // instead.
    const uint64_t upTo = to == WORD_BITS ? ALL_BITS : (uint64_t(1) << to) - 1;
    return upTo & ~((uint64_t(1) << from) - 1);
}

}  // namespace

std::string hexAddress(uint64_t address)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(address));
    return text;
}

std::string addressSpan(uint64_t first, uint64_t end)
{
    // For an empty range the first address is shown twice, which also keeps end - 1 from wrapping
    // at 0.
    return hexAddress(first) + "\xE2\x80\x93" + hexAddress(end > first ? end - 1 : first);
}

bool refuseImage(ImageLoad *out, int line, const std::string &reason)
{
    out->error.line = line;
    out->error.reason = reason;
    return false;
}

// The word count is rounded up, in 64 bits so that the addition cannot wrap: 65 bytes need two
// words.
ImageCoverage::ImageCoverage(uint32_t memoryBytes)
    : memoryBytes_(memoryBytes), bits_((uint64_t(memoryBytes) + WORD_BITS - 1) / WORD_BITS, 0)
{
}

bool ImageCoverage::anySet(uint32_t first, uint32_t end) const
{
    // This relies on firstSet handing back the very end it was given, which holds while end is at
    // most memoryBytes.
    return firstSet(first, end) != end;
}

uint32_t ImageCoverage::firstSet(uint32_t first, uint32_t end) const
{
    if (end > memoryBytes_)
        end = memoryBytes_;
    if (first >= end)
        return end;
    const uint32_t last = (end - 1) / WORD_BITS;
    for (uint32_t index = first / WORD_BITS; index <= last; ++index) {
        const uint64_t hits = bits_[index] & wordMask(index, first, end);
        if (hits == 0)
            continue;
        // Bits are tried from the lowest, so the first hit is the lowest address.
        for (uint32_t bit = 0; bit < WORD_BITS; ++bit)
            if (hits & (uint64_t(1) << bit))
                return index * WORD_BITS + bit;
    }
    return end;
}

void ImageCoverage::mark(uint32_t first, uint32_t end)
{
    // Cutting the end keeps the index inside bits_ and leaves the spare bits of the last word
    // clear.
    if (end > memoryBytes_)
        end = memoryBytes_;
    if (first >= end)
        return;
    const uint32_t last = (end - 1) / WORD_BITS;
    for (uint32_t index = first / WORD_BITS; index <= last; ++index)
        bits_[index] |= wordMask(index, first, end);
}

std::vector<ImageRange> ImageCoverage::ranges() const
{
    std::vector<ImageRange> found;
    bool inside = false;
    for (uint32_t index = 0; index < bits_.size(); ++index) {
        const uint64_t word = bits_[index];
        // Whole words in or out of a range need no look at their bits.
        if ((word == ALL_BITS && inside) || (word == 0 && !inside))
            continue;
        for (uint32_t bit = 0; bit < WORD_BITS; ++bit) {
            const bool set = (word >> bit) & 1;
            if (set == inside)
                continue;
            const uint32_t address = index * WORD_BITS + bit;
            // A range is opened with a provisional end, which the next clear bit, or the end of
            // the memory, replaces.
            if (set)
                found.push_back({address, address});
            else
                found.back().end = address;
            inside = set;
        }
    }
    // A run up to the last bit of the last word meets no clear bit and is closed here.
    if (inside)
        found.back().end = memoryBytes_;
    return found;
}

void takeCoverage(const ImageCoverage &coverage, ImageLoad *out)
{
    out->ranges = coverage.ranges();
    // The ranges ascend, so the last one's end is the highest; with no ranges, back() would be
    // undefined.
    out->highestAddress = out->ranges.empty() ? 0 : out->ranges.back().end;
}
