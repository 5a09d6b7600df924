// The program's state, the preparation of the settings page, the handlers of the three
// windows and the display operations. The settings file, the port list and
// the pre-string editor are in gui_settings.cpp, gui_ports.cpp and
// gui_prestring.cpp.

#include "gui.h"
#include "gui_extra.h"

#include "bootloader.h"
#include "modify_controls.h"
#include "paths.h"
#include "progressbar.h"
#include "rs232.h"
#include "userint.h"
#include "utility.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

Config config;
std::mutex configMutex;

int panelHandle;
int panelLogHandle;
int panelHelpHandle;
int tabMainPanelHandle;
int poolHandle;
int threadFunctionID;
// Which memory the programming buttons chose: 1 for flash, 2 for EEPROM, 0 before the first press.
std::atomic<int> flashOrEeprom{0};
// 0: no run; 1: a run is scheduled or under way; 2: a stop is asked. buttonConnectBootloader makes
// the changes to 1 and 2.
std::atomic<int> flagConnectBootloaderButtonPressed{0};

// Takes no lock, so it belongs before any job or handler can use config. The two form flags are
// opposites: the pre-string starts as text, not hex. A NUL in the first byte is enough to empty a
// text field.
void setConfigDefaults(void)
{
    config.flagConnected = 0;
    config.selectedComPort = 0;
    config.flagRS485 = 0;
    config.selectedBaudrate = 19200;
    config.flagNonStandardBaudrates = 0;
    config.pathToFlashHexfile[0] = '\0';
    config.pathToEepromHexfile[0] = '\0';
    config.preString[0] = '\0';
    config.flagPreStringIsAscii = 1;
    config.flagPreStringIsHex = 0;
    config.flagSendPreString = 0;
    config.milliseconds = 500;
}

void copyJobSettings(JobSettings *settings)
{
    // One lock spans all the fields, so a job cannot get the new port with the old baud rate.
    // Changes made after the copy do not reach a job that works from it.
    std::lock_guard<std::mutex> lock(configMutex);
    settings->selectedComPort = config.selectedComPort;
    settings->selectedBaudrate = config.selectedBaudrate;
    settings->flagRS485 = config.flagRS485;
    settings->flagSendPreString = config.flagSendPreString;
    settings->milliseconds = config.milliseconds;
    CopyText(settings->preString, config.preString);
    CopyText(settings->pathToFlashHexfile, config.pathToFlashHexfile);
    CopyText(settings->pathToEepromHexfile, config.pathToEepromHexfile);
}

// ---- Start-up and end -----------------------------------------------------------------

void prepareSettingsPage(void)
{
    // The port list is filled before the first availability is set. DefaultPanel puts controls
    // back to their default values, so config's values are written after it, not before.
    getAvailableComPorts();
    uiPreset();
    DefaultPanel(panelHandle);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_FLASH_HEXFILE, config.pathToFlashHexfile);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_EEPROM_HEXFILE, config.pathToEepromHexfile);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_NONSTANDARD_BAUDRATES, config.flagNonStandardBaudrates);
    // load() hands over a plain int, since an atomic cannot be copied.
    SetCtrlVal(tabMainPanelHandle, TABPAGE_RS485, config.flagRS485.load());
    progressSetup();
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_UNUSED, ATTR_DIMMED, 1);
    showPreString();
    SetCtrlVal(tabMainPanelHandle, TABPAGE_SEND_PRESTRING, config.flagSendPreString);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING_WAIT, config.milliseconds);
    showPreStringForm();
    uiMayEnterPreString(1);
    refreshFileSummaries();
}

// Set by every quit; start-up looks at it, so that a quit that comes before
// the window is shown ends the program without writing settings.
static std::atomic<bool> quitAsked{false};

bool exitRequested(void)
{
    return quitAsked;
}

