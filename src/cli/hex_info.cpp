// HEX files seen from the console.

#include "hex_info.h"

#include "jobs.h"
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string formatted(const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string durationText(double seconds)
{
    const long whole = std::lround(std::ceil(seconds));
    if (whole < 60)
        return formatted("%ld s", whole);
    return formatted("%ld min %02ld s", whole / 60, whole % 60);
}

}  // namespace

bool checkHexFile(const std::string &path, HexImageSummary *summary, std::string *message,
                  bool *notOpened)
{
    HexFileError error{};
    const int result = summarizeHexFile(path.c_str(), summary, &error);
    if (notOpened)
        *notOpened = result == HEX_LOAD_OPEN_ERROR;
    if (result == HEX_LOAD_OK)
        return true;
    if (result == HEX_LOAD_OPEN_ERROR)
        *message = path + ": " + error.reason;
    else if (error.line > 0)
        *message = path + ", line " + std::to_string(error.line) + ": " + error.reason;
    else
        *message = path + ": " + error.reason;
    return false;
}

std::string hexOverlapNotice(const std::string &path, const HexImageSummary &summary)
{
    const std::string text = hexOverlapText(summary.overlap);
    if (text.empty())
        return text;
    return std::string(PROGRAM_NAME) + ": " + path + ": " + text;
}

int printHexInfo(const std::string &path, int baud)
{
    HexImageSummary s;
    std::string message;
    if (!checkHexFile(path, &s, &message)) {
        std::fprintf(stderr, "korvex-flash: %s\n", message.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    std::printf("File:             %s\n", path.c_str());
    const char *label = "Address ranges:   ";
    for (const HexImageRange &range : s.ranges) {
        std::printf("%s0x%05X-0x%05X  %u bytes\n", label, range.first, range.end - 1,
                    range.end - range.first);
        label = "                  ";
    }
    std::printf("Data bytes:       %lu\n", s.dataBytes);
    const std::string overlap = hexOverlapText(s.overlap);
    if (!overlap.empty())
        std::printf("Overlap:          %s\n", overlap.c_str());
    std::printf("Highest address:  0x%05X\n", s.highestAddress - 1);
    std::printf("Image:            %u bytes from 0x00000, 0xFF where the file sets nothing\n",
                s.highestAddress);
    std::printf("CRC-32 of image:  0x%08X\n", s.crc32);
    std::printf("Record lines:     %lu (%lu data, %lu segment, 1 end), %lu bytes\n", s.lineCount,
                s.dataRecords, s.segmentRecords, s.lineBytes);
    const double seconds = estimateUploadSeconds(s.lineCount, s.lineBytes, baud);
    std::printf("Upload time:      %.1f s (about %s) at %d baud, plus the device's write time\n",
                seconds, durationText(seconds).c_str(), baud);
    return EXIT_DONE;
}
