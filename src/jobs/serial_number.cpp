// A serial number per unit.

#include "jobs/serial_number.h"

#include "jobs/binary_reader.h"
#include "jobs/hex_loader.h"
#include "jobs/image_crc.h"
#include "jobs/image_reading.h"

#include "file_lock.h"
#include "platform_result.h"
#include "readable_file.h"
#include "safe_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Decimal digits of a 64-bit number, and its hex digits.
constexpr int ASCII_MAX_WIDTH = 20;
constexpr int HEX_MAX_WIDTH = 16;
// The counter file holds one number: anything much longer is not one.
constexpr long long COUNTER_MAX_BYTES = 64;

// The limit of two characters keeps atoi far from overflow, and the digit test rejects signs and
// spaces that atoi would accept. A leading zero is fine: "08" gives 8. *width is written only on
// success.
bool parseWidth(const std::string &text, int most, int *width)
{
    if (text.empty() || text.size() > 2 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::atoi(text.c_str());
    if (value < 1 || value > most)
        return false;
    *width = value;
    return true;
}

bool parseFormat(const std::string &text, SerialFormat *format, std::string *why)
{
    if (text == "u32le" || text == "u32be" || text == "u16le") {
        format->kind = text == "u32le"   ? SerialKind::U32Le
                       : text == "u32be" ? SerialKind::U32Be
                                         : SerialKind::U16Le;
        // For the binary formats the width is the number of bytes stored, for ascii and hex the
        // number of characters; both take that many addresses in the image.
        format->width = text == "u16le" ? 2 : 4;
        return true;
    }
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    // Without a colon, substr above returns the whole text, so a bare "ascii" matches the name
    // here; the colon test is what rejects it.
    if ((name == "ascii" || name == "hex") && colon != std::string::npos) {
        const bool ascii = name == "ascii";
        const int most = ascii ? ASCII_MAX_WIDTH : HEX_MAX_WIDTH;
        if (!parseWidth(text.substr(colon + 1), most, &format->width)) {
            *why = "'" + text + "': " + name + ":N needs N from 1 to " + std::to_string(most) +
                   " characters";
            return false;
        }
        format->kind = ascii ? SerialKind::Ascii : SerialKind::Hex;
        return true;
    }
    *why = "'" + text + "' is not a format (u32le, u32be, u16le, ascii:N or hex:N)";
    return false;
}

}  // namespace

bool parseSerialPlacement(const std::string &text, SerialPlacement *placement, std::string *why)
{
    // The first colon separates the address, so "0x1F00:ascii:8" leaves "ascii:8" for parseFormat,
    // which looks for a colon of its own.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        *why = "'" + text + "' is not ADDR:FORMAT (0x1F00:u32le, say)";
        return false;
    }
    uint32_t address = 0;
    if (!parseImageAddress(text.substr(0, colon), &address, why))
        return false;
    SerialFormat format;
    if (!parseFormat(text.substr(colon + 1), &format, why))
        return false;
    // Set only once both parts have been parsed, so a bad text leaves the placement as it was. The
    // overwrite flag is not touched here.
    placement->wanted = true;
    placement->address = address;
    placement->format = format;
    return true;
}

std::string serialFormatName(const SerialFormat &format)
{
    switch (format.kind) {
    case SerialKind::U32Le:
        return "u32le";
    case SerialKind::U32Be:
        return "u32be";
    case SerialKind::U16Le:
        return "u16le";
    case SerialKind::Ascii:
        return "ascii:" + std::to_string(format.width);
    case SerialKind::Hex:
        return "hex:" + std::to_string(format.width);
    }
    return "";
}

// Builds the bytes in the order they are stored in the image. *bytes is written only when the
// number fits the format; otherwise *why names the largest number that does.
bool serialBytes(uint64_t number, const SerialFormat &format, std::string *bytes, std::string *why)
{
    std::string out;
    uint64_t most = 0;
    switch (format.kind) {
    case SerialKind::U32Le:
    case SerialKind::U32Be:
    case SerialKind::U16Le: {
        most = format.kind == SerialKind::U16Le ? 0xFFFFu : 0xFFFFFFFFu;
        // Lowest byte first: 0x12345678 gives 78 56 34 12, and u32be reverses that to 12 34 56 78.
        // Higher bits are cut off here, which the comparison with most after the switch turns into
        // a failure.
        for (int k = 0; k < format.width; ++k)
            out += static_cast<char>((number >> (8 * k)) & 0xFF);
        if (format.kind == SerialKind::U32Be)
            std::reverse(out.begin(), out.end());
        break;
    }
    case SerialKind::Ascii:
    case SerialKind::Hex: {
        const bool ascii = format.kind == SerialKind::Ascii;
        char text[32];
        // The width pads with leading zeros but never shortens, so a number that is too large
        // shows as a longer text: 1234 in ascii:3 gives four characters and is refused below. A
        // 64-bit number has at most 20 digits, and parseFormat allows no width above 20, so the
        // buffer holds either with its NUL.
        std::snprintf(text, sizeof text, ascii ? "%0*llu" : "%0*llX", format.width,
                      static_cast<unsigned long long>(number));
        out = text;
        if (out.size() > static_cast<size_t>(format.width)) {
            // The largest that fits: as many nines (or Fs) as there are characters.
            std::string largest(static_cast<size_t>(format.width), ascii ? '9' : 'F');
            *why = std::to_string(number) + " does not fit " + serialFormatName(format) +
                   " (at most " + (ascii ? largest : "0x" + largest) + ")";
            return false;
        }
        *bytes = out;
        return true;
    }
    }
    if (number > most) {
        *why = std::to_string(number) + " does not fit " + serialFormatName(format) + " (at most " +
               std::to_string(most) + ")";
        return false;
    }
    *bytes = out;
    return true;
}

