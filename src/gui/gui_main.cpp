// The window program's whole life: start-up, the event loop, the settings
// written back at the end.

#include "gui/gui_main.h"

#include "handlers/handlers.h"
#include "handlers/station_window.h"
#include "handlers/window_extras.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/settings_file.h"

#include "paths.h"
#include "userint.h"
#include "utility.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// A start-up failure: on stderr, and in a box where windows are shown, for an
// operator who started the program from a menu and sees no terminal.
static void reportStartupFailure(const std::string &text)
{
    std::fprintf(stderr, "korvex_gui: %s\n", text.c_str());
    const std::string shown = "korvex GUI cannot start.\n\n" + text;
    StartupErrorPopup("korvex GUI", shown.c_str());
}

// The old file is kept; the operator learns that this session's changes are not.
static void reportSettingsNotSaved(const std::string &reason)
{
    std::fprintf(stderr,
                 "korvex_gui: the settings could not be saved: %s; the changes of this "
                 "session are lost\n",
                 reason.c_str());
    char message[2 * MAX_PATHNAME_LEN + 256];
    FmtN(message, sizeof message,
         "The settings could not be saved: %s.\nThe changes of this session are lost.",
         reason.c_str());
    // Someone at the window ended the program: tell them there. A quit signal
    // (a logout, a service stop) must not hang on a box nobody may see.
    if (!QuitSignalReceived())
        MessagePopup("korvex GUI Message", message);
}

// A settings file that could not be read is kept at the end instead of lost:
// the operator is told at once, on stderr and, where windows are seen, in a
// box (started from a menu, nobody sees a terminal).
static std::string settingsFileKeptText(const std::string &path, bool partlyRead,
                                        const std::string &reason, bool sentence)
{
    const char *used =
        partlyRead ? "only what could be read of it is used" : "the defaults are used";
    const std::string copy = path + UNREADABLE_SETTINGS_SUFFIX;
    if (!sentence)
        return "the settings file " + path + " " + reason + "; " + used +
               ", and the file is kept as " + copy + " when the program ends";
    return "The settings file " + path + " " + reason + ", so " + used +
           ".\n\nWhen the program ends, the file is kept as " + copy +
           " and the settings of this session take its place.";
}

int guiMain(int argc, char *argv[])
{
    (void)argc;
    // Before anything else: a quit signal during start-up must not meet the
    // default action.
    if (InstallQuitSignalHandler(exitProgram) < 0)
        std::fprintf(stderr, "korvex_gui: cannot watch for quit signals; they end the program "
                             "at once, without saving the settings\n");
    setConfigDefaults();
    // Beside the program when it is used portably, else the user's own
    // configuration folder: an installed program never writes into bin/.
    std::string placeReason;
    const std::string settingsPath =
        SettingsFilePath(SETTINGS_FILE_NAME, RESOURCE_FILE_NAME, &placeReason);
    std::string settingsProblem;
    bool settingsPartlyRead = false;  // read, but no text file
    bool keepSettingsFile = false;
    if (settingsPath.empty()) {
        std::fprintf(stderr, "korvex_gui: the settings are neither read nor kept: %s\n",
                     placeReason.c_str());
    } else {
        const int read = readSettingsFile(settingsPath.c_str(), &settingsProblem);
        settingsPartlyRead =
            read >= 0 && settingsFileNotText(settingsPath.c_str(), &settingsProblem);
        keepSettingsFile =
            settingsPartlyRead || settingsFileRefused(settingsPath.c_str(), read, settingsProblem);
        if (keepSettingsFile)
            std::fprintf(
                stderr, "korvex_gui: %s\n",
                settingsFileKeptText(settingsPath, settingsPartlyRead, settingsProblem, false)
                    .c_str());
        else if (read < 0 && !settingsFileMissing(settingsProblem))
            std::fprintf(stderr, "korvex_gui: the settings file %s %s; the defaults are used\n",
                         settingsPath.c_str(), settingsProblem.c_str());
    }
    {
        // Options that cannot be used are ignored; the options page and the log say so too.
        std::vector<std::string> problems;
        std::unique_lock<std::mutex> lock(configMutex);
        const DeviceOptions options = deviceOptions;
        lock.unlock();
        optionUse(options, &problems);
        for (const std::string &problem : problems)
            std::fprintf(stderr, "korvex_gui: the settings file %s: %s\n", settingsPath.c_str(),
                         problem.c_str());
    }
    if (quitWasAsked() || QuitSignalReceived()) {
        discardSettingsFile();
        return 0;
    }

    if (CmtNewThreadPool(1, &poolHandle) < 0) {
        std::printf("Cannot create thread pool...\n");
        discardSettingsFile();
        return EXIT_FAILURE;
    }

    registerGuiCallbacks();
    panelHandle = -1;
    bool running = false;
    bool failed = false;
    const bool initialised = InitCVIRTEEx(0, argv, nullptr) != 0;
    if (!initialised) {
        std::fprintf(stderr, "korvex_gui: cannot start the user interface (no display?)\n");
        failed = true;
    }
    if (initialised && (panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN)) >= 0 &&
        (panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG)) >= 0 &&
        (panelHelpHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP)) >= 0) {
        GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle);
        prepareSettingsPage();
        if (keepSettingsFile && PopupsAreSeen() && !QuitSignalReceived())
            MessagePopup(
                "korvex GUI Message",
                settingsFileKeptText(settingsPath, settingsPartlyRead, settingsProblem, true)
                    .c_str());
        // A quit before the window is shown: nothing of it was seen, nothing is written.
        const bool quitting = quitWasAsked() || QuitSignalReceived();
        running = !quitting && DisplayPanel(panelHandle) >= 0;
        failed = !running && !quitting;
    } else if (initialised) {
        reportStartupFailure(GetLastUiErrorText().empty() ? std::string("cannot load the windows")
                                                          : GetLastUiErrorText());
        failed = true;
    }

    if (running && RunUserInterface() >= 0 && !settingsPath.empty()) {
        std::string folderReason;
        if (MakeFolderFor(settingsPath, &folderReason) < 0)
            std::fprintf(stderr, "korvex_gui: %s\n", folderReason.c_str());
        // What could not be read is kept before the new file takes its place;
        // if it cannot be kept, the old file stays as it is.
        if (keepSettingsFile &&
            keepUnreadableSettingsFile(settingsPath.c_str(), &settingsProblem) < 0)
            reportSettingsNotSaved(settingsProblem);
        else if (writeSettingsFile(settingsPath.c_str(), &settingsProblem) < 0)
            reportSettingsNotSaved(settingsProblem);
    }
    discardSettingsFile();

    // The station's workers end (killed after 2 s) before the program does.
    endStation();
    if (panelHandle >= 0)
        DiscardPanel(panelHandle);
    // A job still on the worker ends promptly: waits return, the port fails.
    RuntimeBeginShutdown();
    const int status = failed ? EXIT_FAILURE : 0;
    if (CmtDiscardThreadPool(poolHandle) == kPoolWorkerLeftRunning) {
        // Stuck in a call that does not return (a driver that hangs): the
        // program ends without it, and without destroying what it still uses.
        std::fprintf(stderr, "korvex_gui: the job still running did not end; the program "
                             "ends without it\n");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
