// A CRC-32 of the image stored in the image.
#include "jobs/image_crc.h"

#include "jobs/image_reading.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace {

constexpr uint32_t CRC_BYTES = 4;

// zlib's crc32 takes a length of uInt: fed in pieces that surely fit.
uint32_t crc32Of(const unsigned char *bytes, uint32_t length)
{
    constexpr uint32_t PIECE_BYTES = 1u << 30;
    // This start value is also the result for length 0: the loop is skipped and 0 is returned.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (length > 0) {
        const uint32_t piece = std::min(length, PIECE_BYTES);
        crc = ::crc32(crc, bytes, uInt(piece));
        bytes += piece;
        length -= piece;
    }
    return uint32_t(crc);
}

}  // namespace

bool storeImageCrc32(unsigned char *image, uint32_t memoryBytes, uint32_t address, bool overwrite,
                     ImageLoad *load, uint32_t *crc, std::string *why)
{
    // Added in 64 bits so that a high address cannot wrap. 0xFFFFFFFE gives 0x100000002 and is
    // refused, where a 32-bit sum would give 2 and pass. Once the check passes, end fits uint32_t,
    // so the later casts lose nothing.
    const uint64_t end = uint64_t(address) + CRC_BYTES;
    if (end > memoryBytes) {
        *why = "the CRC-32 at " + hexAddress(address) + " (" + addressSpan(address, end) +
               ") does not fit the memory (the memory ends at " +
               hexAddress(uint64_t(memoryBytes) - 1) + ")";
        return false;
    }
    const ImageRange *hit = nullptr;
    // Ends are exclusive, so touching is no overlap: data [0, 0x100) leaves address 0x100 free.
    // The first hit is enough for the message.
    for (const ImageRange &range : load->ranges)
        if (range.first < end && address < range.end) {
            hit = &range;
            break;
        }
    const std::string where = "the CRC-32 at " + addressSpan(address, end);
    if (hit && !overwrite) {
        *why = where + " would overwrite the file's data (" + addressSpan(hit->first, hit->end) +
               "); choose an address outside it, or overwrite it on purpose";
        return false;
    }
    if (hit)
        load->notices.push_back(where + " overwrites the file's data");

    // Computed before the store and only up to address, so the result never depends on the four
    // bytes written next.
    const uint32_t value = crc32Of(image, address);
    for (uint32_t k = 0; k < CRC_BYTES; ++k)
        image[address + k] = static_cast<unsigned char>(value >> (8 * k));
    if (crc)
        *crc = value;

    // The four bytes join the ranges, merged with their neighbours.
    std::vector<ImageRange> ranges;
    ImageRange added{address, uint32_t(end)};
    for (const ImageRange &range : load->ranges) {
        // Strict comparisons let touching ranges merge too. With a CRC at 0x100, [0, 0x100) grows
        // added to [0, 0x104), then [0x104, 0x200) grows it to [0, 0x200).
        if (range.end < added.first || added.end < range.first) {
            ranges.push_back(range);
        } else {
            added.first = std::min(added.first, range.first);
            added.end = std::max(added.end, range.end);
        }
    }
    ranges.push_back(added);
    // The merged range was appended last; sorting puts it back in address order.
    std::sort(ranges.begin(), ranges.end(),
              [](const ImageRange &a, const ImageRange &b) { return a.first < b.first; });
    load->ranges = ranges;
    load->highestAddress = std::max(load->highestAddress, uint32_t(end));
    return true;
}
