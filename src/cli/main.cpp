// korvex-flash: the application's jobs behind a console front-end.
//
// The settings and the options fill config; each job runs over a session
// made from it, on the run's one link, and reports to the console reporter,
// which prints what it is told. The jobs run on this thread, one after the
// other.

#include "console_reporter.h"
#include "countdown.h"
#include "hex_info.h"
#include "job_file.h"
#include "jobs.h"
#include "options.h"
#include "production.h"
#include "station/port_match.h"
#include "station_run.h"
#include "station_worker.h"
#include "unit_store_run.h"
#include "units_report.h"
#include "verbosity.h"

#include "jobs/connection.h"
#include "jobs/port_failure.h"
#include "jobs/programming.h"
#include "jobs/upload_summary.h"
#include "state/config.h"
#include "state/controls.h"  // RESOURCE_FILE_NAME: a portable window program beside us
#include "state/outcome.h"
#include "state/settings_file.h"
#include "store/store_time.h"

#include "paths.h"
#include "ports.h"
#include "rs232.h"
#include "utility.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

const char PROGRAM_NAME[] = "korvex-flash";
std::atomic<int> phase{PHASE_IDLE};
std::atomic<int> quitSignals{0};
std::atomic<bool> interrupted{false};
std::atomic<int> openPort{0};
LinkState flashLink;
FILE *jsonOut = nullptr;
long long bytesProgrammed = 0;

namespace {

// --reset: the steps on the modem lines before each attempt.
LineReset lineReset;
// --rs485-rts: RTS asserted while sending.
bool rs485Rts = false;
// --loop with a --port that names no port yet: the loop waits for it.
bool portAwaited = false;

const char PROGRAM_VERSION[] = "1.0.0";

// Ctrl-C ends what runs at once: waits return, the port is closed, so the
// running job fails fast instead of finishing. A connection attempt ends as
// stopped (the pre-string write and wait included, and no late answer
// connects); a job after the connection ends as interrupted.
void onQuitSignal(void)
{
    const int count = ++quitSignals;
    if (phase == PHASE_WAITING && count == 1)
        return;  // the loop sees it and ends
    if (phase == PHASE_CONNECTING)
        flashLink.request = CONNECT_BUTTON_STOP_ASKED;
    else
        interrupted = true;
    RuntimeBeginShutdown();
    CloseCom(openPort);
}

// A station's slot: Ctrl-C reaches it from the terminal as well as the
// station's stop, and the two are one request to end, never a second one.
void onWorkerQuit(void)
{
    static std::atomic<bool> asked{false};
    if (!asked.exchange(true))
        onQuitSignal();
}

// A station's slot whose station ends by itself: a connection attempt under
// way is given up (no unit has begun then); a unit being programmed is
// finished, and the loop begins no other.
void onWorkerFinish(void)
{
    if (phase == PHASE_CONNECTING)
        flashLink.request = CONNECT_BUTTON_STOP_ASKED;
}

// The serial number a single run took, for the JSON result.
bool serialGiven = false;
uint64_t serialTaken = 0;
uint32_t serialCrc = 0;

// Why the run failed and what to do, for the JSON result (empty when done).
std::string resultReason;
std::string resultRemedy;

int usageError(const std::string &message)
{
    resultReason = message;
    resultRemedy = std::string("Try '") + PROGRAM_NAME + " --help'.";
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM_NAME, message.c_str(), PROGRAM_NAME);
    return EXIT_USAGE;
}

// The ports; `verbose`: with each adapter's latency timer where it can be read.
int listPorts(bool verbose)
{
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    if (ports.empty())
        std::fprintf(stderr, "%s: no serial ports found\n", PROGRAM_NAME);
    for (const SerialPortInfo &port : ports) {
        std::string line = portListLine(port);
        const PortLatency latency = verbose ? ReadPortLatency(port.device) : PortLatency();
        if (latency.milliseconds >= 0)
            line += "  latency timer " + std::to_string(latency.milliseconds) + " ms";
        std::printf("%s\n", line.c_str());
    }
    return EXIT_DONE;
}

