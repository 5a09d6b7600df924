// The station's console: a line per slot redrawn in place on a terminal,
// else a line per unit; the summary per slot and in total at the end.

#include "station_run.h"
#include "unit_store_run.h"

#include "hex_info.h"
#include "jobs.h"
#include "station/port_match.h"

#include "station/station.h"

#include "console_input.h"
#include "console_output.h"
#include "console_progress.h"
#include "signals.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Drives several programming slots from one console, and can print the job for such a run as JSON
// without starting it. runStation turns the options into a StationJob, starts the Station, then
// loops: it waits a tenth of a second, passes on Ctrl-C and Enter, and draws the slots, until the
// station has finished and the summary decides the exit status. The signal handler shares only an
// atomic flag with that loop, so the station itself is stopped from the loop and not from the
// handler. Both entry points build the workers' command line through workerArguments.
constexpr double DRAW_STEP_S = 0.1;

std::atomic<bool> stationQuit{false};

void onStationQuit(void)
{
    stationQuit = true;
}

// The options every worker runs with: those of this run but the ports, the
// log and the output (the station keeps those), the sign of the next unit as
// chosen here.
std::vector<std::string> workerArguments(const FlashOptions &options, NextUnit next)
{
    // "next" is dropped here because the sign chosen for this run is appended at the end, so a
    // worker gets exactly one --next from this function.
    static const char *const STATION_OWN[] = {"port",  "log-csv", "progress", "progress-fd",
                                              "quiet", "verbose", "loop",     "next",
                                              "store", "product", "station",  "operator"};
    // These go out as a bare --name; everything else becomes --name=value, so an option "serial"
    // with value V is passed as --serial=V. A new option without a value has to be added here, or
    // it would reach the workers with an equals sign.
    static const char *const SWITCHES[] = {
        "rs485",         "no-rs485",         "rs485-rts", "no-prestring", "crc32-overwrite",
        "serial-eeprom", "serial-overwrite", "start",     "no-settings",
    };
    std::vector<std::string> arguments;
    for (const auto &[name, value] : options.given) {
        bool own = false;
        for (const char *station : STATION_OWN)
            own = own || name == station;
        if (own)
            continue;
        bool isSwitch = false;
        for (const char *flag : SWITCHES)
            isSwitch = isSwitch || name == flag;
        arguments.push_back("--" + name + (isSwitch ? std::string() : "=" + value));
    }
    // NextUnit::Unset would also come out as --next=answer, so the sign must be chosen before this
    // is called.
    arguments.push_back(next == NextUnit::Port    ? "--next=port"
                        : next == NextUnit::Enter ? "--next=enter"
                                                  : "--next=answer");
    return arguments;
}

// Gives the text of --serial as it was typed, not the parsed options.serial; the first entry
// counts, and the result is empty when the option was not given.
std::string serialPlacementText(const FlashOptions &options)
{
    for (const auto &[name, value] : options.given)
        if (name == "serial")
            return value;
    return std::string();
}

// "COM7   unit 3  programming flash  42%  0:07 left  last: done"
std::string slotLine(const korvex::SlotStatus &slot)
{
    std::string line = slot.port + "  unit " + std::to_string(slot.unit) + "  " + slot.phase;
    // A slot whose phase is "ended" reads "ended: REASON"; in another phase the slot has gone on
    // since its worker ended, so the reason follows in brackets.
    if (!slot.endReason.empty())
        line += slot.phase == "ended" ? ": " + slot.endReason
                                      : " (its worker ended: " + slot.endReason + ")";
    if (slot.waitingForOperator)
        line += " (press Enter for the next unit)";
    // A negative percent or secondsLeft means there is no value to show, while 0 is shown. The
    // cast cuts fractions off, so 99.9 reads 99% and 100% appears only when it is reached.
    if (slot.percent >= 0)
        line += "  " + std::to_string(static_cast<int>(slot.percent)) + "%";
    if (slot.secondsLeft >= 0)
        line += "  " + korvex::ClockText(slot.secondsLeft) + " left";
    if (slot.hasSerial)
        line += "  serial " + std::to_string(slot.serial);
    if (slot.last != korvex::SlotStatus::Result::None)
        line += std::string("  last: ") +
                (slot.last == korvex::SlotStatus::Result::Pass ? "done" : "FAILED");
    if (slot.last == korvex::SlotStatus::Result::Fail && !slot.reason.empty())
        line += " (" + slot.reason + ")";
    return line;
}

}  // namespace

