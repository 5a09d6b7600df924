// korvex-flash: the application's jobs behind a console front-end.
//
// The settings and the options fill config; the three windows are loaded
// (headless) so that the jobs report through the same controls as in the
// window program; the console view prints what they report. The jobs run on
// this thread, one after the other.

#include "hex_info.h"
#include "options.h"
#include "port_match.h"

#include "bootloader.h"
#include "console_view.h"
#include "gui.h"
#include "panel_model.h"
#include "ports.h"
#include "rs232.h"
#include "userint.h"
#include "utility.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const char PROGRAM_NAME[] = "korvex-flash";
const char PROGRAM_VERSION[] = "1.0.0";
constexpr int BUTTON_RUN_SCHEDULED = 1;
constexpr int BUTTON_STOP_ASKED = 2;
enum { LABEL_SIZE = 64 };

// What the main thread is doing, for the quit signal handler.
// PHASE_WAITING: between the units of a production loop, nothing open.
enum Phase { PHASE_IDLE, PHASE_CONNECTING, PHASE_WORKING, PHASE_WAITING };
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
    if (phase == PHASE_WAITING && count == 1)
        return;  // the loop sees it and ends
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
        std::printf("%s\n", portListLine(port).c_str());
    return EXIT_DONE;
}

// The COM number of the one listed port that --port names. A number stands
// for itself (a port that is not there fails to open, as in the window);
// every other form must name exactly one listed port, or nothing is opened.
int resolvePortRequest(const PortRequest &request, int *number)
{
    if (request.kind == PORT_BY_NUMBER) {
        *number = request.number;
        return EXIT_DONE;
    }
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    std::string problem;
    const std::vector<SerialPortInfo> found = matchingPorts(request, ports, &problem);
    if (found.size() == 1) {
        *number = found[0].number;
        std::fprintf(stderr, "port: %s is %s (%s)\n", request.text.c_str(), found[0].name.c_str(),
                     found[0].device.c_str());
        return EXIT_DONE;
    }
    const std::vector<SerialPortInfo> &candidates = found.empty() ? ports : found;
    if (found.empty())
        std::fprintf(stderr, "%s: %s; ", PROGRAM_NAME, problem.c_str());
    else
        std::fprintf(stderr, "%s: %s names %zu ports; ", PROGRAM_NAME, request.text.c_str(),
                     found.size());
    if (candidates.empty()) {
        std::fprintf(stderr, "no serial ports found\n");
    } else {
        std::fprintf(stderr, "name one of these:\n");
        for (const SerialPortInfo &port : candidates)
            std::fprintf(stderr, "  %s\n", portListLine(port).c_str());
    }
    return EXIT_USAGE;
}

// The pre-string as --prestring would take it.
std::string preStringText(const char *bytes)
{
    std::string text;
    for (const char *c = bytes; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '\r')
            text += "\\r";
        else if (byte == '\n')
            text += "\\n";
        else if (byte == '\t')
            text += "\\t";
        else if (byte == '\\')
            text += "\\\\";
        else if (byte < 0x20 || byte >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            text += hex;
        } else
            text += *c;
    }
    return text;
}

// Names on stderr the connection settings that the file changed from the
// defaults and no option overrides: a run that sends a pre-string or talks
// half duplex must say where that came from.
void reportInheritedSettings(const std::string &path, const FlashOptions &options,
                             int defaultBaud)
{
    std::vector<std::string> taken;
    if (!options.portGiven && config.selectedComPort > 0)
        taken.push_back("port COM" + std::to_string(config.selectedComPort));
    if (!options.baudGiven && config.selectedBaudrate != defaultBaud)
        taken.push_back(std::to_string(config.selectedBaudrate) + " baud");
    if (!options.rs485 && !options.noRs485 && config.flagRS485 == 1)
        taken.push_back("RS-485 (--no-rs485 switches it off)");
    if (!options.preStringGiven && !options.noPreString && config.flagSendPreString == 1)
        taken.push_back("pre-string '" + preStringText(config.preString) + "' then " +
                        std::to_string(options.waitGiven ? options.waitMs : config.milliseconds) +
                        " ms wait (--no-prestring switches it off)");
    if (taken.empty())
        return;
    std::string line = "settings: from " + path + ":";
    for (size_t k = 0; k < taken.size(); ++k)
        line += (k == 0 ? " " : ", ") + taken[k];
    std::fprintf(stderr, "%s\n", line.c_str());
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
    const int defaultBaud = config.selectedBaudrate;
    const int result = readSettingsFile(path.c_str());
    discardSettingsFile();
    if (result < 0 && options.settingsGiven) {
        *message = "cannot read the settings file " + path;
        return false;
    }
    if (result >= 0)
        reportInheritedSettings(path, options, defaultBaud);
    return true;
}

