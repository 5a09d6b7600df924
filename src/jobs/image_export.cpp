// The image as files.
#include "jobs/image_export.h"

#include "jobs/protocol.h"

#include <cstring>

namespace {

constexpr size_t DATA_LINE_CHARS = 44;  // ":10AAAA00" + 32 digits + checksum + LF

bool appendLine(const RecordLine &record, void *context)
{
    // The text must be copied here, because the caller reuses its line buffer for the next record.
    static_cast<std::string *>(context)->append(record.text, record.length);
    return true;
}

}  // namespace

// The same lines, from the same generator, as a programming run sends.
bool forEachRecordLine(const unsigned char *image, uint32_t highestAddress,
                       bool (*line)(const RecordLine &record, void *context), void *context)
{
    if (highestAddress == 0)
        return line({RecordLineKind::End, 0, END_RECORD_LINE, sizeof END_RECORD_LINE - 1}, context);
    RecordLines lines(image, highestAddress);
    char text[RECORD_LINE_SIZE];
    uint32_t imageBytes = 0;
    while (lines.next(text, &imageBytes)) {
        // A line that carries image bytes is data; ended() is asked only for the others, to tell
        // the end record from a segment record.
        const RecordLineKind kind = imageBytes > 0  ? RecordLineKind::Data
                                    : lines.ended() ? RecordLineKind::End
                                                    : RecordLineKind::Segment;
        // The count already includes the current data block, hence the minus one. A segment record
        // gets the index of the block before it.
        const uint32_t block = kind == RecordLineKind::End ? 0 : lines.blocksDone() - 1;
        if (!line({kind, block, text, std::strlen(text)}, context))
            return false;
    }
    return true;
}

std::string imageRecordText(const unsigned char *image, uint32_t highestAddress)
{
    std::string text;
    // Rounds up to whole blocks: 17 bytes need two data lines. The spare character per line leaves
    // room for the segment records.
    text.reserve((size_t(highestAddress) + RECORD_DATA_BYTES - 1) / RECORD_DATA_BYTES *
                     (DATA_LINE_CHARS + 1) +
                 sizeof END_RECORD_LINE);
    forEachRecordLine(image, highestAddress, appendLine, &text);
    return text;
}

std::string imageBytes(const unsigned char *image, uint32_t highestAddress)
{
    // The explicit length keeps zero bytes in the image from ending the string early.
    return std::string(reinterpret_cast<const char *>(image), highestAddress);
}
