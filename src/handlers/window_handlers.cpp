// The handlers of the three windows and of the settings page's controls,
// the settings page's first state, and the names the resource file binds.
// The port list and the pre-string editor have files of their own.

#include "handlers/handlers.h"

#include "display/display.h"
#include "display/status_detail.h"
#include "handlers/gui_jobs.h"
#include "handlers/port_list.h"
#include "handlers/prestring_editor.h"
#include "handlers/station_window.h"
#include "handlers/window_extras.h"
#include "rules/availability.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/run_state.h"

#include "rs232.h"
#include "userint.h"
#include "utility.h"

#include <atomic>
#include <cstring>

void prepareSettingsPage(void)
{
    setMemoryIncomplete(MEMORY_FLASH, false);
    setMemoryIncomplete(MEMORY_EEPROM, false);
    getAvailableComPorts();
    uiPreset();
    DefaultPanel(panelHandle);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_FLASH_HEXFILE, config.pathToFlashHexfile);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_EEPROM_HEXFILE, config.pathToEepromHexfile);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_NONSTANDARD_BAUDRATES, config.flagNonStandardBaudrates);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_RS485, config.flagRS485.load());
    progressSetup();
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_UNUSED, ATTR_DIMMED, 1);
    showPreString();
    SetCtrlVal(tabMainPanelHandle, TABPAGE_SEND_PRESTRING, config.flagSendPreString);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING_WAIT, config.milliseconds);
    showPreStringForm();
    uiMayEnterPreString(1);
    // Stored options that cannot be used are ignored: the log says so too.
    for (const std::string &problem : showOptions())
        logAppendLine(("Settings: " + problem).c_str());
    refreshFileSummaries();
    explainPortChoice();
}

// Set by every quit; start-up looks at it, so that a quit that comes before
// the window is shown ends the program without writing settings.
static std::atomic<bool> quitAsked{false};

bool quitWasAsked(void)
{
    return quitAsked;
}

void exitProgram(void)
{
    quitAsked = true;
    stopStation();
    if (config.flagConnected != 0) {
        int port;
        {
            // A quit signal calls this on a thread of its own.
            std::lock_guard<std::mutex> lock(configMutex);
            port = config.selectedComPort;
        }
        CloseCom(port);
    }
    QuitUserInterface(0);
}

// ---- Window handlers ---------------------------------------------------------------------

int panelCB(int, int event, void *, int, int)
{
    if (event == EVENT_CLOSE && exitConfirmed())
        exitProgram();
    return 0;
}

int panelLogCB(int, int event, void *, int, int)
{
    if (event == EVENT_CLOSE)
        HidePanel(panelLogHandle);
    return 0;
}

int panelHelpCB(int, int event, void *, int, int)
{
    if (event == EVENT_CLOSE)
        HidePanel(panelHelpHandle);
    return 0;
}

// ---- Small control handlers ------------------------------------------------------------------

KORVEX_CTRL_CALLBACK(buttonExit)
{
    if (event == EVENT_COMMIT && exitConfirmed())
        exitProgram();
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonShowCommunicationLog)
{
    if (event == EVENT_COMMIT)
        DisplayPanel(panelLogHandle);
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonCloseCommunicationLog)
{
    if (event == EVENT_COMMIT)
        HidePanel(panelLogHandle);
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonClearCommunicationLog)
{
    if (event == EVENT_COMMIT)
        logClear();
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonHelp)
{
    if (event == EVENT_COMMIT)
        DisplayPanel(panelHelpHandle);
    return 0;
}

KORVEX_CTRL_CALLBACK(textCommunicationLog)
{
    (void)event;
    return 0;
}

KORVEX_CTRL_CALLBACK(ledConnectBootloader)
{
    (void)event;
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonReadEeprom)
{
    (void)event;
    return 0;
}

KORVEX_CTRL_CALLBACK(tabs)
{
    (void)event;
    return 0;
}