int applyOptions(const FlashOptions &options)
{
    if (options.portGiven) {
        int number = 0;
        if (resolvePortRequest(options.port, &number) != EXIT_DONE)
            return EXIT_USAGE;
        config.selectedComPort = number;
    }
    if (options.baudGiven)
        config.selectedBaudrate = options.baud;
    if (options.rs485)
        config.flagRS485 = 1;
    if (options.noRs485)
        config.flagRS485 = 0;
    if (options.noPreString)
        config.flagSendPreString = 0;
    if (options.preStringGiven) {
        CopyText(config.preString, options.preString.c_str());
        config.flagSendPreString = 1;
    }
    if (options.waitGiven)
        config.milliseconds = options.waitMs;
    return EXIT_DONE;
}

// Where the JSON events go (--progress=json), null when nowhere; and what
// the run programmed, for its result event.
FILE *jsonOut = nullptr;
long long bytesProgrammed = 0;

bool loadWindows(void)
{
    registerGuiCallbacks();
    panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    if (panelHandle >= 0)
        panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
    if (panelHandle >= 0 && panelLogHandle >= 0)
        panelHelpHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP);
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
    view.json = jsonOut;
    view.plainLog = jsonOut != stdout;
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

int program(int memory, const std::string &path, const HexImageSummary &summary)
{
    char *field = memory == 1 ? config.pathToFlashHexfile : config.pathToEepromHexfile;
    CopyText(field, TEXT_FIELD_SIZE, path.c_str());
    flashOrEeprom = memory;
    korvex::ConsoleViewSetWorkBytes(summary.highestAddress);
    bootloaderProgram(nullptr);
    const int status = programmingStatus();
    if (status == EXIT_DONE)
        bytesProgrammed += summary.highestAddress;
    return status;
}

int runJobs(const FlashOptions &options, const HexImageSummary &flash,
            const HexImageSummary &eeprom)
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
        status = program(1, options.flashFile, flash);
    if (status == EXIT_DONE && !interrupted && !options.eepromFile.empty())
        status = program(2, options.eepromFile, eeprom);

    if (status == EXIT_DONE && !interrupted && options.start)
        bootloaderStartApp(nullptr);
    else
        connect();  // disconnects
    phase = PHASE_IDLE;
    return interrupted ? EXIT_INTERRUPTED : status;
}

const char *outcomeName(int status)
{
    switch (status) {
    case EXIT_DONE:
        return "done";
    case EXIT_CONNECTION_FAILED:
        return "connection failed";
    case EXIT_PROGRAMMING_FAILED:
        return "programming failed";
    case EXIT_FILE_UNUSABLE:
        return "file unusable";
    case EXIT_USAGE:
        return "usage error";
    case EXIT_INTERRUPTED:
        return "interrupted";
    default:
        return "failed";
    }
}

// ---- Production loop ---------------------------------------------------------

constexpr double PORT_POLL_S = 0.1;
constexpr double RETRY_PAUSE_S = 0.5;
// After a unit, before the port is opened again: opening flushes the queues,
// and the unit's last command must have been taken by then.
constexpr double AFTER_UNIT_PAUSE_S = 1.0;

struct UnitResult {
    int number = 0;
    std::string port;
    std::string version;
    long long bytes = 0;
    double seconds = 0.0;
    std::string result;
};

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sleeps in short steps; false when Ctrl-C came meanwhile.
bool pause(double seconds)
{
    const auto start = std::chrono::steady_clock::now();
    while (quitSignals == 0 && secondsSince(start) < seconds)
        std::this_thread::sleep_for(std::chrono::duration<double>(PORT_POLL_S));
    return quitSignals == 0;
}

