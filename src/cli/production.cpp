// korvex-flash's repeating modes: the production loop (--loop) and the
// watch mode (--watch).

#include "production.h"

#include "console_reporter.h"
#include "hex_info.h"
#include "jobs.h"
#include "station/port_match.h"
#include "station_worker.h"
#include "unit_store_run.h"
#include "verbosity.h"

#include "jobs/serial_number.h"
#include "jobs/unit_log.h"

#include "jobs/connection.h"
#include "jobs/firmware_file.h"
#include "state/config.h"
#include "state/outcome.h"
#include "store/store_retry.h"
#include "store/store_time.h"

#include "appendable_file.h"
#include "console_input.h"
#include "console_output.h"
#include "file_lock.h"
#include "local_time.h"
#include "ports.h"
#include "readable_file.h"
#include "safe_write.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// ---- Production loop ---------------------------------------------------------

namespace {

constexpr double PORT_POLL_S = 0.1;
constexpr double RETRY_PAUSE_S = 0.5;
// After a unit, before the port is opened again: opening flushes the queues,
// and the unit's last command must have been taken by then.
constexpr double AFTER_UNIT_PAUSE_S = 1.0;

// The columns of the log's rows, as prepareLoop found its header.
UnitLogColumns csvColumns = UnitLogColumns::Plain;

using UnitResult = UnitRow;

// What to do about the last unit that failed, for a station's slot, and
// the stable code of its reason, for the station's records.
std::string unitRemedy;
std::string unitReasonCode;

std::string crcText(uint32_t crc)
{
    return crc32Text(crc);
}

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

// The port as the user named it.
std::string portName(const FlashOptions &options)
{
    if (options.portGiven && options.port.kind != PORT_BY_NUMBER)
        return options.port.text;
    return "COM" + std::to_string(config.selectedComPort);
}

// Waits until the port is there (a unit's own USB port comes with the unit).
// A name that is not yet a listed port is looked up again each time. false
// when Ctrl-C came first.
bool waitForPort(const FlashOptions &options)
{
    bool told = false;
    while (quitSignals == 0 && !stationEnding) {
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
            std::fprintf(stderr, "waiting for port %s\n", portName(options).c_str());
            told = true;
        }
        pause(PORT_POLL_S);
    }
    return false;
}

// Whether the port that --port names (or the stored one) is listed now.
bool portListed(const FlashOptions &options)
{
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    if (options.portGiven && options.port.kind != PORT_BY_NUMBER) {
        std::string problem;
        return matchingPorts(options.port, ports, &problem).size() == 1;
    }
    for (const SerialPortInfo &port : ports)
        if (port.number == config.selectedComPort)
            return true;
    return false;
}

// "unit 3: COM5, bootloader 1.1, 4096 bytes, 3.10 s, done" on stderr, the
// same as a JSON event, and a row in the CSV file. false when the row could
// not be written: said on stderr and in the event ("csv_error").
bool reportUnit(const char *noun, const UnitResult &unit, const std::string &csvPath,
                int attempts = 1)
{
    const std::string csvError =
        csvPath.empty() ? std::string()
                        : appendUnitRow(csvPath, unit, csvColumns, [] { return quitSignals > 0; });
    consoleFlush();
    const std::string serial =
        unit.hasSerial ? "serial " + std::to_string(unit.serial) + ", " : std::string();
    std::fprintf(stderr, "%s %d: %s, bootloader %s, %lld bytes, %.2f s, %s%s\n", noun, unit.number,
                 unit.port.c_str(), unit.version.c_str(), unit.bytes, unit.seconds, serial.c_str(),
                 unit.result.c_str());
    if (unit.hasSerial && unit.result != "done")
        std::fprintf(stderr, "%s %d failed: serial %llu stays with it (not given again)\n", noun,
                     unit.number, static_cast<unsigned long long>(unit.serial));
    if (!csvError.empty())
        std::fprintf(stderr, "%s: %s %d is not in the log: %s\n", PROGRAM_NAME, noun, unit.number,
                     csvError.c_str());
    std::fflush(stderr);
    if (jsonOut != nullptr) {
        std::string errorField =
            csvError.empty() ? std::string() : ",\"csv_error\":" + korvex::JsonQuoted(csvError);
        if (unit.hasSerial)
            errorField = ",\"serial\":" + std::to_string(unit.serial) + ",\"crc32\":\"" +
                         crcText(unit.crc32) + "\"" + errorField;
        else if (stationWorker)
            errorField = ",\"crc32\":\"" + crcText(unit.crc32) + "\"" + errorField;
        // The station keeps why a slot's unit failed, and what to do.
        if (stationWorker && unit.result != "done")
            errorField += ",\"reason\":" + korvex::JsonQuoted(unit.reason) +
                          ",\"remedy\":" + korvex::JsonQuoted(unitRemedy) +
                          ",\"reason_code\":" + korvex::JsonQuoted(unitReasonCode);
        std::fprintf(jsonOut,
                     "{\"event\":\"%s\",\"%s\":%d,\"port\":%s,\"bootloader\":%s,\"bytes\":%lld,"
                     "\"seconds\":%.2f,\"attempts\":%d,\"result\":%s%s}\n",
                     noun, noun, unit.number, korvex::JsonQuoted(unit.port).c_str(),
                     korvex::JsonQuoted(unit.version).c_str(), unit.bytes, unit.seconds, attempts,
                     korvex::JsonQuoted(unit.result).c_str(), errorField.c_str());
        std::fflush(jsonOut);
    }
    return csvError.empty();
}