// What the Exit button does: close an open (or opening) port, end the loop.
void exitProgram(void)
{
    // Set before the port is closed, so that start-up sees the quit even while closing is still
    // under way.
    quitAsked = true;
    // The flag is also nonzero while a port is being opened, so a quit during an attempt closes it
    // too.
    if (config.flagConnected != 0) {
        int port;
        {
            // A quit signal calls this on a thread of its own.
            std::lock_guard<std::mutex> lock(configMutex);
            port = config.selectedComPort;
        }
        // Called after the block above has released configMutex, which is never held during a
        // run-time service.
        CloseCom(port);
    }
    QuitUserInterface(0);
}

// ---- Window handlers ---------------------------------------------------------------------

int panelCB(int, int event, void *, int, int)
{
    // The question is asked just for the close event, because && stops at any other; a refusal
    // leaves the program running.
    if (event == EVENT_CLOSE && exitConfirmed())
        exitProgram();
    return 0;
}

// The panel is hidden, not discarded: its handle stays valid, lines can still be added to the log,
// and buttonShowCommunicationLog brings it back.
int panelLogCB(int, int event, void *, int, int)
{
    if (event == EVENT_CLOSE)
        HidePanel(panelLogHandle);
    return 0;
}

// Hidden in the same way, so that buttonHelp can show the panel again.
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

// Nothing to do here; the function gives its name in registerGuiCallbacks something to bind to.
// The cast keeps the compiler quiet about event, the one parameter that the macro does not mark as
// possibly unused.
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
    // The array reference in the signature admits only a buffer of exactly TEXT_FIELD_SIZE bytes,
    // so CopyText can know its size.
    std::lock_guard<std::mutex> lock(configMutex);
    CopyText(copy, path);
}

// Here path is a plain pointer, so the size is passed by hand: it has to point to a config field
// of TEXT_FIELD_SIZE bytes.
static void storePath(char *path, const char *value)
{
    std::lock_guard<std::mutex> lock(configMutex);
    CopyText(path, TEXT_FIELD_SIZE, value);
}

// Copies a path field into its config buffer and applies its rule.
static void commitPathField(int control, char *path, int (*rule)(int))
{
    char buffer[TEXT_FIELD_SIZE] = "";
    // The field is read into a local buffer first, because configMutex may not be held while a
    // control is read.
    GetCtrlVal(tabMainPanelHandle, control, buffer, sizeof buffer);
    {
        std::lock_guard<std::mutex> lock(configMutex);
        CopyText(path, TEXT_FIELD_SIZE, buffer);
    }
    // Called once the lock is released: the rules use configMutex themselves, and a std::mutex
    // cannot be locked twice by one thread. The rule gets 1 for a field with text and 0 for an
    // empty one.
    rule(buffer[0] != '\0' ? 1 : 0);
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
    // The number shown is 1024 - 1 = 1023, as one byte is kept for the closing NUL.
    Fmt(message,
        "The path of the chosen file is longer than %d bytes, the most a path field holds. "
        "The path stays as it was.",
        TEXT_FIELD_SIZE - 1);
    MessagePopup("korvex GUI Message", message);
}