// The COM number of the one listed port that --port names: it must name
// exactly one listed port, or nothing is opened. A number stands for itself
// only where the port may come later (`waits`: the loop waits for it).
int resolvePortRequest(const PortRequest &request, bool waits, int *number)
{
    if (request.kind == PORT_BY_NUMBER && waits) {
        *number = request.number;
        return EXIT_DONE;
    }
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    std::string problem;
    std::vector<SerialPortInfo> found;
    if (request.kind == PORT_BY_NUMBER) {
        for (const SerialPortInfo &port : ports)
            if (port.number == request.number)
                found.push_back(port);
        if (!found.empty()) {
            *number = request.number;
            return EXIT_DONE;
        }
        problem = "no listed serial port is COM" + std::to_string(request.number);
    } else {
        found = matchingPorts(request, ports, &problem);
        // The adapter of a unit not plugged in yet: no link to it, no port
        // of that identity. The loop waits for it, as for a number.
        std::error_code error;
        const bool mayComeLater =
            request.kind != PORT_BY_PATH || !std::filesystem::exists(request.text, error);
        if (found.empty() && waits && mayComeLater) {
            *number = 0;
            return EXIT_DONE;
        }
    }
    if (found.size() == 1) {
        *number = found[0].number;
        notice("port: " + request.text + " is " + found[0].name + " (" + found[0].device + ")");
        return EXIT_DONE;
    }
    const std::vector<SerialPortInfo> &candidates = found.empty() ? ports : found;
    resultReason = found.empty()
                       ? problem
                       : request.text + " names " + std::to_string(found.size()) + " ports";
    resultRemedy = "Name one of the listed ports (korvex-flash --list).";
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
void reportInheritedSettings(const std::string &path, const FlashOptions &options, int defaultBaud)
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
    notice(line);
}

// The settings file: the one given, else korvex_gui's own (beside the program
// when it is used portably, else in the user's configuration folder) when it
// is there. Read only; which one was chosen is said on stderr.
bool readSettings(const FlashOptions &options, std::string *message)
{
    if (options.noSettings)
        return true;
    std::string path = options.settingsPath;
    if (!options.settingsGiven) {
        std::string reason;
        path = SettingsFilePath(SETTINGS_FILE_NAME, RESOURCE_FILE_NAME, &reason);
        if (path.empty()) {
            std::fprintf(stderr, "%s: no settings read: %s\n", PROGRAM_NAME, reason.c_str());
            return true;
        }
        std::error_code error;
        if (!std::filesystem::exists(path, error))
            return true;
    }
    // The null device stands for "no settings file" (only a regular file is read).
    std::error_code error;
    if (options.settingsGiven && std::filesystem::canonical(path, error) == "/dev/null")
        return true;
    const int defaultBaud = config.selectedBaudrate;
    std::string reason;
    const int result = readSettingsFile(path.c_str(), &reason);
    discardSettingsFile();
    if (result < 0 && options.settingsGiven) {
        *message = "cannot read the settings file " + path + ": it " + reason;
        return false;
    }
    if (!options.settingsGiven) {
        // The file was chosen here (portable or installed): say which.
        if (result >= 0)
            notice(std::string(PROGRAM_NAME) + ": settings from " + path);
        else if (!settingsFileMissing(reason))
            std::fprintf(stderr, "%s: the settings file %s %s; the defaults are used\n",
                         PROGRAM_NAME, path.c_str(), reason.c_str());
    }
    // Never written here, so nothing is lost; but what it sets may not be what it meant.
    if (result >= 0 && settingsFileNotText(path.c_str(), &reason))
        std::fprintf(stderr, "%s: the settings file %s %s; only what could be read of it is used\n",
                     PROGRAM_NAME, path.c_str(), reason.c_str());
    if (result >= 0)
        reportInheritedSettings(path, options, defaultBaud);
    return true;
}

int applyOptions(const FlashOptions &options)
{
    if (options.portGiven) {
        int number = 0;
        if (resolvePortRequest(options.port, options.loop, &number) != EXIT_DONE)
            return EXIT_USAGE;
        config.selectedComPort = number;
        portAwaited = number == 0;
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
    lineReset = options.reset;
    rs485Rts = options.rs485Rts;
    return EXIT_DONE;
}

// The console that the jobs report to, once the run is about to talk to a port.
void setUpConsole(void)
{
    korvex::ConsoleOutputConfig console;
    console.json = jsonOut;
    console.plainLog = jsonOut != stdout;
    console.quiet = verbosity() == VERBOSITY_QUIET;
    openConsole(console);
}

// A session of the run's link as config describes it now; `memory` and its
// file for a programming run, else 0.
Session flashSession(int memory, const std::string &path)
{
    JobSettings settings;
    copyJobSettings(&settings);
    Session session = sessionOver(flashLink, *runReporter());
    session.link = linkSettingsOf(settings);
    session.link.reset = lineReset;
    session.link.rs485Rts = rs485Rts;
    session.memory = memory;
    session.firmwarePath = path;
    return session;
}

// The last job's failure was told on stderr already.
bool failureTold = false;

// A failure that the window tells beside its LED, on stderr (also when quiet).
void reportFailure(const std::string &text)
{
    consoleNote(std::string(PROGRAM_NAME) + ": " + text);
    failureTold = true;
}

// The exit status of a programming run.
int programmingStatus(ProgramOutcome outcome)
{
    switch (outcome) {
    case ProgramOutcome::Done:
        return EXIT_DONE;
    case ProgramOutcome::FileError:
        return EXIT_FILE_UNUSABLE;
    default:
        return EXIT_PROGRAMMING_FAILED;
    }
}

}  // namespace