// After a unit: waits for the sign that the next one is there. false when
// Ctrl-C came first, or when no sign can come any more (the input ended).
bool waitForNextUnit(const FlashOptions &options, NextUnit next, const UnitResult &unit)
{
    const char *ended = unit.result == "done" ? "done" : "failed";
    const std::string port = portName(options);
    consoleFlush();
    if (next == NextUnit::Enter && stationWorker) {
        // The station's operator says it, for this slot.
        tellStation("{\"event\":\"waiting_operator\",\"unit\":" + std::to_string(unit.number) +
                    "}");
        while (quitSignals == 0) {
            const int line = waitForStationNext(PORT_POLL_S);
            if (line > 0)
                return quitSignals == 0;
            if (line < 0)
                return false;
        }
        return false;
    }
    if (next == NextUnit::Enter) {
        // A key pressed while the unit was programmed is no sign of the next one.
        korvex::DiscardTypedInput();
        std::fprintf(stderr, "unit %d %s: put the next unit in and press Enter\n", unit.number,
                     ended);
        std::fflush(stderr);
        while (quitSignals == 0) {
            const int line = korvex::WaitForInputLine(PORT_POLL_S);
            if (line > 0)
                return quitSignals == 0;
            if (line < 0) {
                std::fprintf(stderr, "%s: standard input ended: no next unit can be announced\n",
                             PROGRAM_NAME);
                return false;
            }
        }
        return false;
    }
    if (next == NextUnit::Port) {
        std::fprintf(stderr,
                     "unit %d %s: waiting for port %s to go away and come back with the next "
                     "unit\n",
                     unit.number, ended, port.c_str());
        std::fflush(stderr);
        bool gone = false;
        while (quitSignals == 0 && !stationEnding) {
            const bool listed = portListed(options);
            if (gone && listed)
                return true;
            if (!gone && !listed) {
                gone = true;
                std::fprintf(stderr, "port %s is gone: waiting for the next unit\n", port.c_str());
                std::fflush(stderr);
            }
            pause(PORT_POLL_S);
        }
        return false;
    }
    return true;  // the next bootloader that answers
}

// The unit the loop is at, for the station's phase events.
int unitNumber = -1;

// The rest of a unit once its bootloader answered: the files, then the
// application started when `start` (or, after a failure, the connection
// closed).
int programOnce(const FlashOptions &options, const HexImageSummary &flash,
                const HexImageSummary &eeprom, bool start)
{
    phase = PHASE_WORKING;
    int status = quitSignals > 0 ? EXIT_INTERRUPTED : EXIT_DONE;
    if (status == EXIT_DONE && !options.flashFile.empty()) {
        tellStationPhase("programming flash", unitNumber);
        status = programJob(1, options.flashFile, flash);
    }
    if (status == EXIT_DONE && !interrupted && !options.eepromFile.empty()) {
        tellStationPhase("programming EEPROM", unitNumber);
        status = programJob(2, options.eepromFile, eeprom);
    }
    if (interrupted)
        status = EXIT_INTERRUPTED;
    if (status == EXIT_DONE && start) {
        tellStationPhase("starting", unitNumber);
        status = startJob();
    } else if (flashLink.connected != 0)
        connectJob();  // disconnects (unless the device went away and ended it)
    return status;
}