// Waits until the port is there (a unit's own USB port comes with the unit).
// A name that is not yet a listed port is looked up again each time. false
// when Ctrl-C came first.
bool waitForPort(const FlashOptions &options)
{
    bool told = false;
    while (quitSignals == 0) {
        if (options.portGiven && options.port.kind != PORT_BY_NUMBER) {
            std::string problem;
            const std::vector<SerialPortInfo> found =
                matchingPorts(options.port, ListSerialPorts(), &problem);
            if (found.size() == 1) {
                config.selectedComPort = found[0].number;
                openPort = found[0].number;
                return true;
            }
        } else if (ResolveSerialPort(config.selectedComPort, nullptr) == 0) {
            return true;
        }
        if (!told) {
            std::fprintf(stderr, "waiting for port %s\n",
                         options.portGiven ? options.port.text.c_str()
                                           : ("COM" + std::to_string(config.selectedComPort)).c_str());
            told = true;
        }
        pause(PORT_POLL_S);
    }
    return false;
}

// A place in the log: its epoch and length.
struct LogMark {
    uint64_t epoch = 0;
    size_t end = 0;
};

LogMark logEnd(void)
{
    LogMark mark;
    korvex::GetTextBoxTail(panelLogHandle, LOG_TEXTBOX, &mark.epoch, SIZE_MAX, &mark.end);
    return mark;
}

// The version that the last connection found, from the log it wrote.
std::string versionSince(LogMark mark)
{
    static const char FOUND[] = "Found korvex bootloader version ";
    size_t end = 0;
    const std::string tail =
        korvex::GetTextBoxTail(panelLogHandle, LOG_TEXTBOX, &mark.epoch, mark.end, &end);
    const size_t at = tail.rfind(FOUND);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + sizeof FOUND - 1;
    return tail.substr(start, tail.find_first_of("\r\n", start) - start);
}

std::string csvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// "unit 3: COM5, bootloader 1.1, 4096 bytes, 3.10 s, done" on stderr, the
// same as a JSON event, and a row in the CSV file.
void reportUnit(const char *noun, const UnitResult &unit, const std::string &csvPath)
{
    korvex::ConsoleViewFlush();
    std::fprintf(stderr, "%s %d: %s, bootloader %s, %lld bytes, %.2f s, %s\n", noun, unit.number,
                 unit.port.c_str(), unit.version.c_str(), unit.bytes, unit.seconds,
                 unit.result.c_str());
    std::fflush(stderr);
    if (jsonOut != nullptr) {
        std::fprintf(jsonOut,
                     "{\"event\":\"%s\",\"%s\":%d,\"port\":%s,\"bootloader\":%s,\"bytes\":%lld,"
                     "\"seconds\":%.2f,\"result\":%s}\n",
                     noun, noun, unit.number, korvex::JsonQuoted(unit.port).c_str(),
                     korvex::JsonQuoted(unit.version).c_str(), unit.bytes, unit.seconds,
                     korvex::JsonQuoted(unit.result).c_str());
        std::fflush(jsonOut);
    }
    if (csvPath.empty())
        return;
    std::FILE *csv = std::fopen(csvPath.c_str(), "a");
    if (csv == nullptr) {
        std::fprintf(stderr, "%s: cannot append to %s: %s\n", PROGRAM_NAME, csvPath.c_str(),
                     std::strerror(errno));
        return;
    }
    // A new file starts with the names of the columns.
    if (std::ftell(csv) == 0)
        std::fputs("unit,time,port,bootloader,bytes,seconds,result\n", csv);
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    const bool known = localtime_s(&local, &now) == 0;
#else
    const bool known = localtime_r(&now, &local) != nullptr;
#endif
    if (known)
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    std::fprintf(csv, "%d,%s,%s,%s,%lld,%.2f,%s\n", unit.number, when, csvField(unit.port).c_str(),
                 csvField(unit.version).c_str(), unit.bytes, unit.seconds,
                 csvField(unit.result).c_str());
    std::fclose(csv);
}

// One unit after another until Ctrl-C: each is connected (attempts repeat
// until a bootloader answers), programmed, and started.
// The rest of a unit once its bootloader answered: the files, then the
// application started (or, after a failure, the connection closed).
int programAndStart(const FlashOptions &options, const HexImageSummary &flash,
                    const HexImageSummary &eeprom)
{
    phase = PHASE_WORKING;
    int status = quitSignals > 0 ? EXIT_INTERRUPTED : EXIT_DONE;
    if (status == EXIT_DONE && !options.flashFile.empty())
        status = program(1, options.flashFile, flash);
    if (status == EXIT_DONE && !interrupted && !options.eepromFile.empty())
        status = program(2, options.eepromFile, eeprom);
    if (interrupted)
        status = EXIT_INTERRUPTED;
    if (status == EXIT_DONE)
        bootloaderStartApp(nullptr);
    else
        connect();  // disconnects
    phase = PHASE_WAITING;
    return status;
}