KORVEX_CTRL_CALLBACK(buttonSelectFlashHexfile)
{
    if (event != EVENT_COMMIT)
        return 0;
    // The pop-up fills a copy: a job may read the path while it is open.
    char path[TEXT_FIELD_SIZE];
    copyPath(path, config.pathToFlashHexfile);
    const std::string folder = folderOfPath(path);  // Browse opens where the file is
    // On a path that is too long, the copy still holds the old path, so the store and the field
    // update below write the same value again.
    if (FileSelectPopup(folder.c_str(), "*.hex", "*.hex;*.a43", "Select Flash Hexfile",
                        VAL_SAVE_BUTTON, 0, 0, 1, 1, path, sizeof path) == UIE_PATH_TOO_LONG)
        tellPathTooLong();
    storePath(config.pathToFlashHexfile, path);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_FLASH_HEXFILE, path);
    uiMayProgramFlash(1);
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonSelectEepromHexfile)
{
    if (event != EVENT_COMMIT)
        return 0;
    char path[TEXT_FIELD_SIZE];
    // As with the flash file, the pop-up works on a copy, and the lock is held for the two short
    // copies but not while the operator chooses.
    copyPath(path, config.pathToEepromHexfile);
    const std::string folder = folderOfPath(path);
    if (FileSelectPopup(folder.c_str(), "*.hex;*.eep", "*.hex;*.a43;*.eep", "Select Eeprom Hexfile",
                        VAL_SAVE_BUTTON, 0, 0, 1, 1, path, sizeof path) == UIE_PATH_TOO_LONG)
        tellPathTooLong();
    storePath(config.pathToEepromHexfile, path);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_EEPROM_HEXFILE, path);
    uiMayProgramEeprom(1);
    return 0;
}

KORVEX_CTRL_CALLBACK(useHalfDuplexRS485)
{
    // The flag is flipped rather than read from the switch. Both agree because prepareSettingsPage
    // sets the switch from the flag at the start. The lock keeps the change out of the middle of a
    // job's copyJobSettings.
    if (event == EVENT_COMMIT) {
        std::lock_guard<std::mutex> lock(configMutex);
        config.flagRS485 = config.flagRS485 == 0 ? 1 : 0;
    }
    return 0;
}

KORVEX_CTRL_CALLBACK(selectComPort)
{
    // A left click counts as well as a change of value, so clicking the entry already shown also
    // takes it over.
    if (event != EVENT_VAL_CHANGED && event != EVENT_LEFT_CLICK)
        return 0;
    // With no entry there is no port to choose: 0 stands for none.
    int port = 0;
    if (GetCtrlVal(tabMainPanelHandle, TABPAGE_COMPORT, &port) < 0)
        port = 0;
    int rate;
    // rate has no value unless the call returns 0, so the old baud rate is kept in any other case.
    const bool rateChosen = selectedBaudrateFromList(&rate) == 0;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        config.selectedComPort = port;
        if (rateChosen)
            config.selectedBaudrate = rate;
    }
    // The rules run after the block has released configMutex, and so see the new port and rate.
    uiMayConnectBootloader(1);
    uiMaySelectInitialBaudrate(1);
    uiMayProgramFlash(1);
    uiMayProgramEeprom(1);
    return 0;
}

// Rebuilds the port list at each tick while there is no connection, so that ports plugged in or
// removed show up. The list is emptied first, then filled. During an attempt or a connection it is
// left alone.
KORVEX_CTRL_CALLBACK(timer2secs)
{
    if (event == EVENT_TIMER_TICK && config.flagConnected == 0) {
        ClearListCtrl(tabMainPanelHandle, TABPAGE_COMPORT);
        getAvailableComPorts();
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
        const int wanted = current == 0 ? 1 : 2;
        // On failure the exchange puts the value it found into current, so the next round decides
        // afresh. If current was 1 and the worker has just reset the flag to 0, the exchange to 2
        // fails, current becomes 0 and wanted becomes 1. The weak form may also fail without
        // cause, which the loop absorbs.
        if (flagConnectBootloaderButtonPressed.compare_exchange_weak(current, wanted)) {
            // Only the press that moved the flag from 0 schedules a job, so quick repeated presses
            // cannot queue a second one.
            if (wanted == 1)
                CmtScheduleThreadPoolFunction(poolHandle, bootloaderConnect, nullptr,
                                              &threadFunctionID);
            else
                DelayWakeUp();  // a stop also ends the wait after the pre-string
            return 0;
        }
    }
}