ConnectOutcome connectJob(void)
{
    // As the button does: a stop asked already (Ctrl-C) stays asked.
    int idle = CONNECT_BUTTON_IDLE;
    flashLink.request.compare_exchange_strong(idle, CONNECT_BUTTON_RUN_SCHEDULED);
    Session session = flashSession(0, std::string());
    ConsoleReporter &reporter = *runReporter();
    reporter.stepStarted();
    failureTold = false;
    ConnectOutcome outcome;
    {
        SyncCountdown countdown(connectAttemptSeconds(session), *runConsole());
        outcome = connectBootloader(session);
    }
    if (outcome != ConnectOutcome::Connected && outcome != ConnectOutcome::Disconnected)
        reporter.stepFailed();
    if (outcome == ConnectOutcome::PortGone)
        reportFailure(failureText(reporter.lastFailure()));
    return outcome;
}

int programJob(int memory, const std::string &path, const HexImageSummary &summary)
{
    Session session = flashSession(memory, path);
    session.prepared = summary.prepared;
    // The image bytes that the data records carry, as the log's summary counts them.
    const long long imageBytes =
        static_cast<long long>(summary.dataRecords) * UPLOAD_RECORD_DATA_BYTES;
    runConsole()->setWorkBytes(imageBytes);
    ConsoleReporter &reporter = *runReporter();
    reporter.stepStarted();
    failureTold = false;
    const ProgramOutcome outcome = programBootloader(session);
    const int status = programmingStatus(outcome);
    if (status == EXIT_DONE)
        bytesProgrammed += imageBytes;
    if (status == EXIT_DONE && summary.crcStored) {
        notice(crcStoredText(memory, summary));
    } else
        reporter.stepFailed();
    if (outcome == ProgramOutcome::PortGone)
        reportFailure(failureText(reporter.lastFailure()));
    return status;
}

int startJob(void)
{
    failureTold = false;
    Session session = flashSession(0, std::string());
    if (startApplication(session) == StartOutcome::Started)
        return EXIT_DONE;
    // Ctrl-C closed the port under the start: the interruption says enough.
    if (interrupted)
        return EXIT_INTERRUPTED;
    // The command did not reach the device: it still runs its bootloader.
    reportFailure(failureText(runReporter()->lastFailure()));
    return EXIT_CONNECTION_FAILED;
}

void tellFailure(void)
{
    // Ctrl-C is no failure to explain.
    if (failureTold || interrupted || quitSignals > 0)
        return;
    const Outcome why = runReporter()->lastFailure();
    if (why.done())
        return;
    reportFailure(failureText(why));
}