int runLoop(const FlashOptions &options, const HexImageSummary &flash,
            const HexImageSummary &eeprom)
{
    int done = 0;
    int failed = 0;
    for (int number = 1;;) {
        phase = PHASE_WAITING;
        if (!waitForPort(options))
            break;
        const LogMark logMark = logEnd();
        const auto started = std::chrono::steady_clock::now();
        phase = PHASE_CONNECTING;
        const int connected = connect();
        if (quitSignals > 0 && connected < 0)
            break;
        if (connected < 0) {
            // No unit there yet, or not in its bootloader: try again.
            phase = PHASE_WAITING;
            if (!pause(RETRY_PAUSE_S))
                break;
            continue;
        }
        UnitResult unit;
        unit.number = number++;
        unit.port = "COM" + std::to_string(config.selectedComPort);
        unit.version = versionSince(logMark);
        const long long bytesBefore = bytesProgrammed;
        const int status = programAndStart(options, flash, eeprom);
        unit.bytes = bytesProgrammed - bytesBefore;
        unit.seconds = secondsSince(started);
        unit.result = status == EXIT_DONE ? "done" : outcomeName(status);
        reportUnit("unit", unit, options.logCsvFile);
        ++(status == EXIT_DONE ? done : failed);
        if (status == EXIT_INTERRUPTED || !pause(AFTER_UNIT_PAUSE_S))
            break;
    }
    phase = PHASE_IDLE;
    korvex::ConsoleViewFlush();
    std::fprintf(stderr, "units: %d done, %d failed\n", done, failed);
    if (interrupted)
        return EXIT_INTERRUPTED;
    return failed == 0 ? EXIT_DONE : EXIT_PROGRAMMING_FAILED;
}

// ---- Watch mode ----------------------------------------------------------------

// How long a changed file must stay the same before it counts as written.
constexpr double FILE_STABLE_S = 0.5;
constexpr long END_RECORD_SEARCH_BYTES = 64;

struct FileStamp {
    bool present = false;
    long long size = 0;
    long long modifiedNs = 0;
    bool operator==(const FileStamp &other) const
    {
        return present == other.present && size == other.size && modifiedNs == other.modifiedNs;
    }
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

FileStamp stampOf(const std::string &path)
{
    FileStamp stamp;
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error)
        return stamp;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return stamp;
    stamp.present = true;
    stamp.size = static_cast<long long>(size);
    stamp.modifiedNs = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count());
    return stamp;
}

// Whether the file's last record is the end record: a file that a build is
// still writing lacks it.
bool endsWithEndRecord(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    char tail[END_RECORD_SEARCH_BYTES + 1] = "";
    size_t got = 0;
    if (std::fseek(file, -END_RECORD_SEARCH_BYTES, SEEK_END) != 0)
        std::rewind(file);
    got = std::fread(tail, 1, END_RECORD_SEARCH_BYTES, file);
    std::fclose(file);
    std::string text(tail, got);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    const size_t mark = text.rfind(':');
    if (mark == std::string::npos)
        return false;
    std::string record = text.substr(mark);
    for (char &c : record)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return record == ":00000001FF";
}

// Waits until the files differ from *stamps and then stay as they are for
// FILE_STABLE_S, each with its end record; *stamps then holds the new ones.
// false when Ctrl-C came first.
bool waitForNewFiles(const std::vector<std::string> &paths, std::vector<FileStamp> *stamps)
{
    std::vector<FileStamp> seen = *stamps;
    auto settledSince = std::chrono::steady_clock::now();
    while (pause(PORT_POLL_S)) {
        std::vector<FileStamp> now;
        for (const std::string &path : paths)
            now.push_back(stampOf(path));
        if (now != seen) {
            seen = now;
            settledSince = std::chrono::steady_clock::now();
            continue;
        }
        if (seen == *stamps || secondsSince(settledSince) < FILE_STABLE_S)
            continue;
        bool complete = true;
        for (size_t k = 0; k < paths.size() && complete; ++k)
            complete = seen[k].present && endsWithEndRecord(paths[k]);
        if (complete) {
            *stamps = seen;
            return true;
        }
    }
    return false;
}