bool checkSerialPlacement(const SerialPlacement &placement, const HexImageSummary &summary,
                          std::string *why)
{
    // Computed in 64 bits, so that an address close to 0xFFFFFFFF cannot wrap round to a small end
    // and pass the memory check.
    const uint64_t first = placement.address;
    const uint64_t end = first + static_cast<uint64_t>(placement.format.width);
    const std::string what = "the serial number at " + addressSpan(first, end);
    if (end > IMAGE_SIZE) {
        *why = what + " does not fit the memory (the memory ends at " +
               hexAddress(uint64_t(IMAGE_SIZE) - 1) + ")";
        return false;
    }
    // Comes after the memory check: overwriting may replace the file's data but does not allow a
    // place beyond the memory.
    if (placement.overwrite)
        return true;
    for (const HexImageRange &range : summary.ranges)
        if (range.first < end && first < range.end) {
            *why = what + " would overwrite the file's data (" +
                   addressSpan(range.first, range.end) +
                   "); choose an address outside it, or --serial-overwrite";
            return false;
        }
    return true;
}

// Makes one unit's image from the common base: the bytes are placed, the ranges extended, a stored
// CRC-32 renewed, and the summary rebuilt. The base is only read, so the next number can be
// patched into the same base again. *patched is written only after every check has passed.
bool patchSerial(const HexImageSummary &base, const SerialPlacement &placement, uint64_t number,
                 HexImageSummary *patched, std::string *why)
{
    std::string bytes;
    if (!serialBytes(number, placement.format, &bytes, why))
        return false;
    if (!checkSerialPlacement(placement, base, why) || !base.prepared)
        return false;
    auto image = std::make_shared<PreparedImage>(*base.prepared);
    // Grown to the whole memory, with 0xFF for bytes not set, because the serial number may lie
    // beyond what the prepared image holds. The placement check above keeps the copy within
    // IMAGE_SIZE.
    image->bytes.resize(IMAGE_SIZE, 0xFF);
    std::copy(bytes.begin(), bytes.end(), image->bytes.begin() + placement.address);

    // What the reader made of the file, with the serial number's bytes added.
    ImageLoad load;
    load.format = base.format;
    load.notices = base.notices;
    const uint32_t end = placement.address + static_cast<uint32_t>(bytes.size());
    ImageRange added{placement.address, end};
    for (const HexImageRange &range : base.ranges) {
        // The comparisons are strict, so ranges that merely touch are merged as well: with [0,
        // 0x100) and [0x104, 0x200), a serial number in [0x100, 0x104) grows to [0, 0x104) and
        // then to [0, 0x200).
        if (range.end < added.first || added.end < range.first) {
            load.ranges.push_back({range.first, range.end});
        } else {
            added.first = std::min(added.first, range.first);
            added.end = std::max(added.end, range.end);
        }
    }
    load.ranges.push_back(added);
    // The merged range was appended last whatever its address, so ascending order has to be
    // restored.
    std::sort(load.ranges.begin(), load.ranges.end(),
              [](const ImageRange &a, const ImageRange &b) { return a.first < b.first; });
    load.highestAddress = std::max(base.highestAddress, end);

    // A stored CRC-32 covers the bytes below it: computed again over the new ones.
    uint32_t crc = base.storedCrc;
    if (base.crcStored) {
        // Works on a copy: only the highest address is taken back, and other changes to the copy
        // do not reach the summary's ranges and notices. The serial number's bytes must already be
        // in the image here, or the CRC would be that of the old content.
        ImageLoad again = load;
        if (!storeImageCrc32(image->bytes.data(), IMAGE_SIZE, base.crcAddress, true, &again, &crc,
                             why))
            return false;
        load.highestAddress = again.highestAddress;
    }
    image->highestAddress = std::max(image->highestAddress, load.highestAddress);
    summarizeImage(image->bytes.data(), load, patched);
    // summarizeImage gets only the bytes and the load, so the CRC's details are carried over by
    // hand after it.
    patched->crcStored = base.crcStored;
    patched->crcAddress = base.crcAddress;
    patched->storedCrc = crc;
    patched->prepared = std::move(image);
    return true;
}

// Programs that share a sequence exclude each other only through this name; one that formed it
// differently could take the same number.
std::string serialLockPath(const std::string &path)
{
    return path + ".lock";
}