namespace {

int runJobs(const FlashOptions &options, const HexImageSummary &flash,
            const HexImageSummary &eeprom)
{
    phase = PHASE_CONNECTING;
    if (connectJob() != ConnectOutcome::Connected) {
        phase = PHASE_IDLE;
        return EXIT_CONNECTION_FAILED;
    }
    phase = PHASE_WORKING;
    if (quitSignals > 0) {
        // Stopped too late: the bootloader had answered.
        interrupted = true;
        connectJob();
        return EXIT_INTERRUPTED;
    }

    HexImageSummary flashSent = flash;
    HexImageSummary eepromSent = eeprom;
    const auto started = std::chrono::steady_clock::now();
    const std::string startedUtc = storeTimeNow();
    if (options.serial.wanted) {
        std::string message;
        if (!takeSerial(options, flash, eeprom, &serialTaken, &flashSent, &eepromSent, &message)) {
            connectJob();  // nothing taken, nothing programmed
            phase = PHASE_IDLE;
            // Ctrl-C ended the wait for the number.
            if (quitSignals > 0)
                return EXIT_INTERRUPTED;
            resultReason = message;
            consoleNote(std::string(PROGRAM_NAME) + ": " + message);
            return EXIT_FILE_UNUSABLE;
        }
        serialGiven = true;
        serialCrc = (options.serial.eeprom ? eepromSent : flashSent).crc32;
        notice(options.serialReuseGiven
                   ? "serial " + std::to_string(serialTaken) + " programmed again (--serial-reuse)"
                   : "serial " + std::to_string(serialTaken) + " taken; the next is " +
                         std::to_string(serialTaken + 1));
    }
    const long long bytesBefore = bytesProgrammed;
    int status = programWithRetries(options, flashSent, eepromSent, "the device", options.start);
    phase = PHASE_IDLE;
    if (serialGiven) {
        // The device is done once the store holds it.
        UnitRow unit;
        unit.serial = serialTaken;
        unit.port = "COM" + std::to_string(config.selectedComPort);
        unit.version = runReporter()->version();
        unit.bytes = bytesProgrammed - bytesBefore;
        unit.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        unit.result = status == EXIT_DONE && !interrupted ? "done" : outcomeName(status);
        const Outcome why = runReporter()->lastFailure();
        if (status != EXIT_DONE && !why.done())
            unit.reason = reasonText(why);
        const std::string notRecorded = recordRunAttempt(
            attemptOf(options, unit, flashSent, eepromSent, startedUtc,
                      attemptReasonCode(interrupted ? EXIT_INTERRUPTED : status, why)));
        if (!notRecorded.empty()) {
            resultReason = "the device is not recorded: " + notRecorded;
            consoleNote(std::string(PROGRAM_NAME) + ": " + resultReason);
            if (status == EXIT_DONE)
                status = EXIT_PROGRAMMING_FAILED;
        }
    }
    if (serialGiven && status != EXIT_DONE)
        consoleNote(std::string(PROGRAM_NAME) + ": serial " + std::to_string(serialTaken) +
                    " stays with this device (not given again)");
    return interrupted ? EXIT_INTERRUPTED : status;
}

}  // namespace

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