// The images a unit is sent: those with its serial number, when it has one.
int programAndStart(const FlashOptions &options, const HexImageSummary &flash,
                    const HexImageSummary &eeprom, int number, int *attempts)
{
    const int status = programWithRetries(options, flash, eeprom, "unit " + std::to_string(number),
                                          true, attempts);
    phase = PHASE_WAITING;
    return status;
}

// What the CSV log and the JSON event say of the image a unit was sent.
void noteImage(const FlashOptions &options, const HexImageSummary &flash,
               const HexImageSummary &eeprom, UnitResult *unit)
{
    const bool eepromCarries =
        options.serial.wanted ? options.serial.eeprom : options.flashFile.empty();
    unit->crc32 = (eepromCarries ? eeprom : flash).crc32;
}

}  // namespace

namespace {

LockWait serialLockWait(const FlashOptions &options)
{
    LockWait wait;
    // Ctrl-C ends the wait: the unit is left as it came.
    wait.stop = [] { return quitSignals > 0; };
    const std::string lock = serialLockPath(options.serialFile);
    wait.waiting = [lock] {
        consoleFlush();
        std::fprintf(stderr, "waiting for the serial-number lock %s\n", lock.c_str());
        std::fflush(stderr);
    };
    return wait;
}

}  // namespace

bool startSerialSequence(const FlashOptions &options, std::string *message)
{
    if (!options.serial.wanted || !options.serialStartGiven || options.stationWorker)
        return true;
    bool created = false;
    uint64_t next = 0;
    if (!startSerialCounter(options.serialFile, options.serialStart, serialLockWait(options),
                            &created, &next, message))
        return false;
    consoleFlush();
    if (created)
        std::fprintf(stderr, "serial numbers start at %llu in the new counter file %s\n",
                     static_cast<unsigned long long>(next), options.serialFile.c_str());
    else
        notice(std::string(PROGRAM_NAME) + ": --serial-start " +
               std::to_string(options.serialStart) + " is not used: " + options.serialFile +
               " goes on with " + std::to_string(next));
    std::fflush(stderr);
    return true;
}

AttemptRecord attemptOf(const FlashOptions &options, const UnitRow &unit,
                        const HexImageSummary &flashSent, const HexImageSummary &eepromSent,
                        const std::string &startedUtc, const std::string &reasonCodeText)
{
    AttemptRecord attempt;
    attempt.serial = unit.serial;
    attempt.slot = unit.slot;
    attempt.port = unit.port;
    attempt.bootloaderVersion = unit.version;
    if (!options.flashFile.empty())
        attempt.flashCrc32 = crc32Text(flashSent.crc32);
    if (!options.eepromFile.empty())
        attempt.eepromCrc32 = crc32Text(eepromSent.crc32);
    attempt.startedUtc = startedUtc;
    attempt.endedUtc = storeTimeNow();
    attempt.bytes = unit.bytes;
    attempt.seconds = unit.seconds;
    attempt.done = unit.result == "done";
    attempt.reasonCode = reasonCodeText;
    attempt.reasonText = unit.reason;
    return attempt;
}

bool serialReady(const FlashOptions &options, std::string *message)
{
    // A station's slot asks the station, which owns the counter file.
    if (!options.serial.wanted || stationWorker || options.serialReuseGiven || !runStore)
        return true;
    uint64_t next = 0;
    const StoreStatus status = runStore->peekNumber(options.serial.format, &next);
    *message = status.message;
    return status.ok();
}

