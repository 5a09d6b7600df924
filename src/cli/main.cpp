// korvex-flash: the application's jobs behind a console front-end.
//
// The settings and the options fill config; the three windows are built
// (headless, from their description in panels.cpp) so that the jobs report
// through the same controls as in the window program; the console view
// prints what they report. The jobs run on this thread, one after the other.

#include "options.h"
#include "panels.h"

#include "bootloader.h"
#include "console_view.h"
#include "gui.h"
#include "ports.h"
#include "rs232.h"
#include "userint.h"
#include "utility.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

const char PROGRAM_NAME[] = "korvex-flash";
const char PROGRAM_VERSION[] = "1.0.0";
// A device path that the port list does not show becomes this port.
constexpr int UNLISTED_DEVICE_PORT = 1;
constexpr int BUTTON_RUN_SCHEDULED = 1;
constexpr int BUTTON_STOP_ASKED = 2;
enum { LABEL_SIZE = 64 };

// What the main thread is doing, for the quit signal handler.
enum Phase { PHASE_IDLE, PHASE_CONNECTING, PHASE_WORKING };
std::atomic<int> phase{PHASE_IDLE};
std::atomic<int> quitSignals{0};
std::atomic<bool> interrupted{false};
std::atomic<int> openPort{0};

// Ctrl-C: during a connection attempt the first one asks it to stop (as the
// button does) and a second one gives up at once; once connected it closes
// the port, so that the running job fails fast instead of finishing.
void onQuitSignal(void)
{
    const int count = ++quitSignals;
    if (phase == PHASE_CONNECTING && count == 1) {
        flagConnectBootloaderButtonPressed = BUTTON_STOP_ASKED;
        return;
    }
    if (phase != PHASE_CONNECTING)
        interrupted = true;
    RuntimeBeginShutdown();
    CloseCom(openPort);
}

int usageError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM_NAME, message.c_str(), PROGRAM_NAME);
    return EXIT_USAGE;
}

int listPorts(void)
{
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    if (ports.empty())
        std::fprintf(stderr, "%s: no serial ports found\n", PROGRAM_NAME);
    for (const SerialPortInfo &port : ports)
        std::printf("%-8s %-28s %s\n", port.name.c_str(), port.device.c_str(),
                    port.description.c_str());
    return EXIT_DONE;
}

bool sameFile(const std::string &a, const std::string &b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// COM n of a device path: the listed port that is that device, else the
// path alone becomes the port list.
int portForDevice(const std::string &path)
{
    for (const SerialPortInfo &port : ListSerialPorts())
        if (port.device == path || sameFile(port.device, path))
            return port.number;
    std::fprintf(stderr, "%s: %s is not a listed serial port; it is used as COM%d\n",
                 PROGRAM_NAME, path.c_str(), UNLISTED_DEVICE_PORT);
    const SerialPortInfo only{UNLISTED_DEVICE_PORT, "COM" + std::to_string(UNLISTED_DEVICE_PORT),
                              path, ""};
    InstallSerialPortSource([only] { return std::vector<SerialPortInfo>{only}; });
    return UNLISTED_DEVICE_PORT;
}

// The settings file: the one given, else korvex_gui.ini beside the program
// when it is there. Read only.
bool readSettings(const FlashOptions &options, std::string *message)
{
    std::string path = options.settingsPath;
    if (!options.settingsGiven) {
        char directory[MAX_PATHNAME_LEN] = "";
        char defaultPath[MAX_PATHNAME_LEN] = "";
        if (GetProjectDir(directory, sizeof directory) < 0 ||
            MakePathname(directory, SETTINGS_FILE_NAME, defaultPath, sizeof defaultPath) < 0)
            return true;
        std::error_code error;
        if (!std::filesystem::exists(defaultPath, error))
            return true;
        path = defaultPath;
    }
    const int result = readSettingsFile(path.c_str());
    discardSettingsFile();
    if (result < 0 && options.settingsGiven) {
        *message = "cannot read the settings file " + path;
        return false;
    }
    return true;
}

void applyOptions(const FlashOptions &options)
{
    if (options.portGiven)
        config.selectedComPort =
            options.portDevice.empty() ? options.portNumber : portForDevice(options.portDevice);
    if (options.baudGiven)
        config.selectedBaudrate = options.baud;
    if (options.rs485)
        config.flagRS485 = 1;
    if (options.preStringGiven) {
        CopyText(config.preString, options.preString.c_str());
        config.flagSendPreString = 1;
    }
    if (options.waitGiven)
        config.milliseconds = options.waitMs;
}

bool loadWindows(void)
{
    registerGuiCallbacks();
    panelHandle = korvex::LoadPanelFromSpec(0, flashMainPanel(), "main panel");
    if (panelHandle >= 0)
        panelLogHandle = korvex::LoadPanelFromSpec(0, flashLogPanel(), "log panel");
    if (panelHandle >= 0 && panelLogHandle >= 0)
        panelHelpHandle = korvex::LoadPanelFromSpec(0, flashHelpPanel(), "help panel");
    if (panelHandle < 0 || panelLogHandle < 0 || panelHelpHandle < 0) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, GetLastUiErrorText().c_str());
        return false;
    }
    GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle);
    korvex::ConsoleViewConfig view;
    view.logPanel = panelLogHandle;
    view.logControl = LOG_TEXTBOX;
    view.statusPanel = tabMainPanelHandle;
    view.ledControl = TABPAGE_STATUS_LED;
    view.progressControl = TABPAGE_PROGRESS;
    korvex::UseConsoleView(view);
    progressSetup();
    return true;
}

