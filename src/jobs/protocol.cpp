/*
 * Turns an image into Intel HEX lines, one per call of next(), and works out in advance how many
 * lines and characters that takes and how long they need on the wire. Blocks go out from address 0
 * without gaps; a block that closes a 64 KiB segment queues a segment record, and the end record
 * comes last. countRecordLines repeats this scheme as arithmetic, so a change to the order or
 * format in next() must be made there and in the line lengths too.
 */
#include "jobs/protocol.h"

namespace {

constexpr unsigned char RECORD_TYPE_DATA = 0x00;
constexpr unsigned char RECORD_TYPE_SEGMENT = 0x02;
constexpr uint32_t SEGMENT_CLOSING_OFFSET = SEGMENT_BYTES - RECORD_DATA_BYTES;  // 0xFFF0
// A type 02 record's value is multiplied by 16 to give the base address, so 0x1000 moves it on by
// 64 KiB.
constexpr uint16_t SEGMENT_STEP = 0x1000;
constexpr uint32_t BLOCKS_PER_SEGMENT = SEGMENT_BYTES / RECORD_DATA_BYTES;
constexpr unsigned long DATA_LINE_BYTES = 44;     // ":10AAAA00" + 32 digits + sum + LF
constexpr unsigned long SEGMENT_LINE_BYTES = 16;  // ":02000002SSSS" + sum + LF
constexpr unsigned long END_LINE_BYTES = sizeof END_RECORD_LINE - 1;

const char HEX_DIGITS[] = "0123456789ABCDEF";

inline char *putHexByte(char *out, unsigned value)
{
    out[0] = HEX_DIGITS[(value >> 4) & 0x0F];
    out[1] = HEX_DIGITS[value & 0x0F];
    return out + 2;
}

// ":LLAAAATT" + data + checksum + LF, upper-case digits, NUL-ended.
void formatRecord(char *out, unsigned type, uint32_t address, const unsigned char *data,
                  unsigned count)
{
    // Only the low 16 bits of the address fit a record; the segment record sent earlier supplies
    // the rest.
    const unsigned high = (address >> 8) & 0xFF;
    const unsigned low = address & 0xFF;
    unsigned sum = count + high + low + type;
    *out++ = ':';
    out = putHexByte(out, count);
    out = putHexByte(out, high);
    out = putHexByte(out, low);
    out = putHexByte(out, type);
    for (unsigned i = 0; i < count; ++i) {
        sum += data[i];
        out = putHexByte(out, data[i]);
    }
    // The checksum brings the sum of all bytes to 0 modulo 256: 02 00 00 02 10 00 adds up to 0x14
    // and gets 0xEC. The outer mask turns 0x100 into 0 when the sum's low byte is 0.
    out = putHexByte(out, (0x100 - (sum & 0xFF)) & 0xFF);
    *out++ = '\n';
    *out = '\0';
}

}  // namespace

RecordLines::RecordLines(const unsigned char *image, uint32_t highestAddress)
    : image_(image), lastBlock_(highestAddress == 0 ? 0 : (highestAddress - 1) / RECORD_DATA_BYTES)
{
}

bool RecordLines::next(char (&line)[RECORD_LINE_SIZE], uint32_t *imageBytes)
{
    *imageBytes = 0;
    if (ended_)
        return false;
    // Tested before the end of the image, so an image of exactly 64 KiB sends 4096 data records, a
    // segment record, then the end record: 4098 lines.
    if (segmentDue_) {
        segmentDue_ = false;
        segment_ = static_cast<uint16_t>(segment_ + SEGMENT_STEP);
        const unsigned char value[2] = {static_cast<unsigned char>(segment_ >> 8),
                                        static_cast<unsigned char>(segment_ & 0xFF)};
        formatRecord(line, RECORD_TYPE_SEGMENT, 0, value, 2);
        return true;
    }
    if (block_ > lastBlock_) {
        ended_ = true;
        for (size_t k = 0; k < sizeof END_RECORD_LINE; ++k)
            line[k] = END_RECORD_LINE[k];
        return true;
    }
    const uint32_t address = block_ * RECORD_DATA_BYTES;
    // The last block is sent whole, so the image must be readable up to the next multiple of 16.
    formatRecord(line, RECORD_TYPE_DATA, address, image_ + address, RECORD_DATA_BYTES);
    *imageBytes = RECORD_DATA_BYTES;
    segmentDue_ = address % SEGMENT_BYTES == SEGMENT_CLOSING_OFFSET;
    ++block_;
    return true;
}

RecordLineCount countRecordLines(uint32_t highestAddress)
{
    RecordLineCount count;
    const unsigned long blocks =
        highestAddress == 0 ? 0 : (highestAddress - 1) / RECORD_DATA_BYTES + 1;
    count.dataRecords = blocks;
    count.segmentRecords = blocks / BLOCKS_PER_SEGMENT;
    count.lines = blocks + count.segmentRecords + 1;
    count.bytes =
        blocks * DATA_LINE_BYTES + count.segmentRecords * SEGMENT_LINE_BYTES + END_LINE_BYTES;
    return count;
}

double estimateUploadSeconds(unsigned long lines, unsigned long lineBytes, int baud)
{
    if (baud <= 0)
        return 0.0;
    return lines * LINE_PAUSE_S + lineBytes * BITS_PER_BYTE / baud;
}
