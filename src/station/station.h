#pragma once

// The production station: several units at once, one slot per port. Each slot
// is a korvex-flash worker process running the single-port loop, so that a
// slot whose driver call never returns, or that crashes, cannot stop the
// others. The station reads each worker's JSON events, keeps one status per
// slot, is the only owner of the serial-number counter file and writes the
// CSV log of every slot.

#include "child_process.h"  // ProgramBeside

#include "store/unit_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

// What a station runs: one slot per port, every slot with the same run.
struct StationJob {
    std::string name;                       // the job file's name, or "current settings"
    std::vector<std::string> ports;         // as -p takes them, usb:VID:PID expanded to every match
    std::vector<std::string> runArguments;  // korvex-flash options every worker gets, without -p
    struct File {
        std::string path;
        std::string memory;  // "flash" / "eeprom"
        uint32_t crc32;      // of the image sent, a CRC-32 stored in it when asked
        // Of the image as the file gives it (as --info shows it): what every
        // worker finds in the station's copy of the file, or it programs none.
        uint32_t imageCrc32;
    };
    std::vector<File> files;
    bool serial = false;          // numbers are handed out (counter file below)
    std::string serialFile;       // must exist: a station never starts a sequence
    std::string csvFile;          // "" : none; else rows of every slot appended here
    bool nextEnter = false;       // units are announced by the operator (--next enter)
    std::string serialPlacement;  // as --serial takes it ("0x1F00:u32le"), with serial
    std::string workerErrors;     // "" : workers' standard error kept nowhere; else appended here
    std::vector<std::string> notices;  // what the job file's reader had to say (a key ignored)
    // The unit store (--store) instead of the counter file: the numbers come
    // from there and each unit's attempt is recorded there before it shows
    // done. A store opened already (its run begun) is used as it is.
    std::string store;
    std::string product;
    std::string stationName;  // "" : the host name
    std::string operatorName;
    std::string jobSha256;
    std::string korvexVersion;
    std::shared_ptr<UnitStore> openedStore;
};

struct SlotStatus {
    int slot = 0;  // 1-based
    std::string port;
    int unit = 0;             // units begun in this slot
    std::string phase;        // "waiting", "connecting", "programming flash", "programming EEPROM",
                              // "starting", "ended"; while the unit's number waits for another
                              // program's lock: "waiting for the serial-number lock FILE.lock"
    double percent = -1;      // -1: none
    double secondsLeft = -1;  // -1: unknown
    bool hasSerial = false;
    uint64_t serial = 0;
    enum class Result {
        None,
        Pass,
        Fail
    } last = Result::None;            // of the last finished unit
    std::string reason, remedy;       // of a Fail (the outcome vocabulary's texts)
    bool waitingForOperator = false;  // nextEnter: waits for nextUnit(slot)
    int done = 0, failed = 0;         // this slot's counts
    long pid = 0;                     // the slot's worker process, 0 before it runs
    bool interrupted = false;         // the slot ended in the middle of a unit
    std::string lastLine;  // of the last finished unit: "unit 3: COM5, bootloader 1.1, 4096
                           // bytes, 3.10 s, done"
    int exitStatus = -1;   // the worker's, once it ended (128 + signal when killed)
    // Why the slot's worker last ended by itself outside a unit (its last
    // lines of standard error), or why it refused to go on ("firmware
    // changed"); with gaveUp the slot has ended for good for this reason.
    std::string endReason;
    int workerEnds = 0;  // such ends so far
    bool gaveUp = false;
};

struct StationTotals {
    int done = 0, failed = 0, total = 0;
    int notLogged = 0;  // units whose row could not be written to the CSV log
};

class Station {
public:
    // Any thread, after slot's status changed; keep it cheap, never block.
    using Listener = std::function<void(int slot)>;
    explicit Station(StationJob job, std::string workerProgram = ProgramBeside("korvex-flash"));
    ~Station();  // stop() and wait for every worker
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // Copies each firmware file of the job into a private read-only folder
    // (removed once every worker ended) and checks the copy's image against
    // the job's imageCrc32; every worker reads the copy only. false: nothing
    // started.
    bool start(Listener listener, std::string *error);
    void
    stop();  // asks every slot to end; returns at once; a worker still there after 2 s is killed
    bool finished() const;                  // every worker ended
    void nextUnit(int slot);                // the operator's "Next unit" (nextEnter)
    std::vector<SlotStatus> slots() const;  // snapshot
    StationTotals totals() const;
    // 130 when a slot was interrupted mid-unit, else 2 when any unit failed
    // or a slot gave up, else 0.
    int exitStatus() const;

    // Waits at most timeoutMs until every worker ended; true when they have.
    bool waitFinished(int timeoutMs) const;
    // Every JSON event of a worker, with "slot" added, as one line (no newline).
    using EventSink = std::function<void(const std::string &line)>;
    void setEventSink(EventSink sink);  // before start()
    // What ended the whole station by itself (a serial number that does not
    // fit, a counter file that cannot be used, a firmware file that changed;
    // the unit was left untouched): exit status 3 with this message, also
    // when start() refused for it. Empty otherwise.
    std::string refusal() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A station job from a job file (as --job reads and checks it: exit-3
// refusals come back as false + message).
bool LoadStationJob(const std::string &jobFile, StationJob *job, std::string *message);

}  // namespace korvex