KORVEX_CTRL_CALLBACK(buttonProgramFlash)
{
    if (event == EVENT_COMMIT) {
        // Set before the job is scheduled, since a pool thread may start it at once.
        flashOrEeprom = 1;
        logUploadEstimate(1);
        CmtScheduleThreadPoolFunction(poolHandle, bootloaderProgram, nullptr, &threadFunctionID);
    }
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonProgramEeprom)
{
    if (event == EVENT_COMMIT) {
        // 2 selects the EEPROM; the same job function serves both memories, so this value is what
        // tells the two buttons apart.
        flashOrEeprom = 2;
        logUploadEstimate(2);
        CmtScheduleThreadPoolFunction(poolHandle, bootloaderProgram, nullptr, &threadFunctionID);
    }
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonStartApplication)
{
    if (event == EVENT_COMMIT)
        CmtScheduleThreadPoolFunction(poolHandle, bootloaderStartApp, nullptr, &threadFunctionID);
    return 0;
}

// ---- Callback registry -------------------------------------------------------------------------

void registerGuiCallbacks(void)
{
    // Handlers are bound by name: each string has to match the name in the resource file, and the
    // compiler does not check it.
    RegisterPanelCallback("panelCB", panelCB);
    RegisterPanelCallback("panelLogCB", panelLogCB);
    RegisterPanelCallback("panelHelpCB", panelHelpCB);
    // One row per control handler; a new handler for a name in the resource file needs its row
    // here or in registerExtraGuiCallbacks.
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
}

// ---- Display: log, status LED, connect button, progress bar ------------------------------------

void logAppendText(const char *text)
{
    // The text is added without a line break of its own. noteLogMessage gets the same text, so
    // what it keeps track of follows the log.
    SetCtrlVal(panelLogHandle, LOG_TEXTBOX, text);
    noteLogMessage(text);
}

void logAppendLine(const char *text)
{
    InsertTextBoxLine(panelLogHandle, LOG_TEXTBOX, -1, text);
    noteLogMessage(text);
}

void logClear(void)
{
    // Empties the text box alone; noteLogMessage is not told.
    ResetTextBox(panelLogHandle, LOG_TEXTBOX, "");
}

// The LED is lit last, when its colour and label are already right. noteStatus gets the label but
// not the colour.
void statusSet(int onColour, const char *label)
{
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_ON_COLOR, onColour);
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, label);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_LED, 1);
    noteStatus(label);
}

void statusLabel(const char *label)
{
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, label);
    // A label that changes alone is noted too, so both ways of setting it reach noteStatus.
    noteStatus(label);
}

void statusLed(int on)
{
    // Colour and label stay as they were, so there is nothing to pass to noteStatus.
    SetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_LED, on);
}

void connectButtonLabel(const char *label)
{
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_CONNECT, ATTR_LABEL_TEXT, label);
}

void progressSetup(void)
{
    // The conversion comes first, as the calls after it work on a progress bar and not on a slide.
    // In manual mode the bar moves when progressSet tells it to.
    ProgressBar_ConvertFromSlide(tabMainPanelHandle, TABPAGE_PROGRESS);
    ProgressBar_Start(tabMainPanelHandle, TABPAGE_PROGRESS, "");
    ProgressBar_SetAttribute(tabMainPanelHandle, TABPAGE_PROGRESS, ATTR_PROGRESSBAR_UPDATE_MODE,
                             VAL_PROGRESSBAR_MANUAL_MODE);
    ProgressBar_SetPercentage(tabMainPanelHandle, TABPAGE_PROGRESS, 0.0, "");
}

void progressSet(double percentage)
{
    ProgressBar_SetPercentage(tabMainPanelHandle, TABPAGE_PROGRESS, percentage, "");
}

void progressReset(void)
{
    // Counts and percentage are separate settings of the bar, so setting 0 % alone would leave the
    // old counts.
    ProgressBar_SetCounts(tabMainPanelHandle, TABPAGE_PROGRESS, 0, 0, nullptr);
    ProgressBar_SetPercentage(tabMainPanelHandle, TABPAGE_PROGRESS, 0.0, "");
}
