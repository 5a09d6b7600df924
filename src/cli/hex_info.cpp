// HEX files seen from the console.

#include "hex_info.h"

#include "jobs.h"
#include "options.h"

#include "jobs/firmware_file.h"
#include "jobs/image_export.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string formatted(const char *format, ...)
{
    // vsnprintf cuts a longer result to 255 characters and still terminates it.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string durationText(double seconds)
{
    // Rounded up before the split into minutes, so 59.2 s becomes 60 and reads "1 min 00 s", not
    // "60 s".
    const long whole = std::lround(std::ceil(seconds));
    if (whole < 60)
        return formatted("%ld s", whole);
    return formatted("%ld min %02ld s", whole / 60, whole % 60);
}

}  // namespace

// Parses the argument, loads the file by an ImagePlan and leaves the finished image in
// summary->prepared, from which exportImage writes without reading the file again. summary and
// message must not be null; crc and notOpened may be. On failure message starts with the path as
// given, including any @ADDRESS.
bool checkHexFile(const std::string &path, HexImageSummary *summary, std::string *message,
                  const CrcPlacement *crc, bool *notOpened)
{
    // PATH@ADDRESS names a raw binary and where it goes; the run reads it as
    // the window's runs do, by a plan.
    FirmwareArgument argument;
    std::string why;
    // An argument that does not parse counts as not opened, since no file was touched.
    if (!parseFirmwareArgument(path, &argument, &why)) {
        if (notOpened)
            *notOpened = true;
        *message = path + ": " + why;
        return false;
    }
    ImagePlan plan;
    plan.binaryAtAddress = argument.hasAddress;
    plan.binaryAddress = argument.address;
    if (crc)
        plan.crc = *crc;
    HexFileError error{};
    std::vector<unsigned char> image;
    ImageLoad load;
    const int result = summarizePlannedFile(argument.path, plan, summary, &error, &image, &load);
    if (notOpened)
        *notOpened = result == HEX_LOAD_OPEN_ERROR;
    if (result != HEX_LOAD_OK) {
        if (result != HEX_LOAD_OPEN_ERROR && error.line > 0)
            *message = path + ", line " + std::to_string(error.line) + ": " + error.reason;
        else
            *message = path + ": " + error.reason;
        // The hint depends on the words "on purpose" in the loader's reason, so a change of that
        // wording must be made here too.
        if (plan.crc.wanted && std::strstr(error.reason, "on purpose") != nullptr)
            *message += " (--crc32-overwrite)";
        return false;
    }
    auto prepared = std::make_shared<PreparedImage>();
    prepared->highestAddress = load.highestAddress;
    // Swapped rather than copied; the local image is not used after this.
    prepared->bytes.swap(image);
    summary->prepared = std::move(prepared);
    return true;
}

// Turns each notice of the summary into a full console line, in the same order, with the program
// name and the path in front.
std::vector<std::string> firmwareNotices(const std::string &path, const HexImageSummary &summary)
{
    std::vector<std::string> notices;
    for (const std::string &text : summary.notices)
        notices.push_back(std::string(PROGRAM_NAME) + ": " + path + ": " + text);
    return notices;
}

