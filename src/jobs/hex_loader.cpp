// The Intel HEX loader.
#include "jobs/hex_loader.h"

#include "utility.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readable_file.h"

namespace {

// Turns Intel HEX text into a flat memory image. HexTokenReader cuts a file or a buffer into
// tokens and counts lines; loadHexTokens checks one token at a time, keeps the current base
// address and copies data bytes into the image. When a line table is asked for, LineRecorder
// compares the new bytes with the image, so it has to run before the copy. Loading stops at the
// first faulty record and leaves what the earlier ones stored.
enum {
    HEX_RECORD_DATA = 0x00,
    HEX_RECORD_END = 0x01,
    HEX_RECORD_EXTENDED_SEGMENT = 0x02,
    HEX_RECORD_START_SEGMENT = 0x03,
    HEX_RECORD_EXTENDED_LINEAR = 0x04,
    HEX_RECORD_START_LINEAR = 0x05,
};

enum {
    HEX_HEADER_CHARS = 9
};  // mark, count, address, type
enum {
    HEX_READ_CHUNK_BYTES = 64 * 1024
};

// unique_ptr skips its deleter for a null pointer, so loadHexImage can wrap file before it tests
// it.
struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// White space as fscanf "%s" skips it in the C locale.
inline bool isHexSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits a file into white-space separated tokens, like repeated
// fscanf(file, "%s", ...) calls, and counts lines (LF, CR LF or a lone CR).
class HexTokenReader {
public:
    enum {
        TOKEN = 1,
        END_OF_FILE = 0,
        READ_ERROR = -1,
        TOO_LONG = -2
    };

    explicit HexTokenReader(FILE *file) : file_(file), chunk_(HEX_READ_CHUNK_BYTES) {}
    // Over content already in memory: one chunk, then the end.
    HexTokenReader(const unsigned char *content, size_t size)
        : buffer_(content), filled_(size), atEnd_(true)
    {
    }

    // The next token into token[0..*length); *line is where it starts.
    int next(unsigned char (&token)[HEX_TOKEN_MAX_CHARS + 1], size_t *length, int *line)
    {
        for (;;) {
            if (pos_ == filled_ && !refill())
                return failed_ ? READ_ERROR : END_OF_FILE;
            unsigned char c = buffer_[pos_];
            if (!isHexSpace(c))
                break;
            if (c == '\n') {
                // The CR of a CR LF pair has counted the line already. In "\r\n\n" the CR counts,
                // the first LF is passed over and the second counts: two lines.
                if (!previousWasCr_)
                    ++line_;
                previousWasCr_ = false;
            } else if (c == '\r') {
                ++line_;
                previousWasCr_ = true;
            } else {
                previousWasCr_ = false;
            }
            ++pos_;
        }
        // A token ends the CR LF pairing: in "\r", token, "\n" the LF ends the token's own line
        // and has to count.
        previousWasCr_ = false;
        *line = line_;
        size_t count = 0;
        for (;;) {
            if (pos_ == filled_ && !refill()) {
                if (failed_)
                    return READ_ERROR;
                break;
            }
            unsigned char c = buffer_[pos_];
            // The white space stays unread, so the next call sees a line end here and counts it
            // after *line was set for this token.
            if (isHexSpace(c))
                break;
            // Refused only when a 256th character arrives: 255 characters and the terminating zero
            // just fill the array.
            if (count == HEX_TOKEN_MAX_CHARS)
                return TOO_LONG;
            token[count++] = c;
            ++pos_;
        }
        token[count] = '\0';
        *length = count;
        return TOKEN;
    }

    // Line the reader stands on (for a read error).
    int line() const { return line_; }

private:
    // Called when pos_ has reached filled_, so no unread character is overwritten. A reader over
    // the caller's content starts with atEnd_ set and thus does not get to fread with its null
    // file_. After an empty read pos_ and filled_ are both 0, and later calls return false again.
    bool refill()
    {
        if (atEnd_)
            return false;
        filled_ = fread(chunk_.data(), 1, chunk_.size(), file_);
        buffer_ = chunk_.data();
        pos_ = 0;
        if (filled_ == 0) {
            atEnd_ = true;
            failed_ = ferror(file_) != 0;
            return false;
        }
        return true;
    }

