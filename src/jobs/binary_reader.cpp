// Raw binary files.
#include "jobs/binary_reader.h"

#include "jobs/image_reading.h"

#include <cstring>

namespace {

// Copies a raw file's bytes unchanged into the memory image and turns the operator's address text
// into a number. Both jobs calculate in 64 bits and narrow to 32 only after a bound check, so an
// input that is too large is refused with a reason instead of wrapping round.
constexpr uint64_t ADDRESS_LIMIT = 0xFFFFFFFFull;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// -1 for a character that is no hex digit.
int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool readBinaryAt(const unsigned char *content, size_t size, uint32_t address, unsigned char *image,
                  uint32_t memoryBytes, ImageLoad *out)
{
    *out = ImageLoad{};
    out->format = "raw binary";
    if (size == 0)
        return refuseImage(out, 0, "the file is empty");
    // At address 0xFFFFFFF0 a file of 0x20 bytes ends at 0x100000010, which 32 bits would wrap to
    // 0x10.
    const uint64_t end = uint64_t(address) + size;
    if (address >= memoryBytes || end > memoryBytes)
        return refuseImage(out, 0,
                           "the file does not fit the memory at " + hexAddress(address) + " (" +
                               addressSpan(address, end) + ", the memory ends at " +
                               hexAddress(uint64_t(memoryBytes) - 1) + ")");
    std::memcpy(image + address, content, size);
    out->ranges.push_back({address, uint32_t(end)});
    out->highestAddress = uint32_t(end);
    return true;
}

bool parseImageAddress(const std::string &text, uint32_t *address, std::string *why)
{
    // A bare "0x" has no digit after its prefix, so it is taken as decimal and refused at the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    uint64_t value = 0;
    bool good = text.size() > start;
    for (size_t k = start; k < text.size() && good; ++k) {
        const int digit = hex ? hexValue(text[k]) : (isDigit(text[k]) ? text[k] - '0' : -1);
        good = digit >= 0;
        value = value * (hex ? 16 : 10) + uint64_t(digit < 0 ? 0 : digit);
        // Tested after each digit: the value stays below 2^36 here, so even a very long text
        // cannot overflow the 64 bits.
        if (value > ADDRESS_LIMIT) {
            *why = text + " is too large for an address (at most 0xFFFFFFFF)";
            return false;
        }
    }
    if (!good) {
        *why = (text.empty() ? std::string("an empty text") : text) +
               " is not an address (decimal, or hex with 0x)";
        return false;
    }
    *address = uint32_t(value);
    return true;
}