namespace {

constexpr const char *STARTED_ON_PURPOSE =
    "a serial sequence never starts over by itself; to start a new one deliberately, give "
    "--serial-start N on the command line or with --save-job, or write the first number into "
    "the file";

// Reads the counter file; *missing says whether it is not there at all.
bool readCounter(const std::string &path, uint64_t *next, bool *missing, std::string *why)
{
    std::string reason;
    // The comparison below depends on this exact wording of the reason. startSerialCounter creates
    // a file only when it is reported missing, so a changed wording would stop new sequences from
    // being started.
    std::FILE *file = OpenFileToRead(path.c_str(), "rb", COUNTER_MAX_BYTES, &reason);
    *missing = file == nullptr && reason == "does not exist";
    if (file == nullptr) {
        *why = "the counter file " + path + " " + reason +
               (*missing ? std::string(": ") + STARTED_ON_PURPOSE : std::string());
        return false;
    }
    char buffer[COUNTER_MAX_BYTES + 1];
    const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    std::string text(buffer, got);
    // Takes off one LF and then one CR, so both kinds of line end are accepted; a second line end
    // stays and fails the digit test.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    // strtoull sets errno on overflow but does not clear it on success, so an earlier error would
    // otherwise be taken for its own.
    errno = 0;
    char *stop = nullptr;
    const unsigned long long value = text.empty() ? 0 : std::strtoull(text.c_str(), &stop, 10);
    // strtoull itself skips leading spaces and accepts a sign, hence the digit test. Twenty digits
    // can still be too large, as 99999999999999999999 is; errno reports that.
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
        stop == nullptr || *stop != '\0') {
        *why = "the counter file " + path + " does not hold one decimal number and a line end";
        return false;
    }
    *next = value;
    return true;
}

// Holds the counter file's lock for the life of the object.
class CounterLock {
public:
    // A lock that could not be had is not thrown but told in *why, so the caller must ask held()
    // before it touches the counter.
    CounterLock(const std::string &path, const LockWait &wait, std::string *why)
        : path_(serialLockPath(path))
    {
        std::string reason;
        descriptor_ = LockFile(path_.c_str(), wait, &reason);
        if (descriptor_ < 0)
            *why = "the serial-number lock " + path_ + " " + reason +
                   (descriptor_ == kPlatformTimeout
                        ? ": no number was taken (it is let go when that program ends)"
                        : std::string());
    }
    ~CounterLock() { UnlockFile(descriptor_); }
    // A copy would release the same descriptor a second time.
    CounterLock(const CounterLock &) = delete;
    CounterLock &operator=(const CounterLock &) = delete;
    bool held() const { return descriptor_ >= 0; }

private:
    std::string path_;
    int descriptor_ = -1;
};

}  // namespace

// Takes no lock, so the number may be out of date as soon as it is returned; takeSerialNumber
// calls it with the lock held.
bool readSerialCounter(const std::string &path, uint64_t *next, std::string *why)
{
    bool missing = false;
    return readCounter(path, next, &missing, why);
}

// Takes no lock either: a caller that writes a number based on one it read must hold the lock
// across both steps.
bool writeSerialCounter(const std::string &path, uint64_t next, std::string *why)
{
    IniStep step{};
    if (WriteFileSafely(path.c_str(), std::to_string(next) + "\n", &step) != 0) {
        *why = "the counter file " + path + " cannot be written: " + PlatformLastErrorMessage();
        return false;
    }
    return true;
}

// An existing counter wins: its number goes to *next, start is ignored and *created stays false.
// *why may hold the missing-file text even when the call succeeds, so only the return value tells
// success.
bool startSerialCounter(const std::string &path, uint64_t start, const LockWait &wait,
                        bool *created, uint64_t *next, std::string *why)
{
    *created = false;
    // Another program that starts the same sequence at the same time finds
    // the file this one made, or makes it itself: never both.
    const CounterLock lock(path, wait, why);
    if (!lock.held())
        return false;
    bool missing = false;
    if (readCounter(path, next, &missing, why))
        return true;
    // A file that is there but cannot be read or understood is left alone; writing start over it
    // could give out numbers already used.
    if (!missing || !writeSerialCounter(path, start, why))
        return false;
    *created = true;
    *next = start;
    return true;
}

bool takeSerialNumber(const std::string &path, const SerialFormat &format, const LockWait &wait,
                      uint64_t *number, std::string *why)
{
    // Another taker on the same counter file takes its number before or
    // after this one, never in between.
    const CounterLock lock(path, wait, why);
    if (!lock.held())
        return false;
    uint64_t next = 0;
    if (!readSerialCounter(path, &next, why))
        return false;
    // Adding 1 to this value would wrap to 0 and start the sequence over.
    if (next == UINT64_MAX) {
        *why = path + " holds the largest number: none is left";
        return false;
    }
    std::string bytes;
    // The bytes are not used; this only tests that the number fits before it is taken. With u16le
    // and 65536 in the file, the call fails and the file keeps 65536.
    if (!serialBytes(next, format, &bytes, why)) {
        *why = "serial number " + *why;
        return false;
    }
    // Taken before the unit is programmed: whenever the program ends from
    // here on, the number is not given again.
    if (!writeSerialCounter(path, next + 1, why))
        return false;
    *number = next;
    return true;
}
