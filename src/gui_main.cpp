// korvex_gui's start-up and end: settings, windows from the resource file,
// the event loop, and the settings written back.

#include "gui.h"

#include "bootloader.h"
#include "rs232.h"
#include "userint.h"
#include "utility.h"

#include <cstdio>

// Start-up steps gate one another: unless the user interface starts, all three panels load and the
// main one is displayed, running stays false and both the event loop and the settings write are
// skipped. Once the thread pool exists, success and failure share one teardown: settings object,
// main panel, then pool.
int guiMain(int argc, char *argv[])
{
    (void)argc;
    char projectDir[MAX_PATHNAME_LEN] = "";
    char settingsPath[MAX_PATHNAME_LEN] = "";

    // Must precede the read, which replaces only the fields it finds usable values for; with no
    // readable file these defaults stay in force.
    setConfigDefaults();
    GetProjectDir(projectDir, sizeof projectDir);
    MakePathname(projectDir, SETTINGS_FILE_NAME, settingsPath, sizeof settingsPath);
    readSettingsFile(settingsPath);

    if (CmtNewThreadPool(1, &poolHandle) < 0) {
        std::printf("Cannot create thread pool...\n");
        return 0;
    }

    registerGuiCallbacks();
    InstallQuitSignalHandler(exitProgram);
    // Marks the main panel as not loaded, so the teardown skips DiscardPanel when InitCVIRTEEx
    // fails and LoadPanel is never reached.
    panelHandle = -1;
    bool running = false;
    const bool initialised = InitCVIRTEEx(0, argv, nullptr) != 0;
    if (!initialised)
        std::fprintf(stderr, "korvex_gui: cannot start the user interface (no display?)\n");
    if (initialised &&
        (panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN)) >= 0 &&
        (panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG)) >= 0 &&
        (panelHelpHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP)) >= 0) {
        GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle);
        prepareSettingsPage();
        running = DisplayPanel(panelHandle) >= 0;
    } else if (!GetLastUiErrorText().empty()) {
        std::fprintf(stderr, "korvex_gui: %s\n", GetLastUiErrorText().c_str());
    }

    // A negative result from the event loop, like a failed start, leaves the settings file
    // unwritten.
    if (running && RunUserInterface() >= 0)
        writeSettingsFile(settingsPath);
    discardSettingsFile();

    if (panelHandle >= 0)
        DiscardPanel(panelHandle);
    // A job still on the worker ends promptly: waits return, the port fails.
    RuntimeBeginShutdown();
    CmtDiscardThreadPool(poolHandle);
    return 0;
}
