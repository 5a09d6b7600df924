// The image as files.
#include "jobs/image_export.h"

namespace {

constexpr uint32_t BLOCK_BYTES = 16;
constexpr uint32_t SEGMENT_BYTES = 0x10000;
constexpr uint32_t SEGMENT_CLOSING_OFFSET = SEGMENT_BYTES - BLOCK_BYTES;  // 0xFFF0
constexpr uint16_t SEGMENT_STEP = 0x1000;
constexpr unsigned RECORD_TYPE_DATA = 0x00;
constexpr unsigned RECORD_TYPE_SEGMENT = 0x02;
constexpr char END_RECORD_LINE[] = ":00000001FF\n";
constexpr size_t DATA_LINE_CHARS = 44;  // ":10AAAA00" + 32 digits + checksum + LF
enum {
    LINE_BUFFER_SIZE = 64
};

const char HEX_DIGITS[] = "0123456789ABCDEF";

inline char *putHexByte(char *out, unsigned value)
{
    out[0] = HEX_DIGITS[(value >> 4) & 0x0F];
    out[1] = HEX_DIGITS[value & 0x0F];
    return out + 2;
}

inline unsigned checksumOf(unsigned sum)
{
    return (0x100 - (sum & 0xFF)) & 0xFF;
}

size_t formatDataLine(char *line, uint32_t address, const unsigned char *data)
{
    const unsigned high = (address >> 8) & 0xFF;
    const unsigned low = address & 0xFF;
    unsigned sum = BLOCK_BYTES + high + low + RECORD_TYPE_DATA;
    char *out = line;
    *out++ = ':';
    out = putHexByte(out, BLOCK_BYTES);
    out = putHexByte(out, high);
    out = putHexByte(out, low);
    out = putHexByte(out, RECORD_TYPE_DATA);
    for (uint32_t k = 0; k < BLOCK_BYTES; ++k) {
        sum += data[k];
        out = putHexByte(out, data[k]);
    }
    out = putHexByte(out, checksumOf(sum));
    *out++ = '\n';
    *out = '\0';
    return size_t(out - line);
}

size_t formatSegmentLine(char *line, uint16_t segment)
{
    const unsigned sum = 2 + RECORD_TYPE_SEGMENT + (segment >> 8) + (segment & 0xFF);
    char *out = line;
    for (const char *head = ":02000002"; *head; ++head)
        *out++ = *head;
    out = putHexByte(out, segment >> 8);
    out = putHexByte(out, segment & 0xFF);
    out = putHexByte(out, checksumOf(sum));
    *out++ = '\n';
    *out = '\0';
    return size_t(out - line);
}

bool appendLine(const RecordLine &record, void *context)
{
    static_cast<std::string *>(context)->append(record.text, record.length);
    return true;
}

}  // namespace

bool forEachRecordLine(const unsigned char *image, uint32_t highestAddress,
                       bool (*line)(const RecordLine &record, void *context), void *context)
{
    char text[LINE_BUFFER_SIZE];
    if (highestAddress > 0) {
        const uint32_t lastBlock = (highestAddress - 1) / BLOCK_BYTES;
        uint16_t segment = 0;
        for (uint32_t block = 0; block <= lastBlock; ++block) {
            const uint32_t address = block * BLOCK_BYTES;
            size_t length = formatDataLine(text, address, image + address);
            if (!line({RecordLineKind::Data, block, text, length}, context))
                return false;
            if (address % SEGMENT_BYTES == SEGMENT_CLOSING_OFFSET) {
                segment = static_cast<uint16_t>(segment + SEGMENT_STEP);
                length = formatSegmentLine(text, segment);
                if (!line({RecordLineKind::Segment, block, text, length}, context))
                    return false;
            }
        }
    }
    return line({RecordLineKind::End, 0, END_RECORD_LINE, sizeof END_RECORD_LINE - 1}, context);
}

std::string imageRecordText(const unsigned char *image, uint32_t highestAddress)
{
    std::string text;
    text.reserve((size_t(highestAddress) + BLOCK_BYTES - 1) / BLOCK_BYTES * (DATA_LINE_CHARS + 1) +
                 sizeof END_RECORD_LINE);
    forEachRecordLine(image, highestAddress, appendLine, &text);
    return text;
}

std::string imageBytes(const unsigned char *image, uint32_t highestAddress)
{
    return std::string(reinterpret_cast<const char *>(image), highestAddress);
}
