// korvex-flash's repeating modes: the production loop (--loop) and the
// watch mode (--watch).

#include "production.h"

#include "hex_info.h"
#include "jobs.h"
#include "port_match.h"

#include "jobs/connection.h"
#include "state/config.h"
#include "state/controls.h"

#include "console_view.h"
#include "panel_model.h"
#include "ports.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
                         options.portGiven
                             ? options.port.text.c_str()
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
        status = programJob(1, options.flashFile, flash);
    if (status == EXIT_DONE && !interrupted && !options.eepromFile.empty())
        status = programJob(2, options.eepromFile, eeprom);
    if (interrupted)
        status = EXIT_INTERRUPTED;
    if (status == EXIT_DONE)
        status = startJob();
    else if (config.flagConnected != 0)
        connectJob();  // disconnects (unless the device went away and ended it)
    phase = PHASE_WAITING;
    return status;
}

}  // namespace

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
        const bool connected = connectJob() == ConnectOutcome::Connected;
        if (quitSignals > 0 && !connected)
            break;
        if (!connected) {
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

namespace {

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
            if ((!options.flashFile.empty() &&
                 !checkHexFile(options.flashFile, &flash, &message)) ||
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
        const bool connected = connectJob() == ConnectOutcome::Connected;
        if (quitSignals > 0 && !connected)
            break;
        UnitResult run;
        run.number = number;
        run.port = "COM" + std::to_string(config.selectedComPort);
        int status = EXIT_CONNECTION_FAILED;
        if (connected) {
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
