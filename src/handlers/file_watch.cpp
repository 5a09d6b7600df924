// Programming again when the flash file changes: while connected and
// switched on, the watch timer looks at the flash file; once it has changed
// and stays the same for a moment with its end record written, the flash is
// programmed again, as the button would.

#include "handlers/window_extras.h"

#include "handlers/gui_jobs.h"
#include "handlers/handlers.h"
#include "jobs/firmware_file.h"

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

bool hexFileComplete(const char *path, const uint32_t *binaryAddress)
{
    // The address is for a raw binary only; a file with addresses of its own
    // is complete as it stands.
    return path && (firmwareFileComplete(path) ||
                    (binaryAddress && firmwareFileComplete(path, binaryAddress)));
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
    const ImagePlan plan = imagePlanOf(settings.options, MEMORY_FLASH);
    if (Timer() - candidateSinceS < STABLE_S || programmingRunActive() ||
        !hexFileComplete(settings.pathToFlashHexfile,
                         plan.binaryAtAddress ? &plan.binaryAddress : nullptr))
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