bool takeSerial(const FlashOptions &options, const HexImageSummary &flash,
                const HexImageSummary &eeprom, uint64_t *number, HexImageSummary *flashSent,
                HexImageSummary *eepromSent, std::string *message)
{
    *flashSent = flash;
    *eepromSent = eeprom;
    uint64_t next = 0;
    if (stationWorker) {
        if (!askStationForSerial(unitNumber, &next, message))
            return false;
    } else if (options.serialReuseGiven) {
        next = options.serialReuse;  // a unit programmed again keeps its number
    } else {
        // A line's database that is away is waited for, until Ctrl-C.
        StoreRetry retry;
        retry.stopped = [] { return interrupted || quitSignals > 0; };
        retry.waiting = [](const std::string &words) {
            std::fprintf(stderr, "%s: %s (trying again)\n", PROGRAM_NAME, words.c_str());
        };
        StoreStatus status = StoreStatus{StoreError::Failed, "no store is open"};
        if (runStore) {
            runStore->setWait(serialLockWait(options));
            status = takeNumberWaiting(*runStore, options.serial.format, &next, retry);
        }
        if (!status.ok()) {
            *message = status.message;
            return false;
        }
    }
    HexImageSummary patched;
    const HexImageSummary &base = options.serial.eeprom ? eeprom : flash;
    if (!patchSerial(base, options.serial, next, &patched, message)) {
        *message = "serial number " + *message;
        return false;
    }
    (options.serial.eeprom ? *eepromSent : *flashSent) = std::move(patched);
    *number = next;
    return true;
}

int programWithRetries(const FlashOptions &options, const HexImageSummary &flash,
                       const HexImageSummary &eeprom, const std::string &what, bool start,
                       int *attempts)
{
    int status = programOnce(options, flash, eeprom, start);
    int made = 1;
    for (int retry = 1; retry <= options.retries && status == EXIT_PROGRAMMING_FAILED; ++retry) {
        if (interrupted || quitSignals > 0)
            break;
        tellFailure();
        consoleFlush();
        std::fprintf(stderr, "%s: programming again (retry %d of %d)\n", what.c_str(), retry,
                     options.retries);
        std::fflush(stderr);
        phase = PHASE_WAITING;
        if (!pause(RETRY_PAUSE_S))
            break;
        phase = PHASE_CONNECTING;
        if (connectJob() != ConnectOutcome::Connected)
            continue;  // still failed; the next retry connects again
        status = programOnce(options, flash, eeprom, start);
        ++made;
    }
    if (attempts)
        *attempts = made;
    return status;
}

bool prepareLoop(const FlashOptions &options, NextUnit *next, std::string *message)
{
    const bool preString = config.flagSendPreString == 1 && config.preString[0] != '\0';
    const std::string whose = options.preStringGiven
                                  ? std::string("a pre-string")
                                  : std::string("the settings file's pre-string (--no-prestring "
                                                "switches it off)");
    *next = options.next;
    if (*next == NextUnit::Answer && preString) {
        *message = "--next answer cannot go with " + whose +
                   ": the pre-string brings the unit just programmed back into its bootloader; "
                   "use --next port or --next enter";
        return false;
    }
    if (*next == NextUnit::Unset) {
        if (!preString) {
            *next = NextUnit::Answer;
        } else if (korvex::InputIsTerminal()) {
            *next = NextUnit::Enter;
        } else {
            *message = "with " + whose +
                       ", --loop needs --next port (the port goes away and comes back with each "
                       "unit) or --next enter (a line on standard input for each unit): the "
                       "pre-string would bring the unit just programmed back into its bootloader";
            return false;
        }
    }
    if (!options.logCsvFile.empty())
        return prepareUnitLog(options.logCsvFile,
                              options.serial.wanted ? UnitLogColumns::Serial
                                                    : UnitLogColumns::Plain,
                              &csvColumns, message);
    return true;
}