std::string statusLabelText(void)
{
    char label[LABEL_SIZE] = "";
    GetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, label, sizeof label);
    return label;
}

// The exit status of a programming run, from the status it left.
int programmingStatus(void)
{
    const std::string label = statusLabelText();
    if (label == "Done!")
        return EXIT_DONE;
    if (label == "File Error")
        return EXIT_FILE_UNUSABLE;
    return EXIT_PROGRAMMING_FAILED;
}

int connect(void)
{
    flagConnectBootloaderButtonPressed = BUTTON_RUN_SCHEDULED;
    return bootloaderConnect(nullptr);
}

int program(int memory, const std::string &path)
{
    char *field = memory == 1 ? config.pathToFlashHexfile : config.pathToEepromHexfile;
    CopyText(field, TEXT_FIELD_SIZE, path.c_str());
    flashOrEeprom = memory;
    bootloaderProgram(nullptr);
    return programmingStatus();
}

int runJobs(const FlashOptions &options)
{
    phase = PHASE_CONNECTING;
    if (connect() < 0) {
        phase = PHASE_IDLE;
        return EXIT_CONNECTION_FAILED;
    }
    phase = PHASE_WORKING;
    if (quitSignals > 0) {
        // Stopped too late: the bootloader had answered.
        interrupted = true;
        connect();
        return EXIT_INTERRUPTED;
    }

    int status = EXIT_DONE;
    if (!options.flashFile.empty())
        status = program(1, options.flashFile);
    if (status == EXIT_DONE && !interrupted && !options.eepromFile.empty())
        status = program(2, options.eepromFile);

    if (status == EXIT_DONE && !interrupted && options.start)
        bootloaderStartApp(nullptr);
    else
        connect();  // disconnects
    phase = PHASE_IDLE;
    return interrupted ? EXIT_INTERRUPTED : status;
}

}  // namespace

int main(int argc, char *argv[])
{
    FlashOptions options;
    std::string message;
    if (parseFlashOptions(argc, argv, &options, &message) != 0)
        return usageError(message);
    if (options.help) {
        std::fputs(flashUsageText(), stdout);
        return EXIT_DONE;
    }
    if (options.version) {
        std::printf("%s %s\n", PROGRAM_NAME, PROGRAM_VERSION);
        return EXIT_DONE;
    }
    if (options.list)
        return listPorts();

    setConfigDefaults();
    if (!readSettings(options, &message))
        return usageError(message);
    applyOptions(options);
    if (config.selectedComPort <= 0)
        return usageError("no port given (--port) and none stored in the settings");
    openPort = config.selectedComPort;

    if (!loadWindows())
        return EXIT_CONNECTION_FAILED;
    InitCVIRTEEx(0, argv, nullptr);
    InstallQuitSignalHandler(onQuitSignal);

    const int status = runJobs(options);
    korvex::ConsoleViewFlush();
    return status;
}