// A path of config and back, under the lock.
static void copyPath(char (&copy)[TEXT_FIELD_SIZE], const char *path)
{
    std::lock_guard<std::mutex> lock(configMutex);
    CopyText(copy, path);
}

static void storePath(char *path, const char *value)
{
    std::lock_guard<std::mutex> lock(configMutex);
    CopyText(path, TEXT_FIELD_SIZE, value);
}

// Another file or port: what the line under the LED said of the last one
// (its failure, what it sent) is old. The LED keeps its outcome.
static void forgetLastDetail(void)
{
    if (programmingRunActive())
        return;
    statusDetail("");
    explainPortChoice();
}

// Copies a path field into its config buffer and applies its rule.
static void commitPathField(int control, char *path, int (*rule)(int))
{
    char buffer[TEXT_FIELD_SIZE] = "";
    GetCtrlVal(tabMainPanelHandle, control, buffer, sizeof buffer);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        changed = std::strcmp(path, buffer) != 0;
        CopyText(path, TEXT_FIELD_SIZE, buffer);
    }
    rule(buffer[0] != '\0' ? 1 : 0);
    uiMayProgramAndStart(1);
    if (changed)
        forgetLastDetail();
}

KORVEX_CTRL_CALLBACK(stringFlashHexfile)
{
    if (event == EVENT_COMMIT)
        commitPathField(TABPAGE_FLASH_HEXFILE, config.pathToFlashHexfile, uiMayProgramFlash);
    return 0;
}

KORVEX_CTRL_CALLBACK(stringEepromHexfile)
{
    if (event == EVENT_COMMIT)
        commitPathField(TABPAGE_EEPROM_HEXFILE, config.pathToEepromHexfile, uiMayProgramEeprom);
    return 0;
}

// A chosen path that the path field cannot hold is not cut short (that
// would name another file): the old path stays.
static void tellPathTooLong(void)
{
    char message[160];
    Fmt(message,
        "The path of the chosen file is longer than %d bytes, the most a path field holds. "
        "The path stays as it was.",
        TEXT_FIELD_SIZE - 1);
    MessagePopup("korvex GUI Message", message);
}

// The HEX types first, then every firmware file the readers take, the same
// names as korvex-flash's completion offers (a raw binary goes where the
// Options page says).
#define FIRMWARE_FILE_TYPES                                                                        \
    "Firmware files (*.hex *.ihx *.ihex *.a43 *.eep *.srec *.s19 *.s28 *.s37 *.mot *.elf *.bin)"
const char FLASH_FILE_TYPES[] = "*.hex;*.a43;" FIRMWARE_FILE_TYPES;
const char EEPROM_FILE_TYPES[] = "*.hex;*.a43;*.eep;" FIRMWARE_FILE_TYPES;

KORVEX_CTRL_CALLBACK(buttonSelectFlashHexfile)
{
    if (event != EVENT_COMMIT)
        return 0;
    // The pop-up fills a copy: a job may read the path while it is open.
    char path[TEXT_FIELD_SIZE];
    copyPath(path, config.pathToFlashHexfile);
    const std::string folder = folderOfPath(path);  // Browse opens where the file is
    if (FileSelectPopup(folder.c_str(), "*.hex", FLASH_FILE_TYPES, "Select Flash Hexfile",
                        VAL_SAVE_BUTTON, 0, 0, 1, 1, path, sizeof path) == UIE_PATH_TOO_LONG)
        tellPathTooLong();
    char before[TEXT_FIELD_SIZE];
    copyPath(before, config.pathToFlashHexfile);
    storePath(config.pathToFlashHexfile, path);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_FLASH_HEXFILE, path);
    uiMayProgramFlash(1);
    uiMayProgramAndStart(1);
    if (std::strcmp(before, path) != 0)
        forgetLastDetail();
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonSelectEepromHexfile)
{
    if (event != EVENT_COMMIT)
        return 0;
    char path[TEXT_FIELD_SIZE];
    copyPath(path, config.pathToEepromHexfile);
    const std::string folder = folderOfPath(path);
    if (FileSelectPopup(folder.c_str(), "*.hex;*.eep", EEPROM_FILE_TYPES, "Select Eeprom Hexfile",
                        VAL_SAVE_BUTTON, 0, 0, 1, 1, path, sizeof path) == UIE_PATH_TOO_LONG)
        tellPathTooLong();
    char before[TEXT_FIELD_SIZE];
    copyPath(before, config.pathToEepromHexfile);
    storePath(config.pathToEepromHexfile, path);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_EEPROM_HEXFILE, path);
    uiMayProgramEeprom(1);
    uiMayProgramAndStart(1);
    if (std::strcmp(before, path) != 0)
        forgetLastDetail();
    return 0;
}