int runStation(const FlashOptions &options, const std::vector<std::string> &ports, NextUnit next,
               const HexImageSummary &flash, const HexImageSummary &eeprom,
               const std::string &jobName, std::string *reason)
{
    korvex::StationJob job;
    job.name = jobName;
    job.ports = ports;
    job.runArguments = workerArguments(options, next);
    // An empty path leaves that memory out of the job. Both checksums from the check go along with
    // each path, so they must belong to the same file as the path.
    if (!options.flashFile.empty())
        job.files.push_back({options.flashFile, "flash", flash.crc32, flash.fileCrc32});
    if (!options.eepromFile.empty())
        job.files.push_back({options.eepromFile, "eeprom", eeprom.crc32, eeprom.fileCrc32});
    job.serial = options.serial.wanted;
    job.serialFile = options.serialFile;
    job.serialPlacement = serialPlacementText(options);
    job.csvFile = options.logCsvFile;
    job.nextEnter = next == NextUnit::Enter;
    job.store = options.store;
    job.product = options.product;
    job.stationName = options.stationName;
    job.operatorName = options.operatorName;
    job.openedStore = runStore;  // its run begun before the ports were looked at

    korvex::Station station(job);
    // The sink is set before start(), so events from the start onwards reach it. Each line is
    // flushed at once, since a reader on the other end of a pipe would otherwise wait for a full
    // buffer.
    if (jsonOut != nullptr) {
        FILE *out = jsonOut;
        station.setEventSink([out](const std::string &line) {
            std::fprintf(out, "%s\n", line.c_str());
            std::fflush(out);
        });
    }
    std::string message;
    // Installed before the start: a Ctrl-C while the slots are starting only sets the flag, and
    // the first pass of the loop below acts on it. Without a handler the run still goes on.
    if (InstallQuitSignalHandler(onStationQuit) < 0)
        std::fprintf(stderr, "%s: cannot watch for Ctrl-C; it ends the program at once\n",
                     PROGRAM_NAME);
    // The refusal text tells two kinds of failed start apart: with one the exit status is
    // EXIT_FILE_UNUSABLE, without one EXIT_USAGE.
    if (!station.start(nullptr, &message)) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str());
        *reason = message;
        // A firmware file that cannot be copied as it was checked.
        return station.refusal().empty() ? EXIT_USAGE : EXIT_FILE_UNUSABLE;
    }
    const bool terminal = korvex::StreamIsTerminal(stderr);
    std::fprintf(stderr, "station: %zu slots (%s)\n", ports.size(), jobName.c_str());
    // What has been printed so far per slot, used only when stderr is no terminal. These are
    // indexed by position in station.slots(), which therefore has to keep one order and hold no
    // more entries than ports.
    std::vector<int> told(ports.size(), 0);
    std::vector<std::string> toldWait(ports.size());  // a lock wait, said once
    std::vector<int> endsTold(ports.size(), 0);
    size_t drawn = 0;
    bool stopped = false;
    auto draw = [&]() {
        const std::vector<korvex::SlotStatus> slots = station.slots();
        if (terminal) {
            const int columns = korvex::ConsoleColumns(stderr);
            // Moves the cursor back to the first slot's line: after three slots it stands below
            // the third line, and three up is the first again. The first pass has nothing to go
            // back over, and terminals take a count of 0 as 1.
            if (drawn > 0)
                std::fprintf(stderr, "\033[%zuA", drawn);
            // Each slot must fill exactly one row. A line that wrapped would take two, and the
            // next move upwards would stop short and leave old rows behind.
            for (const korvex::SlotStatus &slot : slots)
                std::fprintf(stderr, "\r\033[K%s\n",
                             korvex::FitToColumns(slotLine(slot), columns).c_str());
            drawn = slots.size();
        } else {
            for (size_t k = 0; k < slots.size(); ++k) {
                const korvex::SlotStatus &slot = slots[k];
                // A wait that is no phase of the worker's: another program
                // holds the counter file's lock, or a line's database is away.
                const bool lockWait =
                    slot.phase.rfind("waiting for the serial-number lock", 0) == 0 ||
                    slot.phase.rfind("store unreachable: ", 0) == 0;
                if (lockWait && slot.phase != toldWait[k])
                    std::fprintf(stderr, "%s: %s\n", slot.port.c_str(), slot.phase.c_str());
                // Forgotten as soon as the wait is over, so that a later wait with the same text
                // is told again.
                toldWait[k] = lockWait ? slot.phase : std::string();
                // workerEnds is a running count, so a change is noticed even when the slot already
                // has a new worker and its phase no longer shows the end.
                if (slot.workerEnds != endsTold[k]) {
                    endsTold[k] = slot.workerEnds;
                    std::fprintf(stderr, "%s: the slot's worker ended: %s; %s\n", slot.port.c_str(),
                                 slot.endReason.c_str(),
                                 slot.gaveUp ? "the slot gives up after so many ends in a row"
                                             : "it is started again");
                }
                // The sum grows whether a unit passed or failed: 2 done and 1 failed make 3, and
                // nothing is printed until it is no longer 3. The continue skips the rest of the
                // pass, so a check that must run every time belongs above it.
                if (slot.done + slot.failed == told[k])
                    continue;
                told[k] = slot.done + slot.failed;
                std::fprintf(stderr, "%s: %s\n", slot.port.c_str(), slot.lastLine.c_str());
                if (slot.last == korvex::SlotStatus::Result::Fail && !slot.reason.empty() &&
                    !slot.interrupted)
                    std::fprintf(stderr, "%s: unit %d failed: %s\n", slot.port.c_str(), slot.unit,
                                 slot.reason.c_str());
            }
        }
        std::fflush(stderr);
    };
    // The wait is both the loop's pause, 0.1 s given as 100 ms, and its test for the end; Ctrl-C
    // and Enter are therefore noticed within about one such step.
    while (!station.waitFinished(static_cast<int>(DRAW_STEP_S * 1000))) {
        // stationQuit stays set, so `stopped` keeps stop() to a single call. The loop goes on
        // afterwards and still draws until the slots have wound up; Enter is no longer read then.
        if (stationQuit && !stopped) {
            station.stop();
            stopped = true;
        }
        // Enter announces the next unit to every slot that waits for one.
        if (job.nextEnter && !stopped && korvex::WaitForInputLine(0.0) > 0)
            for (const korvex::SlotStatus &slot : station.slots())
                if (slot.waitingForOperator)
                    station.nextUnit(slot.slot);
        draw();
    }
    // Once more after the loop, for whatever changed between the last drawing and the end of the
    // wait.
    draw();
    const korvex::StationTotals totals = station.totals();
    bool slotInterrupted = false;
    for (const korvex::SlotStatus &slot : station.slots()) {
        std::fprintf(stderr, "%s: units: %d done, %d failed%s\n", slot.port.c_str(), slot.done,
                     slot.failed, slot.interrupted ? ", interrupted" : "");
        if (slot.gaveUp)
            std::fprintf(stderr, "%s: ended: %s\n", slot.port.c_str(), slot.endReason.c_str());
        slotInterrupted = slotInterrupted || slot.interrupted;
    }
    std::fprintf(stderr, "units: %d done, %d failed", totals.done, totals.failed);
    if (totals.notLogged > 0)
        std::fprintf(stderr, ", %d not logged", totals.notLogged);
    std::fputc('\n', stderr);
    const std::string refusal = station.refusal();
    if (!refusal.empty())
        std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, refusal.c_str());
    std::fflush(stderr);
    // The order decides the status: one interrupted slot outweighs a refusal, and a refusal
    // outweighs the station's own status. *reason is written only in the first two cases.
    if (slotInterrupted) {
        *reason = "Interrupted.";
        return EXIT_INTERRUPTED;
    }
    if (!refusal.empty()) {
        *reason = refusal;
        return EXIT_FILE_UNUSABLE;
    }
    return station.exitStatus();
}