    FILE *file_ = nullptr;
    std::vector<unsigned char> chunk_;
    // Points into chunk_ or at the caller's content, which is not copied and must outlive the
    // reader.
    const unsigned char *buffer_ = nullptr;
    size_t pos_ = 0;
    size_t filled_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    bool previousWasCr_ = false;
    int line_ = 1;
};

// Returns the file error code itself, so a caller can report and leave in one statement. A null
// error drops the text; a text too long for reason is cut and still terminated.
KORVEX_PRINTF_FORMAT(3, 4)
int fileError(HexFileError *error, int line, const char *format, ...)
{
    if (error) {
        error->line = line;
        va_list args;
        va_start(args, format);
        vsnprintf(error->reason, sizeof error->reason, format, args);
        va_end(args);
    }
    return HEX_LOAD_FILE_ERROR;
}

// Notes which line stores each byte of a data record (called before the bytes
// go into the image) and the stores that change a byte an earlier record set.
// The table grows with the addresses reached, so a small file costs little.
class LineRecorder {
public:
    explicit LineRecorder(HexLineTable *table) : table_(table)
    {
        table_->lineOf.clear();
        table_->lineOf.reserve(IMAGE_SIZE);
        table_->overlap = HexOverlap{};
    }

    // A record of count bytes from start; count 0 still reaches start.
    void store(const unsigned char *image, uint32_t start, const unsigned char *data,
               unsigned count, int line)
    {
        std::vector<int> &lineOf = table_->lineOf;
        // The caller has checked that start + count lies within the image, so the 32-bit sum
        // cannot wrap.
        if (start + count > lineOf.size())
            lineOf.resize(start + count);  // new entries 0: set by no record
        for (unsigned k = 0; k < count; ++k) {
            const uint32_t address = start + k;
            // A line of 0 marks a byte that still holds the caller's fill, so replacing 0xFF there
            // is no overlap. Line numbers start at 1, which keeps 0 free for this.
            if (lineOf[address] != 0 && image[address] != data[k])
                changed(address, lineOf[address], line);
            lineOf[address] = line;
        }
    }

private:
    void changed(uint32_t address, int earlierLine, int laterLine)
    {
        HexOverlap &overlap = table_->overlap;
        if (overlap.earlierLine == 0) {
            overlap.earlierLine = earlierLine;
            overlap.laterLine = laterLine;
            overlap.address = address;
        }
        if (address >= counted_.size())
            counted_.resize(table_->lineOf.size());
        if (!counted_[address]) {
            counted_[address] = 1;
            ++overlap.bytes;
        }
    }

    HexLineTable *table_;
    std::vector<unsigned char> counted_;  // addresses already in overlap.bytes
};

}  // namespace

unsigned char asciiToHex(unsigned char c)
{
    if (c >= 0x61)
        return static_cast<unsigned char>(c - 87);
    if (c >= 0x41)
        return static_cast<unsigned char>(c - 55);
    if (c >= 0x30)
        return static_cast<unsigned char>(c - 48);
    return 0;
}

unsigned char asciiToHex2(unsigned char high, unsigned char low)
{
    // The cast drops what exceeds a byte: "3C" gives 3 * 16 + 12 = 60, while 'g' and '0' give 256,
    // thus 0.
    return static_cast<unsigned char>(asciiToHex(high) * 16 + asciiToHex(low));
}

