// Motorola S-record files.
#include "jobs/srecord_reader.h"

#include "jobs/image_reading.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The count field is two hex digits, so it cannot exceed 0xFF. A buffer of this size therefore
// holds the bytes of any record without a further check.
enum {
    MAX_RECORD_BYTES = 255  // the byte count field: address, data and checksum
};

const char UTF8_BOM[] = "\xEF\xBB\xBF";
// Given by hand because sizeof UTF8_BOM would include the terminating zero and yield 4.
constexpr size_t UTF8_BOM_BYTES = 3;

inline bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

inline bool isLineEnd(unsigned char c)
{
    return c == '\n' || c == '\r';
}

// Cannot be mistaken for a digit, whose values end at 15.
constexpr unsigned char NOT_HEX = 0xFF;

// The value of each character as a hex digit, NOT_HEX for any other.
struct HexTable {
    // One entry for each unsigned char, so a lookup needs no range check.
    unsigned char value[256];
    HexTable()
    {
        for (unsigned char &v : value)
            v = NOT_HEX;
        for (int k = 0; k < 10; ++k)
            value['0' + k] = static_cast<unsigned char>(k);
        for (int k = 0; k < 6; ++k) {
            value['A' + k] = static_cast<unsigned char>(10 + k);
            value['a' + k] = static_cast<unsigned char>(10 + k);
        }
    }
};
const HexTable HEX;

// Gives NOT_HEX back unchanged, so two digits may be combined into a byte only after both were
// checked.
inline unsigned hexDigit(unsigned char c)
{
    return HEX.value[c];
}

// Bytes of the address field of record type S0..S9; 0 for the unused S4.
unsigned addressBytesOf(int type)
{
    // Indexed without a check: the caller must have made sure that the type is 0 to 9.
    static const unsigned bytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    return bytes[type];
}

std::string characterName(unsigned char c)
{
    // Starts at 0x21 so that a space is shown as 0x20 and not as a blank between quotes.
    if (c >= 0x21 && c < 0x7F)
        return std::string("'") + char(c) + "'";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", c);
    return text;
}

// One line of the file, without its line end and surrounding blanks.
struct Line {
    // Points into the caller's content and has no terminating zero; it must be read by length and
    // only while the content exists.
    const unsigned char *text;
    size_t length;
    int number;
};

// Walks the lines of the content: LF, CR LF or a lone CR ends one.
class LineReader {
public:
    LineReader(const unsigned char *content, size_t size) : content_(content), size_(size)
    {
        if (size_ >= UTF8_BOM_BYTES && std::memcmp(content_, UTF8_BOM, UTF8_BOM_BYTES) == 0)
            pos_ = UTF8_BOM_BYTES;
    }

    bool next(Line *line)
    {
        if (pos_ >= size_)
            return false;
        size_t start = pos_;
        size_t end = start;
        while (end < size_ && !isLineEnd(content_[end]))
            ++end;
        pos_ = end;
        // CR is tested before LF so that CR LF is taken as one line end. With two separate ends,
        // each line of such a file would count twice.
        if (pos_ < size_ && content_[pos_] == '\r')
            ++pos_;
        if (pos_ < size_ && content_[pos_] == '\n')
            ++pos_;
        while (start < end && isBlank(content_[start]))
            ++start;
        while (end > start && isBlank(content_[end - 1]))
            --end;
        line->text = content_ + start;
        line->length = end - start;
        // Blank lines are counted too, so the number in a message matches the one a text editor
        // shows.
        line->number = ++number_;
        return true;
    }

private:
    const unsigned char *content_;
    size_t size_;
    size_t pos_ = 0;
    int number_ = 0;
};

}  // namespace

// A cheap test of the first two characters that are not blank. It also accepts S4, which
// readSRecord then refuses with a line number.
bool looksLikeSRecord(const unsigned char *content, size_t size)
{
    size_t pos = 0;
    if (size >= UTF8_BOM_BYTES && std::memcmp(content, UTF8_BOM, UTF8_BOM_BYTES) == 0)
        pos = UTF8_BOM_BYTES;
    while (pos < size && (isBlank(content[pos]) || isLineEnd(content[pos])))
        ++pos;
    // The length is tested first, which keeps both reads inside the content; pos never passes
    // size, so the subtraction cannot wrap.
    return size - pos >= 2 && content[pos] == 'S' && content[pos + 1] >= '0' &&
           content[pos + 1] <= '9';
}