// Makes the same checks of files and ports that can refuse a job, but starts no station. A refusal
// is printed as JSON on standard output too, so the reader gets one object either way.
int describeStationJob(const FlashOptions &options, const std::vector<std::string> &notices)
{
    using korvex::JsonQuoted;
    HexImageSummary flash;
    HexImageSummary eeprom;
    std::string message;
    std::vector<std::string> ports;
    bool notOpened = false;
    // The ports are listed only once the files have passed, so the message is that of the first
    // check that failed.
    if (!checkFirmwareFiles(options, &flash, &eeprom, &message, &notOpened) ||
        !stationPorts(options.ports, ListSerialPorts(), &ports, &message)) {
        std::printf("{\"refused\":%s}\n", JsonQuoted(message).c_str());
        return EXIT_FILE_UNUSABLE;
    }
    // Without a sign of its own the window's operator announces each unit
    // when a pre-string would bring the last one back.
    NextUnit next = options.next;
    // The result goes into both runArguments and nextEnter below, which have to agree: the workers
    // wait for the sign that the station is to give.
    if (next == NextUnit::Unset)
        next = options.preStringGiven ? NextUnit::Enter : NextUnit::Answer;
    auto list = [](const std::vector<std::string> &items) {
        std::string text = "[";
        for (size_t k = 0; k < items.size(); ++k)
            text += (k == 0 ? "" : ",") + JsonQuoted(items[k]);
        return text + "]";
    };
    std::string files = "[";
    for (const bool isFlash : {true, false}) {
        const std::string &path = isFlash ? options.flashFile : options.eepromFile;
        if (path.empty())
            continue;
        // The text starts as "[", so a size above 1 means an entry is already there and a comma is
        // needed. "crc32" and "imageCrc32" carry crc32 and fileCrc32, the order in which
        // runStation fills the job's files.
        files += std::string(files.size() > 1 ? "," : "") + "{\"path\":" + JsonQuoted(path) +
                 ",\"memory\":\"" + (isFlash ? "flash" : "eeprom") +
                 "\",\"crc32\":" + std::to_string((isFlash ? flash : eeprom).crc32) +
                 ",\"imageCrc32\":" + std::to_string((isFlash ? flash : eeprom).fileCrc32) + "}";
    }
    files += "]";
    // The unit store's run, when the job names a store.
    const RunInfo run = runInfoOf(options, std::string());
    // Brings its own leading comma and is printed straight after the notices, so the object stays
    // valid JSON when no store is named and this is empty.
    const std::string store = options.store.empty()
                                  ? std::string()
                                  : ",\"store\":" + JsonQuoted(options.store) +
                                        ",\"product\":" + JsonQuoted(options.product) +
                                        ",\"station\":" + JsonQuoted(options.stationName) +
                                        ",\"operator\":" + JsonQuoted(options.operatorName) +
                                        ",\"jobSha256\":" + JsonQuoted(run.jobSha256);
    std::printf("{\"name\":%s,\"ports\":%s,\"runArguments\":%s,\"files\":%s,\"serial\":%s,"
                "\"serialFile\":%s,\"serialPlacement\":%s,\"csvFile\":%s,\"nextEnter\":%s,"
                "\"notices\":%s%s}\n",
                JsonQuoted(options.jobFile).c_str(), list(ports).c_str(),
                list(workerArguments(options, next)).c_str(), files.c_str(),
                options.serial.wanted ? "true" : "false", JsonQuoted(options.serialFile).c_str(),
                JsonQuoted(serialPlacementText(options)).c_str(),
                JsonQuoted(options.logCsvFile).c_str(), next == NextUnit::Enter ? "true" : "false",
                list(notices).c_str(), store.c_str());
    return EXIT_DONE;
}