namespace {

// The loader itself, over a file or over content in memory.
int loadHexTokens(HexTokenReader &reader, unsigned char *image, uint32_t imageSize,
                  unsigned int *highestAddress, HexFileError *error, HexLineTable *lines)
{
    // The outputs are reset before the arguments are tested, so a refused call leaves no result of
    // an earlier load behind.
    if (error) {
        error->line = 0;
        error->reason[0] = '\0';
    }
    if (highestAddress)
        *highestAddress = 0;
    if (lines) {
        lines->lineOf.clear();
        lines->overlap = HexOverlap{};
    }
    if (!image || !highestAddress)
        return fileError(error, 0, "no image to load into");

    std::unique_ptr<LineRecorder> recorder;
    if (lines)
        recorder = std::make_unique<LineRecorder>(lines);
    bool ended = false;
    unsigned char token[HEX_TOKEN_MAX_CHARS + 1];
    // 127 bytes are enough: a token of at most 255 characters passes the length test below with a
    // count of up to 122.
    unsigned char data[HEX_TOKEN_MAX_CHARS / 2];
    uint32_t base = 0;  // segment * 16 or upper linear address * 65536
    uint32_t highest = 0;

    for (;;) {
        size_t length = 0;
        int line = 0;
        int got = reader.next(token, &length, &line);
        if (got == HexTokenReader::END_OF_FILE)
            break;
        if (got == HexTokenReader::READ_ERROR)
            return fileError(error, reader.line(), "read error");
        if (got == HexTokenReader::TOO_LONG)
            return fileError(error, line, "record longer than %d characters",
                             int(HEX_TOKEN_MAX_CHARS));

        // Makes sure that the header and checksum characters read below belong to this token; past
        // its end the array holds nothing of this record.
        if (length < HEX_HEADER_CHARS + 2)
            return fileError(error, line, "record shorter than its byte count");
        const unsigned count = asciiToHex2(token[1], token[2]);
        // Count 3 needs 9 + 6 + 2 = 17 characters, as in :03000000010203F7.
        const size_t expectedLength = HEX_HEADER_CHARS + 2 * size_t(count) + 2;
        if (length < expectedLength)
            return fileError(error, line, "record shorter than its byte count");
        const unsigned addressHigh = asciiToHex2(token[3], token[4]);
        const unsigned addressLow = asciiToHex2(token[5], token[6]);
        const unsigned type = asciiToHex2(token[7], token[8]);
        // Tested after the shortness checks but before the other length check and the checksum:
        // the end record needs its 11 characters, yet extra ones do not matter.
        if (type == HEX_RECORD_END) {
            ended = true;
            break;  // nothing after the end record counts, not even its checksum
        }
        if (length > expectedLength)
            return fileError(error, line, "record longer than its byte count");

        unsigned sum = count + addressHigh + addressLow + type;
        const unsigned char *digits = token + HEX_HEADER_CHARS;
        for (unsigned k = 0; k < count; ++k, digits += 2) {
            data[k] = asciiToHex2(digits[0], digits[1]);
            sum += data[k];
        }
        const unsigned checksum = asciiToHex2(digits[0], digits[1]);
        // For :03000000010203F7 the sum is 3 + 1 + 2 + 3 = 9 and the checksum 256 - 9 = 0xF7. The
        // outer mask turns 256 into 0 when the low byte of the sum is 0.
        const unsigned expectedChecksum = (256 - (sum & 0xFF)) & 0xFF;
        if (checksum != expectedChecksum)
            return fileError(error, line, "checksum error (expected 0x%02X, found 0x%02X)",
                             expectedChecksum, checksum);

        const uint32_t address = addressHigh * 256 + addressLow;
        switch (type) {
        case HEX_RECORD_DATA: {
            // 64 bits, because a base of 0xFFFF0000 with address 0xFFFF and 16 bytes would wrap to
            // 0xF in 32 bits and pass the size test.
            const uint64_t start = uint64_t(base) + address;
            const uint64_t end = start + count;
            if (end > imageSize)
                return fileError(error, line, "record does not fit the 0x%X-byte image",
                                 unsigned(imageSize));
            if (recorder)
                recorder->store(image, static_cast<uint32_t>(start), data, count, line);
            // A record of byte count 0 stores nothing but still raises the
            // highest address: the blocks below it go out as 0xFF.
            if (count > 0)
                memcpy(image + start, data, count);
            // Records may come in any order, so a lower one must not pull the mark down. It is
            // passed on after each data record because a later record may fail.
            if (end > highest)
                highest = static_cast<uint32_t>(end);
            *highestAddress = highest;
            break;
        }
        case HEX_RECORD_EXTENDED_SEGMENT:
        case HEX_RECORD_EXTENDED_LINEAR:
            if (count != 2)
                return fileError(error, line, "address record with byte count %u (expected 2)",
                                 count);
            // Segment 0x1000 gives 0x10000, upper address 0x000B gives 0xB0000.
            base = (uint32_t(data[0]) * 256 + data[1])
                   << (type == HEX_RECORD_EXTENDED_SEGMENT ? 4 : 16);
            break;
        // The checksum was tested above; this break leaves the switch, not the loop.
        case HEX_RECORD_START_SEGMENT:
        case HEX_RECORD_START_LINEAR:
            break;  // an entry point: nothing to program
        default:
            return fileError(error, line, "unknown record type 0x%02X", type);
        }
    }

    // Comes before the data test, so an empty file is reported as incomplete.
    if (!ended)
        return fileError(error, 0, "no end record: the file is incomplete");
    if (highest == 0)
        return fileError(error, 0, "no data record");
    return HEX_LOAD_OK;
}

}  // namespace

