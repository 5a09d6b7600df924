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
    // Loaded twice, over 0xFF and over 0x00: a byte that both loads agree on
    // came from the file, whatever its value.
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    std::vector<unsigned char> probe(IMAGE_SIZE, 0x00);
    unsigned int highest = 0;
    int result = loadHexFile(path, image.data(), &highest, error);
    if (result != HEX_LOAD_OK)
        return result;
    unsigned int probeHighest = 0;
    HexFileError probeError{};
    result = loadHexFile(path, probe.data(), &probeHighest, &probeError);
    if (result != HEX_LOAD_OK || probeHighest != highest) {
        setError(error, 0, "the file changed while it was read");
        return HEX_LOAD_FILE_ERROR;
    }

    summary->highestAddress = highest;
    bool inRange = false;
    for (uint32_t address = 0; address < highest; ++address) {
        const bool set = image[address] == probe[address];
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
