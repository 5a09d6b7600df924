// The program's state, its windows and the handlers of their controls.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

enum { TEXT_FIELD_SIZE = 1024 };  // paths and the pre-string: 1023 bytes + NUL
enum { PRESTRING_WAIT_MAX_MS = 60000 };  // the range of field 22: 0 to this

// The operator's settings and the connection flag. Fields that both threads
// touch without a lock are atomic. The settings that the jobs use (port, baud
// rate, RS-485, pre-string, its wait, the paths) are written by the handlers
// under configMutex, and the jobs copy them under it when they start
// (copyJobSettings), since the RS-485 switch and the path fields stay usable
// while a job runs.
struct Config {
    int selectedComPort;
    std::atomic<int> flagRS485;
    int selectedBaudrate;
    int flagNonStandardBaudrates;
    char pathToFlashHexfile[TEXT_FIELD_SIZE];
    char pathToEepromHexfile[TEXT_FIELD_SIZE];
    std::atomic<int> flagConnected;
    int flagSendPreString;
    int flagPreStringIsAscii;
    int flagPreStringIsHex;
    char preString[TEXT_FIELD_SIZE];
    int milliseconds;
};

extern Config config;

// Guards the settings fields of config between the handlers (UI thread), the
// jobs (worker) and the availability rules (either thread). Never held while
// calling a rule or a run-time service.
extern std::mutex configMutex;

// What a job uses of config, as one consistent copy.
struct JobSettings {
    int selectedComPort;
    int selectedBaudrate;
    int flagRS485;
    int flagSendPreString;
    int milliseconds;
    char preString[TEXT_FIELD_SIZE];
    char pathToFlashHexfile[TEXT_FIELD_SIZE];
    char pathToEepromHexfile[TEXT_FIELD_SIZE];
};
void copyJobSettings(JobSettings *settings);

extern int panelHandle;
extern int panelLogHandle;
extern int panelHelpHandle;
extern int tabMainPanelHandle;
extern int poolHandle;
extern int threadFunctionID;
extern std::atomic<int> flashOrEeprom;
extern std::atomic<int> flagConnectBootloaderButtonPressed;

// Control numbers of the settings page (tab control 6, page 0 of the main
// panel) and of the log panel.
enum {
    MAIN_TAB = 6,
    TABPAGE_COMPORT = 2,
    TABPAGE_BAUDRATE = 3,
    TABPAGE_SEND_PRESTRING = 4,
    TABPAGE_RS485 = 5,
    TABPAGE_NONSTANDARD_BAUDRATES = 6,
    TABPAGE_FLASH_HEXFILE = 8,
    TABPAGE_PRESTRING = 10,
    TABPAGE_EEPROM_HEXFILE = 11,
    TABPAGE_CONNECT = 13,
    TABPAGE_PROGRAM_FLASH = 14,
    TABPAGE_UNUSED = 15,
    TABPAGE_PROGRAM_EEPROM = 16,
    TABPAGE_START_APPLICATION = 17,
    TABPAGE_STATUS_LED = 18,
    TABPAGE_PROGRESS = 19,
    TABPAGE_PRESTRING_ASCII = 20,
    TABPAGE_PRESTRING_HEX = 21,
    TABPAGE_PRESTRING_WAIT = 22,
    LOG_TEXTBOX = 2,
};

enum { RESOURCE_HELP = 1, RESOURCE_LOG = 2, RESOURCE_MAIN = 3 };

#define RESOURCE_FILE_NAME "korvex_gui.uir"
#define SETTINGS_FILE_NAME "korvex_gui.ini"
#define SETTINGS_SECTION "basic_configuration"

// The whole life of the window program: start-up, event loop, settings
// write (gui_main.cpp, built into korvex_gui only: it reads the resource file).
int guiMain(int argc, char *argv[]);

// What the Exit button and closing the main window do: close an open (or
// opening) port, end the event loop.
void exitProgram(void);
// True once the Exit button, the close box or a quit signal has asked the end.
bool exitRequested(void);

// Binds every handler name of the resource file (before LoadPanel).
void registerGuiCallbacks(void);

// config's values before the settings are read.
void setConfigDefaults(void);

// Fills and presets the settings page from config, once the panels are
// loaded: port list, baud list and first availability, the settings, the
// progress bar, the pre-string.
void prepareSettingsPage(void);