namespace {

// What to do about a file that could not be used: one that cannot be
// opened, or one whose content cannot be used.
std::string fileRemedy(bool notOpened)
{
    Outcome why;
    why.step = Step::File;
    why.reason = notOpened ? Reason::FileNotOpened : Reason::FileUnusable;
    return remedyText(why);
}

// Everything after the options: settings, files, port, jobs.
int run(const FlashOptions &options)
{
    std::string message;
    setConfigDefaults();
    if (!readSettings(options, &message))
        return usageError(message);
    if (!options.infoFile.empty()) {
        CrcPlacement crc;
        crc.wanted = options.flashCrcGiven;
        crc.address = options.flashCrcAddress;
        crc.overwrite = options.crcOverwrite;
        return printHexInfo(options.infoFile,
                            options.baudGiven ? options.baud : config.selectedBaudrate, &crc);
    }
    // Every file is loaded before the port is opened: a file that cannot be
    // used must not cost a reset of the device and a synchronisation.
    HexImageSummary flash;
    HexImageSummary eeprom;
    bool notOpened = false;
    if (!checkFirmwareFiles(options, &flash, &eeprom, &message, &notOpened)) {
        resultReason = message;
        resultRemedy = fileRemedy(notOpened);
        const bool closed = !message.empty() && message.back() == '.';
        std::fprintf(stderr, "%s: %s%s %s\n", PROGRAM_NAME, message.c_str(), closed ? "" : ".",
                     resultRemedy.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    // A station's slot programs the image its station checked, or none.
    for (const bool isFlash : {true, false}) {
        const long long expected = isFlash ? options.stationFlashCrc : options.stationEepromCrc;
        const HexImageSummary &read = isFlash ? flash : eeprom;
        if (expected < 0 || read.fileCrc32 == static_cast<uint32_t>(expected))
            continue;
        resultReason = "firmware changed";
        std::fprintf(stderr,
                     "%s: firmware changed: %s holds an image with CRC-32 0x%08X, the station "
                     "checked 0x%08X\n",
                     PROGRAM_NAME, (isFlash ? options.flashFile : options.eepromFile).c_str(),
                     read.fileCrc32, static_cast<unsigned>(expected));
        return EXIT_FILE_UNUSABLE;
    }
    // Programmed as they are, but records that disagree, or segments left
    // out, are worth a word.
    for (const std::string &text : firmwareNotices(options.flashFile, flash))
        notice(text);
    for (const std::string &text : firmwareNotices(options.eepromFile, eeprom))
        notice(text);
    if (!options.exportFile.empty() || !options.exportBinFile.empty())
        return exportImage(options, options.flashFile.empty() ? eeprom : flash);
    // A station's slot takes its numbers from the station, never from the file.
    stationWorker = options.stationWorker;
    // Where the serial number goes, and the next number, are checked before
    // the port is opened; a sequence begun on purpose gets its counter file
    // first.
    if (options.serial.wanted &&
        (!checkSerialPlacement(options.serial, options.serial.eeprom ? eeprom : flash, &message) ||
         !startSerialSequence(options, &message))) {
        resultReason = "--serial: " + message;
        std::fprintf(stderr, "%s: --serial: %s\n", PROGRAM_NAME, message.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    // The store a run takes its numbers from, and records its units in.
    const int opened = openRunStore(options, PROGRAM_VERSION, &message);
    if (opened != EXIT_DONE) {
        resultReason = message;
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str());
        return opened;
    }
    if (options.serial.wanted && !serialReady(options, &message)) {
        resultReason = "--serial: " + message;
        std::fprintf(stderr, "%s: --serial: %s\n", PROGRAM_NAME, message.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    // Several ports: a station, each port a slot with a worker of its own.
    if (options.loop && !options.stationWorker && !options.ports.empty()) {
        std::vector<std::string> ports;
        if (!stationPorts(options.ports, ListSerialPorts(), &ports, &message)) {
            // Each port that is refused on a line of its own.
            std::string lines;
            for (const char c : message)
                lines += c == '\n' ? "\n" + std::string(PROGRAM_NAME) + ": " : std::string(1, c);
            return usageError(lines);
        }
        if (ports.size() >= 2) {
            FlashOptions line = options;
            line.portGiven = false;   // each worker finds its own
            line.logCsvFile.clear();  // the station's, with the slot column
            NextUnit next = NextUnit::Answer;
            if (applyOptions(line) != EXIT_DONE || !prepareLoop(line, &next, &message))
                return usageError(message);
            const std::string name = options.jobFile.empty() ? "current settings" : options.jobFile;
            return runStation(options, ports, next, flash, eeprom, name, &resultReason);
        }
    }
    if (applyOptions(options) != EXIT_DONE)
        return EXIT_USAGE;
    if (config.selectedComPort <= 0 && !portAwaited) {
        if (options.nothingGiven) {
            std::fputs(flashShortUsageText(), stderr);
            resultReason = "no port given (--port) and none stored in the settings";
            resultRemedy = std::string("Try '") + PROGRAM_NAME + " --help'.";
            return EXIT_USAGE;
        }
        return usageError("no port given (--port) and none stored in the settings");
    }
    openPort = config.selectedComPort;
    NextUnit next = NextUnit::Answer;
    if (options.loop && !prepareLoop(options, &next, &message))
        return usageError(message);

    setUpConsole();
    if (InstallQuitSignalHandler(options.stationWorker ? onWorkerQuit : onQuitSignal) < 0)
        std::fprintf(stderr, "%s: cannot watch for Ctrl-C; it ends the program at once\n",
                     PROGRAM_NAME);
    // A station's slot ends when its station does, or asks it to.
    if (options.stationWorker)
        startStationInput(onWorkerQuit, onWorkerFinish);

    const int status = options.loop    ? runLoop(options, next, flash, eeprom)
                       : options.watch ? runWatch(options, flash, eeprom)
                                       : runJobs(options, flash, eeprom);
    consoleFlush();
    // The loop and watch modes tell each unit's result on their own lines.
    if (status != EXIT_DONE && !options.loop && !options.watch)
        reportQuietFailure(runReporter()->lastStepFailure());
    if (!options.loop && !options.watch &&
        (status == EXIT_CONNECTION_FAILED || status == EXIT_PROGRAMMING_FAILED))
        tellFailure();
    return status;
}

}  // namespace

namespace {

// --save-job with --serial: a sequence begun with the job (--serial-start),
// or a word that the job takes no number until its counter file exists.
int saveJobCounter(const FlashOptions &options)
{
    if (!options.serial.wanted)
        return EXIT_DONE;
    std::string message;
    if (!startSerialSequence(options, &message)) {
        std::fprintf(stderr, "%s: --serial: %s\n", PROGRAM_NAME, message.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    uint64_t next = 0;
    if (!readSerialCounter(options.serialFile, &next, &message))
        std::fprintf(stderr, "%s: the job takes no serial number yet: %s\n", PROGRAM_NAME,
                     message.c_str());
    return EXIT_DONE;
}

// The last JSON event: how the run ended, why and what to do.
void writeResult(FILE *out, int status, double seconds)
{
    char serial[80] = "";
    if (serialGiven)
        std::snprintf(serial, sizeof serial, ",\"serial\":%llu,\"crc32\":\"0x%08X\"",
                      static_cast<unsigned long long>(serialTaken), serialCrc);
    std::fprintf(out,
                 "{\"event\":\"result\",\"outcome\":\"%s\",\"exit\":%d,\"bytes\":%lld,"
                 "\"seconds\":%.2f,\"reason\":%s,\"remedy\":%s%s}\n",
                 outcomeName(status), status, bytesProgrammed, seconds,
                 korvex::JsonQuoted(resultReason).c_str(), korvex::JsonQuoted(resultRemedy).c_str(),
                 serial);
    std::fflush(out);
}

}  // namespace

int main(int argc, char *argv[])
{
    FlashOptions options;
    std::string message;
    std::vector<std::string> jobNotices;
    if (parseFlashOptions(argc, argv, &options, &message) != 0) {
        const int status = usageError(message);
        // The options were not understood, but a JSON stream on standard
        // output asked for still ends with its result.
        for (int k = 1; k < argc; ++k)
            if (std::strcmp(argv[k], "--progress=json") == 0) {
                writeResult(stdout, status, 0.0);
                break;
            }
        return status;
    }
    if (options.help) {
        std::fputs(flashUsageText(), stdout);
        return EXIT_DONE;
    }
    if (options.version) {
        std::printf("%s %s\n", PROGRAM_NAME, PROGRAM_VERSION);
        return EXIT_DONE;
    }
    if (options.list)
        return listPorts(options.verbose > 0);
    if (options.report.given())
        return writeUnitsReport(options.report, PROGRAM_NAME, PROGRAM_VERSION, options.quiet);
    if (options.initStore || !options.unitsStore.empty() || !options.importCounter.empty())
        return runStoreCommand(options);
    if (!options.jobFile.empty() || !options.saveJobFile.empty()) {
        const bool save = options.jobFile.empty();
        const int loaded =
            save ? saveJob(options, &message) : loadJob(options, &options, &message, &jobNotices);
        if (loaded != EXIT_DONE) {
            if (loaded == EXIT_USAGE)
                usageError(message);
            else
                std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str());
            // A JSON stream on standard output still ends with its result.
            if (options.progressJson && options.progressFd < 0) {
                resultReason = message;
                writeResult(stdout, loaded, 0.0);
            }
        }
        if (loaded == EXIT_DONE && options.describeStationJob)
            return describeStationJob(options, jobNotices);
        if (loaded != EXIT_DONE && options.describeStationJob)
            std::printf("{\"refused\":%s}\n", korvex::JsonQuoted(message).c_str());
        if (loaded == EXIT_DONE && save)
            return saveJobCounter(options);
        if (loaded != EXIT_DONE)
            return loaded;
    }
    setVerbosity(options.quiet                         ? VERBOSITY_QUIET
                 : options.verbose > VERBOSITY_RECORDS ? VERBOSITY_RECORDS
                                                       : options.verbose);
    for (const std::string &text : jobNotices)
        notice(std::string(PROGRAM_NAME) + ": " + text);

    if (options.progressJson) {
        jsonOut = options.progressFd >= 0 ? fdopen(options.progressFd, "w") : stdout;
        if (jsonOut == nullptr)
            return usageError("--progress-fd: " + std::to_string(options.progressFd) + ": " +
                              std::strerror(errno));
    }
    const auto started = std::chrono::steady_clock::now();
    const int status = run(options);
    if (status != EXIT_DONE && resultReason.empty() && runReporter() != nullptr) {
        const Outcome why = runReporter()->lastFailure();
        if (status == EXIT_INTERRUPTED) {
            resultReason = "Interrupted.";
        } else if (!why.done()) {
            resultReason = reasonText(why);
            resultRemedy = remedyText(why);
        }
    }
    // What the run took and never programmed is void from here.
    if (runStore) {
        const StoreStatus ended = runStore->endRun();
        if (!ended.ok())
            std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, ended.message.c_str());
        runStore.reset();
    }
    if (jsonOut != nullptr)
        writeResult(
            jsonOut, status,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return status;
}
