// Programming again when the flash file changes: while connected and
// switched on, the watch timer looks at the flash file; once it has changed
// and stays the same for a moment with its end record written, the flash is
// programmed again, as the button would.

#include "handlers/window_extras.h"

#include "handlers/gui_jobs.h"
#include "handlers/handlers.h"

#include "display/display.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/run_state.h"
#include "userint.h"
#include "utility.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// A file that has not changed for this long is taken as written (a linker or
// objcopy writes it in one go; an editor's save takes a moment).
constexpr double STABLE_S = 1.0;
constexpr long TAIL_BYTES = 64;

struct FileStamp {
    std::string path;
    long long size = -1;
    long long modified = -1;
    bool operator==(const FileStamp &o) const
    {
        return path == o.path && size == o.size && modified == o.modified;
    }
    bool operator!=(const FileStamp &o) const { return !(*this == o); }
};

FileStamp stampOf(const char *path)
{
    FileStamp stamp;
    stamp.path = path;
    std::error_code failed;
    const std::filesystem::path file(path);
    const auto size = std::filesystem::file_size(file, failed);
    if (!failed)
        stamp.size = static_cast<long long>(size);
    const auto modified = std::filesystem::last_write_time(file, failed);
    if (!failed)
        stamp.modified = static_cast<long long>(modified.time_since_epoch().count());
    return stamp;
}

// UI thread only.
bool haveBaseline = false;
FileStamp baseline;   // what was programmed last, or what stood when switched on
FileStamp candidate;  // a change seen, waiting to stand still
double candidateSinceS = 0.0;

void forget(void)
{
    haveBaseline = false;
    candidate = FileStamp{};
}

}  // namespace

bool hexFileComplete(const char *path)
{
    FILE *file = std::fopen(path, "rb");
    if (!file)
        return false;
    char tail[TAIL_BYTES + 1];
    size_t got = 0;
    if (std::fseek(file, -TAIL_BYTES, SEEK_END) != 0)
        std::rewind(file);  // shorter than the tail
    got = std::fread(tail, 1, TAIL_BYTES, file);
    std::fclose(file);
    tail[got] = '\0';
    // The last record, behind any white space.
    size_t end = got;
    while (end > 0 && std::isspace(static_cast<unsigned char>(tail[end - 1])))
        --end;
    size_t start = end;
    while (start > 0 && !std::isspace(static_cast<unsigned char>(tail[start - 1])))
        --start;
    if (end - start != 11 || tail[start] != ':')
        return false;
    // ":00000001FF", digits in either case.
    char record[12];
    for (size_t k = 0; k < 11; ++k)
        record[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(tail[start + k])));
    record[11] = '\0';
    return std::strcmp(record, ":00000001FF") == 0;
}

void watchFlashFile(void)
{
    int on = 0;
    GetCtrlVal(tabMainPanelHandle, TABPAGE_PROGRAM_ON_CHANGE, &on);
    JobSettings settings;
    copyJobSettings(&settings);
    const bool connected = config.flagConnected != 0 && flagConnectBootloaderButtonPressed == 0;
    if (!on || !connected || settings.pathToFlashHexfile[0] == '\0') {
        forget();
        return;
    }
    const FileStamp now = stampOf(settings.pathToFlashHexfile);
    if (!haveBaseline || baseline.path != now.path) {
        baseline = now;
        haveBaseline = true;
        return;
    }
    if (now == baseline || now.size < 0)
        return;
    if (now != candidate) {
        candidate = now;
        candidateSinceS = Timer();
        return;
    }
    if (Timer() - candidateSinceS < STABLE_S || programmingRunActive() ||
        !hexFileComplete(settings.pathToFlashHexfile))
        return;
    baseline = now;
    logAppendText("The flash file changed: programming it again.\r\n");
    logUploadEstimate(MEMORY_FLASH);
    flashOrEeprom = MEMORY_FLASH;
    scheduleGuiJob(bootloaderProgram, MEMORY_FLASH);
}

KORVEX_CTRL_CALLBACK(toggleProgramOnChange)
{
    // Switched on: what stands now is not a change.
    if (event == EVENT_COMMIT)
        forget();
    return 0;
}

KORVEX_CTRL_CALLBACK(timerWatchHexFiles)
{
    if (event == EVENT_TIMER_TICK) {
        refreshFileSummaries();
        watchFlashFile();
    }
    return 0;
}