int runLoop(const FlashOptions &options, NextUnit next, const HexImageSummary &flash,
            const HexImageSummary &eeprom)
{
    int done = 0;
    int failed = 0;
    int notLogged = 0;
    int ended = EXIT_DONE;  // the loop's own end, when not Ctrl-C
    for (int number = 1;;) {
        phase = PHASE_WAITING;
        // Attempts that repeat until a bootloader answers stay "connecting".
        if (unitNumber != number)
            tellStationPhase("waiting", number);
        unitNumber = number;
        if (stationEnding)
            break;
        std::string message;
        if (!serialReady(options, &message)) {
            consoleFlush();
            std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str());
            ended = EXIT_FILE_UNUSABLE;
            break;
        }
        if (!waitForPort(options))
            break;
        const auto started = std::chrono::steady_clock::now();
        const std::string startedUtc = storeTimeNow();
        phase = PHASE_CONNECTING;
        // The station's end may have come as the phase changed.
        if (stationEnding)
            break;
        tellStationPhase("connecting", number);
        const bool connected = connectJob() == ConnectOutcome::Connected;
        if ((quitSignals > 0 || stationEnding) && !connected)
            break;
        if (!connected) {
            // No unit there yet, or not in its bootloader: try again.
            phase = PHASE_WAITING;
            if (!pause(RETRY_PAUSE_S))
                break;
            continue;
        }
        UnitResult unit;
        HexImageSummary flashSent = flash;
        HexImageSummary eepromSent = eeprom;
        if (options.serial.wanted &&
            !takeSerial(options, flash, eeprom, &unit.serial, &flashSent, &eepromSent, &message)) {
            // Nothing taken, nothing programmed: the unit is left as it came.
            connectJob();
            if (quitSignals > 0)
                break;  // Ctrl-C ended the wait for the number
            consoleFlush();
            std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str());
            ended = EXIT_FILE_UNUSABLE;
            break;
        }
        unit.hasSerial = options.serial.wanted;
        unit.number = number++;
        unit.port = "COM" + std::to_string(config.selectedComPort);
        unit.version = runReporter()->version();
        noteImage(options, flashSent, eepromSent, &unit);
        const long long bytesBefore = bytesProgrammed;
        int attempts = 1;
        int status = programAndStart(options, flashSent, eepromSent, unit.number, &attempts);
        unit.bytes = bytesProgrammed - bytesBefore;
        unit.seconds = secondsSince(started);
        unit.result = status == EXIT_DONE ? "done" : outcomeName(status);
        unitRemedy.clear();
        unitReasonCode = attemptReasonCode(status, runReporter()->lastFailure());
        if (status != EXIT_DONE && !runReporter()->lastFailure().done()) {
            unit.reason = reasonText(runReporter()->lastFailure());
            unitRemedy = remedyText(runReporter()->lastFailure());
        }
        // Done only once the store holds it.
        if (unit.hasSerial && !stationWorker) {
            const std::string notRecorded = recordRunAttempt(
                attemptOf(options, unit, flashSent, eepromSent, startedUtc, unitReasonCode));
            if (!notRecorded.empty()) {
                status = EXIT_PROGRAMMING_FAILED;
                unit.result = "failed";
                unit.reason = "not recorded: " + notRecorded;
            }
        }
        if (!reportUnit("unit", unit, options.logCsvFile, attempts))
            ++notLogged;
        tellStationPhase("waiting", unit.number);
        if (status != EXIT_DONE)
            tellFailure();
        ++(status == EXIT_DONE ? done : failed);
        if (status == EXIT_INTERRUPTED || stationEnding || !waitForNextUnit(options, next, unit) ||
            stationEnding || !pause(AFTER_UNIT_PAUSE_S))
            break;
    }
    phase = PHASE_IDLE;
    tellStationPhase("ended", unitNumber);
    consoleFlush();
    std::fprintf(stderr, "units: %d done, %d failed", done, failed);
    if (notLogged > 0)
        std::fprintf(stderr, ", %d not logged", notLogged);
    std::fputc('\n', stderr);
    if (interrupted)
        return EXIT_INTERRUPTED;
    if (ended != EXIT_DONE)
        return ended;
    return failed == 0 && notLogged == 0 ? EXIT_DONE : EXIT_PROGRAMMING_FAILED;
}

// ---- Watch mode ----------------------------------------------------------------

