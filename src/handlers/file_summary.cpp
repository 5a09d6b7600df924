// A line under each HEX path saying what a run would do with the file: its
// address ranges, data bytes, record lines, CRC-32 and about how long the
// upload takes at the chosen rate, and where two records disagree on a byte;
// or why the file cannot be used. The watch timer keeps it up to date.

#include "handlers/window_extras.h"

#include "display/display.h"
#include "jobs/bootloader_image.h"
#include "jobs/image_kind.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

namespace {

// Ranges past this count are only counted, so a file with many gaps still gives a short line.
constexpr size_t RANGES_SHOWN = 3;

// What a summary line was made from; a new line is made when any of it changes.
struct SummaryKey {
    // The panel handle is part of the key because a reloaded page has an empty control, which
    // needs its text even when the file is unchanged.
    int panel = 0;
    std::string path;
    int baud = 0;
    ImagePlan plan;
    // Stays -1 when there is no path or the file cannot be queried, so a file that appears or
    // vanishes changes the key.
    long long size = -1;
    long long modifiedNs = -1;
    // Compares the plan field by field: an option added to ImagePlan that affects the summary must
    // be added here too, or changing it leaves the old line standing.
    bool operator==(const SummaryKey &o) const
    {
        return panel == o.panel && path == o.path && baud == o.baud &&
               plan.binaryAtAddress == o.plan.binaryAtAddress &&
               plan.binaryAddress == o.plan.binaryAddress &&
               plan.rawBinaryOnly == o.plan.rawBinaryOnly && plan.crc.wanted == o.plan.crc.wanted &&
               plan.crc.address == o.plan.crc.address &&
               plan.crc.overwrite == o.plan.crc.overwrite && size == o.size &&
               modifiedNs == o.modifiedNs;
    }
};

// Queries only the file's size and time, not its contents, which keeps the check cheap enough to
// repeat on every timer tick.
SummaryKey keyOf(const char *path, int baud, const ImagePlan &plan)
{
    SummaryKey key;
    key.panel = tabMainPanelHandle;
    key.path = path;
    key.baud = baud;
    key.plan = plan;
    if (path[0] == '\0')
        return key;
    // With an error code the filesystem calls report a missing file here instead of throwing into
    // the timer callback. Each call clears it on success, so the second check does not see the
    // first one's failure.
    std::error_code failed;
    const std::filesystem::path file(path);
    const auto size = std::filesystem::file_size(file, failed);
    if (!failed)
        key.size = static_cast<long long>(size);
    const auto modified = std::filesystem::last_write_time(file, failed);
    if (!failed)
        key.modifiedNs = static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch())
                .count());
    return key;
}

// Rounds to whole seconds before choosing the form, so 59.6 becomes 60 and reads "1 min 00 s", not
// "60 s". 125 gives "2 min 05 s", and anything that rounds below 1 shows as "1 s".
std::string duration(double seconds)
{
    const long whole = std::lround(seconds);
    char text[32];
    if (whole < 60)
        std::snprintf(text, sizeof text, "%ld s", whole < 1 ? 1L : whole);
    else
        std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
    return text;
}

struct Shown {
    SummaryKey key;
    // False until the first refresh, which therefore writes the control even if the key equals a
    // default one.
    bool valid = false;
};
Shown shownFlash, shownEeprom;

void refreshOne(int control, const char *path, int baud, int memory, const ImagePlan &plan,
                Shown *shown)
{
    // The key is taken before the file is read. If the file is written in between, the next tick
    // sees a different size or time and makes the line again.
    const SummaryKey key = keyOf(path, baud, plan);
    if (shown->valid && shown->key == key)
        return;
    shown->key = key;
    shown->valid = true;
    SetCtrlVal(tabMainPanelHandle, control, hexFileSummaryLine(path, baud, plan, memory).c_str());
}

}  // namespace