int loadHexImage(FILE *file, unsigned char *image, unsigned int *highestAddress,
                 HexFileError *error, HexLineTable *lines)
{
    // Takes ownership before the first return, so the file is closed on every path out.
    FileHandle owned(file);
    if (!file) {
        if (highestAddress)
            *highestAddress = 0;
        if (lines) {
            lines->lineOf.clear();
            lines->overlap = HexOverlap{};
        }
        return fileError(error, 0, "no file to read");
    }
    HexTokenReader reader(file);
    return loadHexTokens(reader, image, IMAGE_SIZE, highestAddress, error, lines);
}

int loadHexContent(const unsigned char *content, size_t size, unsigned char *image,
                   uint32_t imageSize, unsigned int *highestAddress, HexFileError *error,
                   HexLineTable *lines)
{
    HexTokenReader reader(content, size);
    return loadHexTokens(reader, image, imageSize, highestAddress, error, lines);
}

int loadHexFile(const char *path, unsigned char *image, unsigned int *highestAddress,
                HexFileError *error, HexLineTable *lines)
{
    std::string why;
    FILE *file = OpenFileToRead(path, "r", 0, &why);
    if (!file) {
        if (highestAddress)
            *highestAddress = 0;
        if (lines) {
            lines->lineOf.clear();
            lines->overlap = HexOverlap{};
        }
        if (error) {
            error->line = 0;
            snprintf(error->reason, sizeof error->reason, "%s", path ? why.c_str() : "no path");
        }
        return HEX_LOAD_OPEN_ERROR;
    }
    // loadHexImage owns the file from here and closes it, so there is no fclose in this function.
    return loadHexImage(file, image, highestAddress, error, lines);
}

std::string hexOverlapText(const HexOverlap &overlap)
{
    if (overlap.earlierLine == 0)
        return std::string();
    char text[200];
    char where[64];
    if (overlap.earlierLine == overlap.laterLine)
        std::snprintf(where, sizeof where, "line %d sets 0x%05X twice", overlap.laterLine,
                      overlap.address);
    else
        std::snprintf(where, sizeof where, "lines %d and %d both set 0x%05X", overlap.earlierLine,
                      overlap.laterLine, overlap.address);
    if (overlap.bytes > 1)
        std::snprintf(text, sizeof text,
                      "%s to different values (%lu such bytes in the file): the later one is "
                      "used. Were two builds merged?",
                      where, overlap.bytes);
    else
        std::snprintf(text, sizeof text,
                      "%s to different values: the later one is used. Were two builds merged?",
                      where);
    return text;
}