// Programs now, then again each time the files change, until Ctrl-C.
int runWatch(const FlashOptions &options, HexImageSummary flash, HexImageSummary eeprom)
{
    std::vector<std::string> paths;
    for (const std::string &path : {options.flashFile, options.eepromFile})
        if (!path.empty())
            paths.push_back(path);
    std::vector<FileStamp> stamps;
    for (const std::string &path : paths)
        stamps.push_back(stampOf(path));
    int done = 0;
    int failed = 0;
    for (int number = 1;; ++number) {
        if (number > 1) {
            phase = PHASE_WAITING;
            korvex::ConsoleViewFlush();
            std::fprintf(stderr, "watching %s for changes\n", paths[0].c_str());
            if (!waitForNewFiles(paths, &stamps))
                break;
            std::string message;
            if ((!options.flashFile.empty() && !checkHexFile(options.flashFile, &flash, &message)) ||
                (!options.eepromFile.empty() &&
                 !checkHexFile(options.eepromFile, &eeprom, &message))) {
                std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str());
                ++failed;
                continue;
            }
        }
        const LogMark logMark = logEnd();
        const auto started = std::chrono::steady_clock::now();
        phase = PHASE_CONNECTING;
        const int connected = connect();
        if (quitSignals > 0 && connected < 0)
            break;
        UnitResult run;
        run.number = number;
        run.port = "COM" + std::to_string(config.selectedComPort);
        int status = EXIT_CONNECTION_FAILED;
        if (connected >= 0) {
            run.version = versionSince(logMark);
            const long long bytesBefore = bytesProgrammed;
            status = programAndStart(options, flash, eeprom);
            run.bytes = bytesProgrammed - bytesBefore;
        }
        phase = PHASE_WAITING;
        run.seconds = secondsSince(started);
        run.result = status == EXIT_DONE ? "done" : outcomeName(status);
        reportUnit("run", run, std::string());
        ++(status == EXIT_DONE ? done : failed);
        if (status == EXIT_INTERRUPTED || !pause(AFTER_UNIT_PAUSE_S))
            break;
    }
    phase = PHASE_IDLE;
    korvex::ConsoleViewFlush();
    std::fprintf(stderr, "runs: %d done, %d failed\n", done, failed);
    return interrupted ? EXIT_INTERRUPTED : EXIT_DONE;
}

// Everything after the options: settings, files, port, jobs.
int run(const FlashOptions &options, char *argv[])
{
    std::string message;
    setConfigDefaults();
    if (!readSettings(options, &message))
        return usageError(message);
    if (!options.infoFile.empty())
        return printHexInfo(options.infoFile,
                            options.baudGiven ? options.baud : config.selectedBaudrate);
    // Every file is loaded before the port is opened: a file that cannot be
    // used must not cost a reset of the device and a synchronisation.
    HexImageSummary flash;
    HexImageSummary eeprom;
    if ((!options.flashFile.empty() && !checkHexFile(options.flashFile, &flash, &message)) ||
        (!options.eepromFile.empty() && !checkHexFile(options.eepromFile, &eeprom, &message))) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    if (applyOptions(options) != EXIT_DONE)
        return EXIT_USAGE;
    if (config.selectedComPort <= 0)
        return usageError("no port given (--port) and none stored in the settings");
    openPort = config.selectedComPort;

    if (!loadWindows())
        return EXIT_CONNECTION_FAILED;
    InitCVIRTEEx(0, argv, nullptr);
    InstallQuitSignalHandler(onQuitSignal);

    const int status = options.loop    ? runLoop(options, flash, eeprom)
                       : options.watch ? runWatch(options, flash, eeprom)
                                       : runJobs(options, flash, eeprom);
    korvex::ConsoleViewFlush();
    return status;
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

    if (options.progressJson) {
        jsonOut = options.progressFd >= 0 ? fdopen(options.progressFd, "w") : stdout;
        if (jsonOut == nullptr)
            return usageError("--progress-fd: " + std::to_string(options.progressFd) + ": " +
                              std::strerror(errno));
    }
    const auto started = std::chrono::steady_clock::now();
    const int status = run(options, argv);
    if (jsonOut != nullptr) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(jsonOut,
                     "{\"event\":\"result\",\"outcome\":\"%s\",\"exit\":%d,\"bytes\":%lld,"
                     "\"seconds\":%.2f}\n",
                     outcomeName(status), status, bytesProgrammed, seconds);
        std::fflush(jsonOut);
    }
    return status;
}