namespace {

// How long a changed file must stay the same before it counts as written.
constexpr double FILE_STABLE_S = 0.5;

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

FileStamp stampOf(const std::string &argument)
{
    FileStamp stamp;
    FirmwareArgument file;
    std::string why;
    if (!parseFirmwareArgument(argument, &file, &why))
        return stamp;
    const std::string &path = file.path;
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

// Whether the file is written completely (a file that a build is still
// writing is not): for Intel HEX its end record last, else it reads whole.
bool writtenCompletely(const std::string &argument)
{
    FirmwareArgument file;
    std::string why;
    if (!parseFirmwareArgument(argument, &file, &why))
        return false;
    return firmwareFileComplete(file.path, file.hasAddress ? &file.address : nullptr);
}

// What keeps a watched file from being programmed, told once each time it
// comes about.
enum class FileTrouble {
    None,
    Deleted,
    Incomplete,  // no end record: cut short, or still being written
};

// What keeps a settled file from being used now, said on stderr unless `told`
// (what was said last) says it already.
FileTrouble tellTrouble(const std::string &path, const FileStamp &now, const FileStamp &before,
                        FileTrouble told)
{
    const FileTrouble trouble = !now.present               ? FileTrouble::Deleted
                                : !writtenCompletely(path) ? FileTrouble::Incomplete
                                                           : FileTrouble::None;
    if (trouble == told || trouble == FileTrouble::None)
        return trouble;
    consoleFlush();
    if (trouble == FileTrouble::Deleted)
        std::fprintf(stderr, "%s was deleted: waiting for it to be written again\n", path.c_str());
    else if (before.present && now.size < before.size)
        std::fprintf(stderr,
                     "%s was truncated (%lld bytes, no end record): waiting for it to be "
                     "written completely\n",
                     path.c_str(), now.size);
    else
        std::fprintf(stderr,
                     "%s is incomplete (no end record): waiting for it to be written "
                     "completely\n",
                     path.c_str());
    std::fflush(stderr);
    return trouble;
}

// Waits until the files differ from *stamps and then stay as they are for
// FILE_STABLE_S, each with its end record; *stamps then holds the new ones.
// A file that settles deleted or without its end record is told once, with
// *told keeping what was told between calls. false when Ctrl-C came first.
bool waitForNewFiles(const std::vector<std::string> &paths, std::vector<FileStamp> *stamps,
                     std::vector<FileTrouble> *told)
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
        if (secondsSince(settledSince) < FILE_STABLE_S)
            continue;
        if (seen == *stamps) {
            // As programmed last time (back after a trouble, say).
            told->assign(paths.size(), FileTrouble::None);
            continue;
        }
        bool complete = true;
        for (size_t k = 0; k < paths.size(); ++k) {
            (*told)[k] = tellTrouble(paths[k], seen[k], (*stamps)[k], (*told)[k]);
            complete = complete && (*told)[k] == FileTrouble::None;
        }
        if (complete) {
            *stamps = seen;
            return true;
        }
    }
    return false;
}

}  // namespace

int runWatch(const FlashOptions &options, HexImageSummary flash, HexImageSummary eeprom)
{
    std::vector<std::string> paths;
    for (const std::string &path : {options.flashFile, options.eepromFile})
        if (!path.empty())
            paths.push_back(path);
    std::vector<FileStamp> stamps;
    for (const std::string &path : paths)
        stamps.push_back(stampOf(path));
    std::vector<FileTrouble> told(paths.size(), FileTrouble::None);
    int done = 0;
    int failed = 0;
    for (int number = 1;; ++number) {
        if (number > 1) {
            phase = PHASE_WAITING;
            consoleFlush();
            std::fprintf(stderr, "watching %s for changes\n", paths[0].c_str());
            if (!waitForNewFiles(paths, &stamps, &told))
                break;
            std::string message;
            if (!checkFirmwareFiles(options, &flash, &eeprom, &message)) {
                std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str());
                ++failed;
                continue;
            }
        }
        const auto started = std::chrono::steady_clock::now();
        phase = PHASE_CONNECTING;
        const bool connected = connectJob() == ConnectOutcome::Connected;
        if (quitSignals > 0 && !connected)
            break;
        UnitResult run;
        run.number = number;
        run.port = "COM" + std::to_string(config.selectedComPort);
        int status = EXIT_CONNECTION_FAILED;
        if (connected) {
            run.version = runReporter()->version();
            const long long bytesBefore = bytesProgrammed;
            status = programOnce(options, flash, eeprom, true);
            phase = PHASE_WAITING;
            run.bytes = bytesProgrammed - bytesBefore;
        }
        phase = PHASE_WAITING;
        run.seconds = secondsSince(started);
        run.result = status == EXIT_DONE ? "done" : outcomeName(status);
        reportUnit("run", run, std::string());
        if (status != EXIT_DONE)
            tellFailure();
        ++(status == EXIT_DONE ? done : failed);
        if (status == EXIT_INTERRUPTED || !pause(AFTER_UNIT_PAUSE_S))
            break;
    }
    phase = PHASE_IDLE;
    consoleFlush();
    std::fprintf(stderr, "runs: %d done, %d failed\n", done, failed);
    return interrupted ? EXIT_INTERRUPTED : EXIT_DONE;
}
