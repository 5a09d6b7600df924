// The log window's Save button, the folder where Browse opens, and the
// handlers of the controls beyond the specified ones.

#include "handlers/window_extras.h"

#include "handlers/handlers.h"
#include "panel_model.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

// Defined in file_watch.cpp and not declared in handlers.h; registerExtraGuiCallbacks needs them
// declared here.
KORVEX_CTRL_CALLBACK(toggleProgramOnChange);
KORVEX_CTRL_CALLBACK(timerWatchHexFiles);

// A folder is returned as it is, a file gives its parent: "fw/app.hex" gives "fw" if that folder
// exists. A bare "app.hex" has no parent part and gives "", as does a folder that is gone.
std::string folderOfPath(const char *path)
{
    if (!path || path[0] == '\0')
        return std::string();
    std::error_code failed;
    const std::filesystem::path file(path);
    if (std::filesystem::is_directory(file, failed))
        return file.string();
    const std::filesystem::path folder = file.parent_path();
    if (folder.empty() || !std::filesystem::is_directory(folder, failed))
        return std::string();
    return folder.string();
}

// Writes the log as it stands; "" or why not.
static std::string writeLog(const char *path)
{
    uint64_t epoch = 0;
    size_t end = 0;
    const std::string text = korvex::GetTextBoxTail(panelLogHandle, LOG_TEXTBOX, &epoch, 0, &end);
    // Binary mode keeps the log's own "\r\n" line ends; text mode on Windows would write an extra
    // "\r".
    FILE *file = std::fopen(path, "wb");
    if (!file)
        return std::strerror(errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Kept before fclose, which may overwrite errno, so that a failed write is reported with its
    // own reason.
    const int savedErrno = errno;
    // Closing flushes what is still buffered, so a full disk may show up only here. The file is
    // closed even after a failed write.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed)
        return std::strerror(written ? errno : savedErrno);
    return std::string();
}

KORVEX_CTRL_CALLBACK(buttonSaveCommunicationLog)
{
    if (event != EVENT_COMMIT)
        return 0;
    char path[TEXT_FIELD_SIZE] = "";
    // Zero or less means that no file was chosen: nothing is written and no message appears.
    if (FileSaveSelectPopup("", "korvex-log.txt", "*.txt;*.log", "Save Communication Log", path,
                            sizeof path) <= 0)
        return 0;
    const std::string why = writeLog(path);
    if (!why.empty()) {
        char message[TEXT_FIELD_SIZE + 128];
        FmtN(message, sizeof message, "The log could not be saved to %s: %s.", path, why.c_str());
        MessagePopup("korvex GUI Message", message);
    }
    return 0;
}

// Binds names to functions, so each string must match the handler name in the panel resource
// exactly.
void registerExtraGuiCallbacks(void)
{
    RegisterCtrlCallback("buttonSaveCommunicationLog", buttonSaveCommunicationLog);
    RegisterCtrlCallback("toggleProgramOnChange", toggleProgramOnChange);
    RegisterCtrlCallback("timerWatchHexFiles", timerWatchHexFiles);
    registerOptionCallbacks();
}