KORVEX_CTRL_CALLBACK(useHalfDuplexRS485)
{
    if (event == EVENT_COMMIT) {
        std::lock_guard<std::mutex> lock(configMutex);
        config.flagRS485 = config.flagRS485 == 0 ? 1 : 0;
    }
    return 0;
}

KORVEX_CTRL_CALLBACK(selectComPort)
{
    if (event != EVENT_VAL_CHANGED && event != EVENT_LEFT_CLICK)
        return 0;
    // With no entry there is no port to choose: 0 stands for none.
    int port = 0;
    if (GetCtrlVal(tabMainPanelHandle, TABPAGE_COMPORT, &port) < 0)
        port = 0;
    int rate;
    const bool rateChosen = selectedBaudrateFromList(&rate) == 0;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        changed = config.selectedComPort != port;
        config.selectedComPort = port;
        if (rateChosen)
            config.selectedBaudrate = rate;
    }
    uiMayConnectBootloader(1);
    uiMaySelectInitialBaudrate(1);
    uiMayProgramFlash(1);
    uiMayProgramEeprom(1);
    uiMayProgramAndStart(1);
    if (changed)
        forgetLastDetail();
    else
        explainPortChoice();
    return 0;
}

KORVEX_CTRL_CALLBACK(selectInitialBaudrate)
{
    if (event != EVENT_VAL_CHANGED)
        return 0;
    int rate;
    if (selectedBaudrateFromList(&rate) == 0) {
        std::lock_guard<std::mutex> lock(configMutex);
        config.selectedBaudrate = rate;
    }
    return 0;
}

KORVEX_CTRL_CALLBACK(toggleNonStandardBaudrates)
{
    if (event != EVENT_COMMIT)
        return 0;
    config.flagNonStandardBaudrates = config.flagNonStandardBaudrates == 0 ? 1 : 0;
    uiShowBaudrates(static_cast<unsigned char>(config.flagNonStandardBaudrates));
    return 0;
}

KORVEX_CTRL_CALLBACK(timer2secs)
{
    if (event == EVENT_TIMER_TICK && config.flagConnected == 0) {
        ClearListCtrl(tabMainPanelHandle, TABPAGE_COMPORT);
        getAvailableComPorts();
        explainPortChoice();
    }
    return 0;
}

// ---- Handlers that hand work to the worker ----------------------------------------------------

KORVEX_CTRL_CALLBACK(buttonConnectBootloader)
{
    if (event != EVENT_COMMIT)
        return 0;
    // 0 -> 1 schedules a run; any other value becomes 2 (stop). The exchange
    // is atomic, so a press racing the worker's reset to 0 never leaves 2
    // behind with no run: it then finds 0 and schedules a new run.
    int current = flagConnectBootloaderButtonPressed.load();
    for (;;) {
        const int wanted = current == CONNECT_BUTTON_IDLE ? CONNECT_BUTTON_RUN_SCHEDULED
                                                          : CONNECT_BUTTON_STOP_ASKED;
        if (flagConnectBootloaderButtonPressed.compare_exchange_weak(current, wanted)) {
            if (wanted == CONNECT_BUTTON_RUN_SCHEDULED)
                scheduleGuiJob(bootloaderConnect, 0);
            else
                DelayWakeUp();  // a stop also ends the wait after the pre-string
            return 0;
        }
    }
}