// Works in one pass and copies each data record into image as soon as it is checked. When a later
// line is refused, image already holds the records before it. The buffer must have room for
// memoryBytes bytes.
bool readSRecord(const unsigned char *content, size_t size, unsigned char *image,
                 uint32_t memoryBytes, ImageLoad *out)
{
    *out = ImageLoad{};
    out->format = "Motorola S-record";
    ImageCoverage coverage(memoryBytes);
    LineReader lines(content, size);
    unsigned char bytes[MAX_RECORD_BYTES];
    unsigned long dataRecords = 0;
    bool ended = false;
    bool lastWasCount = false;  // the last record was a count record that matched
    bool overlapTold = false;
    Line line{};

    while (lines.next(&line)) {
        if (line.length == 0)
            continue;
        const unsigned char *text = line.text;
        if (text[0] != 'S')
            return refuseImage(out, line.number,
                               "not an S-record: the line starts with " + characterName(text[0]));
        if (line.length < 2 || text[1] < '0' || text[1] > '9')
            return refuseImage(out, line.number, "not an S-record: no record type after 'S'");
        const int type = text[1] - '0';
        const unsigned addressBytes = addressBytesOf(type);
        if (addressBytes == 0)
            return refuseImage(out, line.number, "unknown record type S" + std::to_string(type));

        // The byte count, then exactly that many bytes.
        const size_t digits = line.length - 2;
        // All digits are checked before any is used, so the arithmetic on hexDigit below never
        // meets NOT_HEX.
        for (size_t k = 0; k < digits; ++k)
            if (hexDigit(text[2 + k]) == NOT_HEX)
                return refuseImage(out, line.number,
                                   "not a hex digit: " + characterName(text[2 + k]));
        if (digits < 2)
            return refuseImage(out, line.number, "record without its byte count");
        const unsigned count = hexDigit(text[2]) * 16 + hexDigit(text[3]);
        // The count covers address, data and checksum but not itself. A count of 0x13 is 19 bytes,
        // so 2 + 38 = 40 digits must follow the type.
        if (digits != 2 + 2 * size_t(count))
            return refuseImage(out, line.number,
                               "record length does not match its byte count (" +
                                   std::to_string(count) + " bytes, the line holds " +
                                   (digits % 2 ? std::string("an odd number of digits")
                                               : std::to_string(digits / 2 - 1)) +
                                   ")");
        // One byte more than the address, for the checksum. Without this test the unsigned
        // subtraction for dataBytes could wrap.
        if (count < addressBytes + 1)
            return refuseImage(out, line.number,
                               "byte count " + std::to_string(count) + " too small for an S" +
                                   std::to_string(type) + " record");
        unsigned sum = count;
        for (unsigned k = 0; k < count; ++k) {
            const unsigned char *pair = text + 4 + 2 * k;
            bytes[k] = static_cast<unsigned char>(hexDigit(pair[0]) * 16 + hexDigit(pair[1]));
            // The last byte is the checksum itself and stays out of the sum, which began with the
            // count.
            if (k + 1 < count)
                sum += bytes[k];
        }
        // The checksum is the complement of the sum's low byte. For S9030000FC the sum is 3, and
        // 0xFF - 3 gives 0xFC.
        const unsigned expected = 0xFF - (sum & 0xFF);
        const unsigned found = bytes[count - 1];
        if (found != expected) {
            char reason[64];
            std::snprintf(reason, sizeof reason, "checksum error (expected 0x%02X, found 0x%02X)",
                          expected, found);
            return refuseImage(out, line.number, reason);
        }
        uint32_t address = 0;
        // The high byte comes first: 0x1F, 0x00 gives 0x1F00. The field has at most four bytes, so
        // it fits 32 bits.
        for (unsigned k = 0; k < addressBytes; ++k)
            address = (address << 8) | bytes[k];
        const unsigned char *data = bytes + addressBytes;
        const unsigned dataBytes = count - addressBytes - 1;

        // Reset by every record that gets this far, so only a count record that comes last can
        // stand in for the end record.
        lastWasCount = false;
        if (type >= 1 && type <= 3) {
            // Computed in 64 bits, as a record close to 0xFFFFFFFF would otherwise wrap to a small
            // end and pass the test.
            const uint64_t end = uint64_t(address) + dataBytes;
            if (end > memoryBytes)
                return refuseImage(out, line.number,
                                   "record does not fit the memory (" + addressSpan(address, end) +
                                       ", the memory ends at " +
                                       hexAddress(uint64_t(memoryBytes) - 1) + ")");
            // Counted before empty records are skipped, since a count record is compared with the
            // number of records and not of bytes.
            ++dataRecords;
            if (dataBytes == 0)
                continue;
            // Told once per file; after the first notice the search is skipped. firstSet yields
            // end when no byte of the span was marked before.
            if (!overlapTold) {
                const uint32_t again = coverage.firstSet(address, uint32_t(end));
                if (again != end) {
                    out->notices.push_back("line " + std::to_string(line.number) +
                                           " overwrites data of an earlier record (from " +
                                           hexAddress(again) + ")");
                    overlapTold = true;
                }
            }
            // On an overlap the later record wins.
            std::memcpy(image + address, data, dataBytes);
            coverage.mark(address, uint32_t(end));
        } else if (type == 5 || type == 6) {
            // A count record carries its number in the address field. It is compared with the data
            // records read so far, so one in the middle of a file is checked as well.
            if (address != dataRecords)
                return refuseImage(out, line.number,
                                   "count record says " + std::to_string(address) +
                                       " data records, the file has " +
                                       std::to_string(dataRecords) + " before it");
            lastWasCount = true;
        } else if (type >= 7) {
            ended = true;
            break;
        }
        // S0: a header, nothing to program.
    }

    // A file that ends with a count record that matched lost nothing but
    // the start address (srec_cat writes no end record without one).
    if (!ended && !lastWasCount)
        return refuseImage(out, 0, "no end record: the file is incomplete");
    // Goes on with the same reader just behind the end record. If the loop above ran out of lines
    // instead, there is nothing left to find.
    while (lines.next(&line))
        if (line.length > 0) {
            out->notices.push_back("text after the end record (from line " +
                                   std::to_string(line.number) + ") is ignored");
            break;
        }
    takeCoverage(coverage, out);
    // Data records without data bytes raise dataRecords but mark nothing, so a file made only of
    // those is refused here.
    if (out->highestAddress == 0)
        return refuseImage(out, 0, "no data record");
    return true;
}
