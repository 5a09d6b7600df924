// What a programming run will do with a HEX file.

#include "jobs/bootloader_image.h"

#include "readable_file.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t SNIFF_BYTES = 512;

// Names a file that is no HEX text at all by its first bytes; "" otherwise.
std::string foreignFileKind(const char *path)
{
    // Only a regular file, opened without blocking; the loader names any other.
    std::string ignored;
    FILE *file = OpenFileToRead(path, "rb", 0, &ignored);
    if (!file)
        return std::string();
    unsigned char head[SNIFF_BYTES];
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (got >= 4 && std::memcmp(head,
                                "\x7f"
                                "ELF",
                                4) == 0)
        return "an ELF file, not Intel HEX (objcopy -O ihex makes one from it)";
    for (size_t k = 0; k < got; ++k) {
        const unsigned char c = head[k];
        if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v') ||
            c >= 0x7F)
            return "binary data, not Intel HEX text";
    }
    return std::string();
}

void setError(HexFileError *error, int line, const std::string &reason)
{
    error->line = line;
    std::snprintf(error->reason, sizeof error->reason, "%s", reason.c_str());
}

}  // namespace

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

void countUploadLines(uint32_t highestAddress, HexImageSummary *summary)
{
    const RecordLineCount count = countRecordLines(highestAddress);
    summary->dataRecords = count.dataRecords;
    summary->segmentRecords = count.segmentRecords;
    summary->lineCount = count.lines;
    summary->lineBytes = count.bytes;
}

int summarizeHexFile(const char *path, HexImageSummary *summary, HexFileError *error)
{
    *summary = HexImageSummary{};
    const std::string foreign = foreignFileKind(path);
    if (!foreign.empty()) {
        setError(error, 0, foreign);
        return HEX_LOAD_FILE_ERROR;
    }
    // The line table says which bytes came from the file, whatever their
    // value, and where two records disagree.
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    HexLineTable lines;
    unsigned int highest = 0;
    const int result = loadHexFile(path, image.data(), &highest, error, &lines);
    if (result != HEX_LOAD_OK)
        return result;

    summary->highestAddress = highest;
    summary->overlap = lines.overlap;
    bool inRange = false;
    for (uint32_t address = 0; address < highest; ++address) {
        const bool set = lines.lineOf[address] != 0;
        if (set) {
            ++summary->dataBytes;
            if (!inRange)
                summary->ranges.push_back({address, address + 1});
            else
                summary->ranges.back().end = address + 1;
        }
        inRange = set;
    }
    countUploadLines(highest, summary);
    summary->crc32 = static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), image.data(), highest));
    return HEX_LOAD_OK;
}