KORVEX_CTRL_CALLBACK(buttonProgramFlash)
{
    if (event == EVENT_COMMIT) {
        flashOrEeprom = MEMORY_FLASH;
        logUploadEstimate(MEMORY_FLASH);
        scheduleGuiJob(bootloaderProgram, MEMORY_FLASH);
    }
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonProgramEeprom)
{
    if (event == EVENT_COMMIT) {
        flashOrEeprom = MEMORY_EEPROM;
        logUploadEstimate(MEMORY_EEPROM);
        scheduleGuiJob(bootloaderProgram, MEMORY_EEPROM);
    }
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonStartApplication)
{
    if (event == EVENT_COMMIT && startConfirmed())
        scheduleGuiJob(bootloaderStartApp, 0);
    return 0;
}

// Connect when needed, program what has a path, start: one job on the
// worker. Nothing stops it once it runs.
KORVEX_CTRL_CALLBACK(buttonProgramAndStart)
{
    if (event != EVENT_COMMIT)
        return 0;
    JobSettings settings;
    copyJobSettings(&settings);
    const bool flash = settings.pathToFlashHexfile[0] != '\0';
    const bool eeprom = settings.pathToEepromHexfile[0] != '\0';
    if (!startConfirmed(flash, eeprom))
        return 0;
    if (flash)
        logUploadEstimate(MEMORY_FLASH);
    if (eeprom)
        logUploadEstimate(MEMORY_EEPROM);
    scheduleGuiJob(bootloaderProgramAndStart, 0);
    return 0;
}

// ---- Callback registry -------------------------------------------------------------------------

void registerGuiCallbacks(void)
{
    RegisterPanelCallback("panelCB", panelCB);
    RegisterPanelCallback("panelLogCB", panelLogCB);
    RegisterPanelCallback("panelHelpCB", panelHelpCB);
    static const struct {
        const char *name;
        CtrlCallbackPtr callback;
    } controls[] = {
        {"buttonExit", buttonExit},
        {"buttonShowCommunicationLog", buttonShowCommunicationLog},
        {"buttonCloseCommunicationLog", buttonCloseCommunicationLog},
        {"buttonClearCommunicationLog", buttonClearCommunicationLog},
        {"buttonHelp", buttonHelp},
        {"textCommunicationLog", textCommunicationLog},
        {"ledConnectBootloader", ledConnectBootloader},
        {"buttonReadEeprom", buttonReadEeprom},
        {"tabs", tabs},
        {"stringFlashHexfile", stringFlashHexfile},
        {"stringEepromHexfile", stringEepromHexfile},
        {"buttonSelectFlashHexfile", buttonSelectFlashHexfile},
        {"buttonSelectEepromHexfile", buttonSelectEepromHexfile},
        {"useHalfDuplexRS485", useHalfDuplexRS485},
        {"selectComPort", selectComPort},
        {"timer2secs", timer2secs},
        {"buttonConnectBootloader", buttonConnectBootloader},
        {"buttonProgramFlash", buttonProgramFlash},
        {"buttonProgramEeprom", buttonProgramEeprom},
        {"buttonStartApplication", buttonStartApplication},
        {"buttonProgramAndStart", buttonProgramAndStart},
        {"stringPreString", stringPreString},
        {"buttonPreStringAscii", buttonPreStringAscii},
        {"buttonPreStringHex", buttonPreStringHex},
        {"toggleSendPreString", toggleSendPreString},
        {"preStringWaitMilliseconds", preStringWaitMilliseconds},
        {"selectInitialBaudrate", selectInitialBaudrate},
        {"toggleNonStandardBaudrates", toggleNonStandardBaudrates},
    };
    for (const auto &c : controls)
        RegisterCtrlCallback(c.name, c.callback);
    registerExtraGuiCallbacks();
    registerStationCallbacks();
}