// Loads the file through checkHexFile, then prints the summary to standard output. A refused file
// prints only its message, on standard error; as no notOpened is passed, a missing file and a
// faulty one give the same exit code.
int printHexInfo(const std::string &path, int baud, const CrcPlacement *crc)
{
    HexImageSummary s;
    std::string message;
    if (!checkHexFile(path, &s, &message, crc)) {
        std::fprintf(stderr, "korvex-flash: %s\n", message.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    std::printf("File:             %s\n", path.c_str());
    std::printf("Format:           %s\n", s.format);
    const char *label = "Address ranges:   ";
    for (const HexImageRange &range : s.ranges) {
        // range.end is one past the last byte: a range from 0x00000 to end 0x00100 prints as
        // 0x00000-0x000FF, 256 bytes.
        std::printf("%s0x%05X-0x%05X  %u bytes\n", label, range.first, range.end - 1,
                    range.end - range.first);
        // Later ranges get blanks of the same width, so the addresses stay in one column.
        label = "                  ";
    }
    std::printf("Data bytes:       %lu\n", s.dataBytes);
    for (const std::string &notice : s.notices)
        std::printf("%s%s\n",
                    std::strcmp(s.format, "Intel HEX") == 0 ? "Overlap:          "
                                                            : "Notice:           ",
                    notice.c_str());
    // highestAddress is one past the last address, hence the - 1 here, while the next line prints
    // it unchanged as the image's size.
    std::printf("Highest address:  0x%05X\n", s.highestAddress - 1);
    std::printf("Image:            %u bytes from 0x00000, 0xFF where the file sets nothing\n",
                s.highestAddress);
    if (s.crcStored)
        std::printf("CRC-32 stored:    0x%08X at 0x%05X (of the bytes below it)\n", s.storedCrc,
                    s.crcAddress);
    std::printf("CRC-32 of image:  0x%08X\n", s.crc32);
    std::printf("Record lines:     %lu (%lu data, %lu segment, 1 end), %lu bytes\n", s.lineCount,
                s.dataRecords, s.segmentRecords, s.lineBytes);
    // Reckoned from the record lines and their bytes at the given baud rate; the device's write
    // time is not in it.
    const double seconds = estimateUploadSeconds(s.lineCount, s.lineBytes, baud);
    std::printf("Upload time:      %.1f s (about %s) at %d baud, plus the device's write time\n",
                seconds, durationText(seconds).c_str(), baud);
    return EXIT_DONE;
}

// Checks the flash file, then the EEPROM file, skipping one whose path is empty. The first failure
// ends the check, so message and notOpened tell of that file and the EEPROM file is not read after
// a bad flash file. With both paths empty the result is true and notOpened is left as it was.
bool checkFirmwareFiles(const FlashOptions &options, HexImageSummary *flash,
                        HexImageSummary *eeprom, std::string *message, bool *notOpened)
{
    CrcPlacement flashCrc;
    flashCrc.wanted = options.flashCrcGiven;
    flashCrc.address = options.flashCrcAddress;
    // One overwrite option serves both files, while the address and the wish for a CRC are
    // separate.
    flashCrc.overwrite = options.crcOverwrite;
    CrcPlacement eepromCrc;
    eepromCrc.wanted = options.eepromCrcGiven;
    eepromCrc.address = options.eepromCrcAddress;
    eepromCrc.overwrite = options.crcOverwrite;
    return (options.flashFile.empty() ||
            checkHexFile(options.flashFile, flash, message, &flashCrc, notOpened)) &&
           (options.eepromFile.empty() ||
            checkHexFile(options.eepromFile, eeprom, message, &eepromCrc, notOpened));
}

// Writes the image that checkHexFile prepared as record text, as raw bytes, or both, depending on
// which paths are set. The first file that fails ends the export; one written before it stays.
int exportImage(const FlashOptions &options, const HexImageSummary &summary)
{
    if (!summary.prepared)
        return EXIT_FILE_UNUSABLE;
    const PreparedImage &image = *summary.prepared;
    // Both contents are built before a file is opened, and only for a path that is set. The paths
    // are references into options, which outlives the array.
    const struct {
        const std::string &path;
        std::string content;
    } files[] = {
        {options.exportFile, options.exportFile.empty()
                                 ? std::string()
                                 : imageRecordText(image.bytes.data(), image.highestAddress)},
        {options.exportBinFile, options.exportBinFile.empty()
                                    ? std::string()
                                    : imageBytes(image.bytes.data(), image.highestAddress)},
    };
    for (const auto &file : files) {
        if (file.path.empty())
            continue;
        // Binary mode keeps the bytes and line ends as built on every platform; an existing file
        // is replaced.
        std::FILE *out = std::fopen(file.path.c_str(), "wb");
        bool good = out != nullptr;
        // Kept at once, before a later library call can change errno; used when the open itself
        // failed.
        const int openError = errno;
        if (good) {
            good = std::fwrite(file.content.data(), 1, file.content.size(), out) ==
                   file.content.size();
            // fclose stands first so that the file is closed even after a short write. Its result
            // counts because buffered data may reach the disk only here, so a full disk can show
            // up this late.
            good = std::fclose(out) == 0 && good;
        }
        if (!good) {
            std::fprintf(stderr, "%s: %s: cannot be written: %s\n", PROGRAM_NAME, file.path.c_str(),
                         std::strerror(out ? errno : openError));
            return EXIT_FILE_UNUSABLE;
        }
    }
    return EXIT_DONE;
}