// An empty path gives an empty line, a refused file gives the reason, and a usable one gives the
// full summary, built up piece by piece.
std::string hexFileSummaryLine(const char *path, int baud, const ImagePlan &plan, int memory)
{
    if (!path || path[0] == '\0')
        return std::string();
    HexImageSummary s;
    HexFileError error{};
    const int result = summarizePlannedFile(path, plan, &s, &error);
    // The file was refused as a raw binary and no address is set: name the option that supplies
    // one instead of showing the general refusal.
    if (result == HEX_LOAD_FILE_ERROR && !plan.binaryAtAddress &&
        imageKindRefusal(ImageKind::Binary) == error.reason)
        return std::string("Raw binary: an address is needed, where it goes (Options: ") +
               (memory == MEMORY_EEPROM ? "EEPROM" : "Flash") + " raw binary at)";
    if (result != HEX_LOAD_OK) {
        std::string why = error.reason[0] ? error.reason : "cannot be used";
        if (error.line > 0)
            why = "line " + std::to_string(error.line) + ": " + why;
        return "Not usable: " + why;
    }
    // Intel HEX is what the window has always read: other formats are named.
    std::string text =
        std::strcmp(s.format, "Intel HEX") == 0 ? std::string() : std::string(s.format) + ": ";
    char part[96];
    // `end` is one past the last byte, hence the minus one: first 0x1000 with end 0x2000 shows as
    // 0x01000-0x01FFF.
    for (size_t k = 0; k < s.ranges.size() && k < RANGES_SHOWN; ++k) {
        std::snprintf(part, sizeof part, "%s0x%05X-0x%05X", k ? ", " : "", s.ranges[k].first,
                      s.ranges[k].end - 1);
        text += part;
    }
    if (s.ranges.size() > RANGES_SHOWN) {
        std::snprintf(part, sizeof part, " and %zu more ranges", s.ranges.size() - RANGES_SHOWN);
        text += part;
    }
    std::snprintf(part, sizeof part, "; %lu data bytes, %lu record lines, CRC-32 %08X", s.dataBytes,
                  s.lineCount, s.crc32);
    text += part;
    if (s.crcStored) {
        std::snprintf(part, sizeof part, " with CRC-32 %08X stored at 0x%05X", s.storedCrc,
                      s.crcAddress);
        text += part;
    }
    text += "; about " + duration(estimateUploadSeconds(s.lineCount, s.lineBytes, baud)) + " at " +
            std::to_string(baud) + " baud";
    for (const std::string &notice : s.notices)
        text += ". Note: " + notice;
    return text;
}

void refreshFileSummaries(void)
{
    JobSettings settings;
    copyJobSettings(&settings);
    const OptionUse options = optionUse(settings.options);
    refreshOne(TABPAGE_FLASH_SUMMARY, settings.pathToFlashHexfile, settings.selectedBaudrate,
               MEMORY_FLASH, options.flash, &shownFlash);
    refreshOne(TABPAGE_EEPROM_SUMMARY, settings.pathToEepromHexfile, settings.selectedBaudrate,
               MEMORY_EEPROM, options.eeprom, &shownEeprom);
}

// Summarizes the file afresh instead of using the line on the page, so the log describes the file
// as it is at the time of the call.
void logUploadEstimate(int memory)
{
    JobSettings settings;
    copyJobSettings(&settings);
    const char *path = memory == 2 ? settings.pathToEepromHexfile : settings.pathToFlashHexfile;
    HexImageSummary s;
    HexFileError error{};
    if (path[0] == '\0' || summarizePlannedFile(path, imagePlanOf(settings.options, memory), &s,
                                                &error) != HEX_LOAD_OK)
        return;  // the run itself says what is wrong with the file
    char text[256];
    Fmt(text, "Upload estimate: %lu record lines (%lu data bytes) in about %s at %d baud.\r\n",
        s.lineCount, s.dataBytes,
        duration(estimateUploadSeconds(s.lineCount, s.lineBytes, settings.selectedBaudrate))
            .c_str(),
        settings.selectedBaudrate);
    logAppendText(text);
}