// Window and control handlers.
int panelCB(int panel, int event, void *callbackData, int eventData1, int eventData2);
int panelLogCB(int panel, int event, void *callbackData, int eventData1, int eventData2);
int panelHelpCB(int panel, int event, void *callbackData, int eventData1, int eventData2);
// A control handler's signature; most handlers use few of the arguments.
#define KORVEX_CTRL_CALLBACK(name)                                                          \
    int name([[maybe_unused]] int panel, [[maybe_unused]] int control, int event,           \
             [[maybe_unused]] void *callbackData, [[maybe_unused]] int eventData1,          \
             [[maybe_unused]] int eventData2)
KORVEX_CTRL_CALLBACK(buttonExit);
KORVEX_CTRL_CALLBACK(buttonShowCommunicationLog);
KORVEX_CTRL_CALLBACK(buttonCloseCommunicationLog);
KORVEX_CTRL_CALLBACK(buttonClearCommunicationLog);
KORVEX_CTRL_CALLBACK(buttonHelp);
KORVEX_CTRL_CALLBACK(textCommunicationLog);
KORVEX_CTRL_CALLBACK(ledConnectBootloader);
KORVEX_CTRL_CALLBACK(buttonReadEeprom);
KORVEX_CTRL_CALLBACK(tabs);
KORVEX_CTRL_CALLBACK(stringFlashHexfile);
KORVEX_CTRL_CALLBACK(stringEepromHexfile);
KORVEX_CTRL_CALLBACK(buttonSelectFlashHexfile);
KORVEX_CTRL_CALLBACK(buttonSelectEepromHexfile);
KORVEX_CTRL_CALLBACK(useHalfDuplexRS485);
KORVEX_CTRL_CALLBACK(selectComPort);
KORVEX_CTRL_CALLBACK(timer2secs);
KORVEX_CTRL_CALLBACK(buttonConnectBootloader);
KORVEX_CTRL_CALLBACK(buttonProgramFlash);
KORVEX_CTRL_CALLBACK(buttonProgramEeprom);
KORVEX_CTRL_CALLBACK(buttonStartApplication);
KORVEX_CTRL_CALLBACK(stringPreString);
KORVEX_CTRL_CALLBACK(buttonPreStringAscii);
KORVEX_CTRL_CALLBACK(buttonPreStringHex);
KORVEX_CTRL_CALLBACK(toggleSendPreString);
KORVEX_CTRL_CALLBACK(preStringWaitMilliseconds);

// Serial port list (gui_ports.cpp).
int getAvailableComPorts(void);

// The settings file (gui_settings.cpp), read once before the windows exist
// and written once after the event loop has ended. The settings object read
// is the one written back, so what a person added to the file survives.
// The wait after the pre-string is kept within what field 22 can show, so
// the wait used is the one shown. A file that cannot be read or written
// leaves *reason (if not null) saying why: "is a named pipe", "the folder ...
// is not writable (...)", ...
int readSettingsFile(const char *path, std::string *reason = nullptr);  // < 0: not read
int writeSettingsFile(const char *path, std::string *reason = nullptr);  // < 0: the old file stays
// Whether a reason of readSettingsFile means only that there is no file yet.
bool settingsFileMissing(const std::string &reason);
void discardSettingsFile(void);

// Pre-string editor (gui_prestring.cpp): shows config.preString in field 10
// in the current form.
void showPreString(void);
// Radio buttons 20 and 21 from the form flags, or the text form where field 10
// shows as text a pre-string too long for the hex form.
void showPreStringForm(void);

// Display operations of the log, the status LED, the connect button and the
// progress bar; any thread.
void logAppendText(const char *text);
void logAppendLine(const char *text);
void logClear(void);
void statusSet(int onColour, const char *label);  // on-colour, label, LED on
void statusLabel(const char *label);
void statusLed(int on);
void connectButtonLabel(const char *label);
void progressSetup(void);
void progressSet(double percentage);
void progressReset(void);  // 0 % and no counts of an earlier upload

// Pre-string forms: bytes to "%2x" digits and back (bounded by `size`).
void preStringToHex(const char *bytes, char *hex, size_t size);
void preStringFromHex(const char *hex, char *bytes, size_t size);
