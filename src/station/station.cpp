// The production station: one korvex-flash worker process per slot, their
// JSON events read on a thread per slot.
//
// A worker is started as
//   korvex-flash --station-worker --loop --progress=json -p PORT RUN-ARGUMENTS...
// Its standard output carries the JSON events of --progress=json, plus
//   {"event":"phase","phase":"connecting","unit":N}
//   {"event":"serial_request","unit":N}    the unit's bootloader answered
//   {"event":"waiting_operator","unit":N}  --next enter: the operator's turn
// and its standard input takes the station's lines
//   "serial N" / "refuse REASON"   the answer to a serial_request
//   "next"                         the operator put the next unit in
//   "end"                          finish the unit under way, begin no other
//   "stop"                         end as Ctrl-C does (so does the input's end)

#include "station/station.h"

#include "jobs/bootloader_image.h"
#include "jobs/firmware_file.h"
#include "jobs/serial_number.h"
#include "jobs/unit_log.h"

#include "store/store_retry.h"
#include "store/store_time.h"

#include "child_process.h"
#include "paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace korvex {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// How long a worker may take to end once asked, before it is killed.
constexpr auto STOP_GRACE = std::chrono::seconds(2);
// Upper limit, in milliseconds, of one blocking read of a worker's output and of one sleep in the
// restart pause. It therefore sets how soon a slot's thread looks again at the stop and ending
// flags.
constexpr int READ_STEP_MS = 50;
// A worker that ends by itself outside a unit is started again after a
// pause that doubles with each such end, up to RESTART_PAUSE_MAX_FACTOR
// times the first; after ENDS_IN_ROW_MAX of them without a finished unit the
// slot gives up. Tests shorten the first pause through RESTART_PAUSE_VARIABLE.
constexpr int RESTART_PAUSE_MS = 1000;
constexpr int RESTART_PAUSE_MAX_FACTOR = 30;
// With these values and endless early ends the pauses are 1, 2, 4 and 8 seconds, and the fifth end
// gives up. The limit of 30 times would first be felt at a sixth end, where 32 seconds become 30.
constexpr int ENDS_IN_ROW_MAX = 5;
constexpr const char RESTART_PAUSE_VARIABLE[] = "KORVEX_STATION_RESTART_MS";
// What of a worker's standard error tells why it ended.
constexpr size_t REASON_LINES = 5;
constexpr size_t REASON_BYTES = 1024;

// The worker reads its input line by line, so a reason with a line break in it would arrive as two
// commands. Each break becomes a blank; "\r\n" gives two.
std::string oneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// A missing field and one that is not a string both give "", so a caller can compare the result at
// once and a malformed event raises no exception.
std::string text(const Json &event, const char *key)
{
    const auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The caller's otherwise stands in for a missing field or one that is not a number. Callers pass
// -1 where 0 would be a real reading, as with percent.
double number(const Json &event, const char *key, double otherwise)
{
    const auto found = event.find(key);
    return found != event.end() && found->is_number() ? found->get<double>() : otherwise;
}

// The event with "slot" added after its "event" field, as the worker wrote it otherwise.
std::string withSlot(const std::string &line, int slot)
{
    // For slot 2, {"event":"unit","unit":3} becomes {"event":"unit","slot":2,"unit":3}. The text
    // is edited rather than parsed and written again, which keeps the field order and number
    // spelling of the worker.
    const std::string field = "\"slot\":" + std::to_string(slot);
    if (line.size() < 2 || line.front() != '{')
        return line;
    // The ten characters compared are {"event":" so the search for the closing quote starts at the
    // first character of the event's name.
    const size_t eventEnd =
        line.compare(0, 10, "{\"event\":\"") == 0 ? line.find('"', 10) : std::string::npos;
    // Without a leading event field the slot goes first: {"a":1} becomes {"slot":2,"a":1}. An
    // empty object has nothing to separate, so {} becomes {"slot":2} without a comma.
    if (eventEnd == std::string::npos)
        return "{" + field + (line.size() > 2 ? "," : "") + line.substr(1);
    return line.substr(0, eventEnd + 1) + "," + field + line.substr(eventEnd + 1);
}

// The pause before the next start, where endsInRow counts the end just seen: 1 gives the first
// pause, 3 gives four times it.
int restartPauseMs(int endsInRow)
{
    int first = RESTART_PAUSE_MS;
    const std::string given = EnvironmentValue(RESTART_PAUSE_VARIABLE);
    if (!given.empty()) {
        char *end = nullptr;
        const long value = std::strtol(given.c_str(), &end, 10);
        // The whole value must be a number from 0 to RESTART_PAUSE_MS; otherwise the default
        // stays. The variable can thus shorten the pause but not lengthen it.
        if (*end == '\0' && value >= 0 && value <= RESTART_PAUSE_MS)
            first = static_cast<int>(value);
    }
    long pause = first;
    // Doubling stops once the limit is reached, so a large count cannot overflow pause. A first
    // pause of 0 fails the condition at once and stays 0.
    for (int k = 1; k < endsInRow && pause < long(first) * RESTART_PAUSE_MAX_FACTOR; ++k)
        pause *= 2;
    return static_cast<int>(std::min(pause, long(first) * RESTART_PAUSE_MAX_FACTOR));
}

// The last lines of a file, at most REASON_LINES of them in its last
// REASON_BYTES, joined by " | "; "" when it holds none.
std::string lastLines(const std::string &path)
{
    // Binary mode makes the offsets below plain byte counts, which the arithmetic on the window
    // needs on Windows too.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > std::streamoff(REASON_BYTES) ? size - REASON_BYTES : 0;
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(&tail[0], static_cast<std::streamsize>(tail.size()));
    // The read may bring fewer bytes than asked for. Cutting to the count read keeps the zero
    // bytes of the buffer out of the text.
    tail.resize(static_cast<size_t>(in.gcount()));
    // A line cut by the start of the window counts only when nothing else is there.
    const size_t firstEnd = tail.find('\n');
    // A window that begins inside a long line and holds further text loses that fragment. If the
    // fragment is the sole content it is kept, since a cut reason still says more than none.
    if (from > 0 && firstEnd != std::string::npos &&
        tail.find_first_not_of("\r\n", firstEnd) != std::string::npos)
        tail.erase(0, firstEnd + 1);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < tail.size()) {
        size_t end = tail.find('\n', at);
        if (end == std::string::npos)
            end = tail.size();
        std::string line = tail.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        // Blank lines are left out before the last REASON_LINES are chosen, so a trailing run of
        // empty lines cannot push the real message out.
        if (!line.empty())
            lines.push_back(line);
        at = end + 1;
    }
    std::string text;
    const size_t first = lines.size() > REASON_LINES ? lines.size() - REASON_LINES : 0;
    for (size_t k = first; k < lines.size(); ++k)
        text += (text.empty() ? "" : " | ") + lines[k];
    return text;
}

// A folder of our own under the system's temporary folder.
bool makePrivateFolder(std::string *folder, std::string *error)
{
    namespace fs = std::filesystem;
    // Makes a folder with a random name and reports it in *folder. On failure *error is worded to
    // follow "the station ", which start() puts before it.
    std::error_code failed;
    const fs::path base = fs::temp_directory_path(failed);
    if (failed) {
        *error = "no temporary folder: " + failed.message();
        return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[48];
        std::snprintf(name, sizeof name, "korvex-station-%08x%08x", random(), random());
        const fs::path path = base / name;
        // create_directory returns false without an error when the name exists already. That leads
        // to another attempt with a new name, so the folder handed out is one this call created
        // and not one found there.
        if (fs::create_directory(path, failed)) {
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, failed);
            *folder = path.string();
            return true;
        }
        if (failed) {
            *error = "cannot make a folder in " + base.string() + ": " + failed.message();
            return false;
        }
    }
    *error = "cannot make a folder of its own in " + base.string();
    return false;
}

// Undoes the read-only modes set by copyFirmware before deleting. On POSIX systems the write
// permission of the "firmware" folder itself matters, since removing an entry needs it on the
// containing folder.
void removeFolder(const std::string &folder)
{
    namespace fs = std::filesystem;
    // An empty name means no folder was made, or that start() has removed it already and cleared
    // the name.
    if (folder.empty())
        return;
    std::error_code ignored;
    // Read-only entries are made writable first: Windows removes no read-only file.
    for (fs::recursive_directory_iterator it(folder, ignored), end; !ignored && it != end;
         it.increment(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(folder, ignored);
}

// The store the station takes its numbers from, its run begun; null with
// the reason in *message.
std::shared_ptr<UnitStore> openStationStore(const StationJob &job, std::string *message)
{
    // A store that arrives opened is used as it is: neither openUnitStore nor beginRun is called
    // for it here.
    if (job.openedStore)
        return job.openedStore;
    StoreRequest request;
    // Without a named store the plain counter file takes its place behind the same interface, so
    // takeSerial need not tell the two apart.
    if (job.store.empty()) {
        request.place = StorePlace::CounterFile;
        request.location = job.serialFile;
    } else {
        request.place = storePlaceOf(job.store);
        request.location = job.store;
    }
    StoreStatus status;
    std::shared_ptr<UnitStore> store = openUnitStore(request, &status);
    if (store) {
        RunInfo run;
        run.product = job.product;
        run.station = stationNameOr(job.stationName);
        run.operatorName = job.operatorName;
        run.jobSha256 = job.jobSha256;
        run.korvexVersion = job.korvexVersion;
        status = store->beginRun(run);
    }
    // One test covers both steps: status holds the failure of the opening or, once that succeeded,
    // the result of beginRun. In either case the caller gets null and the store is let go.
    if (!status.ok()) {
        *message = status.message;
        return nullptr;
    }
    return store;
}

}  // namespace

// What the slot threads and the public methods share. Vectors are indexed by slot number minus
// one. The slot state, refusal, running and notLogged are guarded by mutex once threads run.
// serialMutex and csvMutex may be held when mutex is taken, so neither may be requested while
// mutex is held; the reverse order could deadlock. Listener and sink are called without mutex.
struct Station::State {
    StationJob job;
    std::string workerProgram;
    Listener listener;
    EventSink sink;
    SerialFormat serialFormat;
    std::shared_ptr<UnitStore> store;  // where numbers come from (job.serial)
    // Tells recordAttempt which image carries the number, and so which of the two checksums in the
    // record comes from the worker's event instead of the job.
    bool serialInEeprom = false;
    // Settled by prepareUnitLog in start() and then used for each row appended, so rows keep the
    // columns of the log they go into.
    UnitLogColumns csvColumns = UnitLogColumns::Slot;

    mutable std::mutex mutex;
    // Signalled as each slot's thread finishes. A waiter has to test running itself, because other
    // slots may still be at work.
    std::condition_variable ended;
    std::vector<SlotStatus> slots;
    // True from beginUnit until the unit's result or its worker's end. vector<bool> packs several
    // slots into one byte, so even threads that touch different slots need mutex here.
    std::vector<bool> inUnit;
    // Filled by start() before the threads begin and not resized afterwards. A restart reuses the
    // same ChildProcess object, which keeps the reference held by runSlot valid.
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::vector<ChildOptions> workerOptions;  // a worker that crashed is started again with these
    std::vector<int> unitsBefore;  // units of the slot's earlier workers; only its thread
    std::vector<int> endsInRow;    // ends by itself outside a unit since the last finished unit
    std::vector<std::string> refusedWith;  // the reason of the slot that ended the station
    std::string folder;  // private: the firmware copies and the workers' standard error
    std::vector<std::thread> threads;
    bool started = false;
    // Slot threads that have not finished. It is 0 before start() as well, so finished() answers
    // true for a station that was not started.
    int running = 0;
    // Why the station ended by itself or could not start. While it runs the first reason is kept;
    // later ones from other slots do not replace it.
    std::string refusal;
    // Counts missing entries, not units: a unit that failed to reach both the store and the CSV
    // log adds two. A value above 0 makes exitStatus() report 2.
    int notLogged = 0;
    // Atomic because waiting callbacks and the slot loops read it without mutex. Nothing resets
    // it, so a stopped station stays stopped.
    std::atomic<bool> stopAsked{false};
    // The station ends by itself: units under way are finished, no slot
    // begins another.
    std::atomic<bool> ending{false};

    std::mutex inputMutex;   // one line at a time to a worker, and none after its end
    std::mutex serialMutex;  // one number taken at a time
    std::mutex csvMutex;     // the header of a new log written once

    // Call it with mutex released: a listener that asks for slots() or totals() would otherwise
    // wait for a lock its own thread holds. It runs on slot threads, and on the caller's thread
    // from nextUnit.
    void changed(int slot)
    {
        if (listener)
            listener(slot);
    }
    // No lock is taken around the sink, so two slot threads can be inside it at the same moment.
    // It also runs on the thread that calls start().
    void forward(const std::string &line, int slot)
    {
        if (sink)
            sink(withSlot(line, slot));
    }
    void askStop() { stopAsked = true; }
    // The index counts from 0 and the line must bring its own line break. inputMutex keeps the
    // write apart from the stop sequence and from a restart of the same child in runSlot.
    void tell(int index, const std::string &line)
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        children[static_cast<size_t>(index)]->writeInput(line);
    }

    // Points the workers at private, checked copies of the firmware by rewriting the arguments in
    // place. It needs folder to exist, and on failure the arguments may be partly rewritten, so
    // start() hands it a copy.
    bool copyFirmware(std::vector<std::string> *arguments, std::string *error);
    std::string errorFile(size_t index) const
    {
        return (std::filesystem::path(folder) / ("slot" + std::to_string(index + 1) + ".err"))
            .string();
    }
    void runSlot(int index);
    void handle(int index, const std::string &line);
    void takeSerial(int index, int unit);
    LockWait serialLockWait(int index, int unit);
    void unitEnded(int index, const Json &event, std::string line);
    std::string recordAttempt(int index, const Json &event, const UnitRow &row);
    void beginUnit(SlotStatus &status, int unit);
};

bool Station::State::copyFirmware(std::vector<std::string> *arguments, std::string *error)
{
    namespace fs = std::filesystem;
    std::vector<std::string> &a = *arguments;
    // Where each memory's file is named: the argument's index and the
    // length of what comes before its value ("--flash=").
    struct Named {
        size_t index;
        size_t valueAt;
        std::string memory;
    };
    // For "--flash=app.hex" the index is that of the argument itself and valueAt is 8. For
    // "--flash app.hex" or "-f app.hex" it is the index of the following argument and valueAt is
    // 0.
    std::vector<Named> named;
    for (size_t k = 0; k < a.size(); ++k) {
        for (const char *memory : {"flash", "eeprom"}) {
            const std::string option = std::string("--") + memory;
            const std::string letter = std::string("-") + memory[0];
            if (a[k].compare(0, option.size() + 1, option + "=") == 0)
                named.push_back({k, option.size() + 1, memory});
            else if ((a[k] == option || a[k] == letter) && k + 1 < a.size())
                named.push_back({++k, 0, memory});
        }
    }
    const fs::path copies = fs::path(folder) / "firmware";
    std::error_code failed;
    fs::create_directory(copies, failed);
    if (failed) {
        *error = "cannot make " + copies.string() + ": " + failed.message();
        return false;
    }
    for (const StationJob::File &file : job.files) {
        // The last one named counts, as on the command line.
        const Named *last = nullptr;
        for (const Named &n : named)
            if (n.memory == file.memory)
                last = &n;
        if (!last)
            continue;
        // With valueAt 8, "--flash=app.hex" gives "app.hex"; with 0 the whole argument is the
        // value.
        const std::string given = a[last->index].substr(last->valueAt);
        FirmwareArgument argument;
        std::string why;
        if (!parseFirmwareArgument(given, &argument, &why)) {
            *error = given + ": " + why;
            return false;
        }
        // The memory's name in front keeps the copies apart when flash and EEPROM use files of the
        // same name from different folders: flash-app.hex and eeprom-app.hex.
        const fs::path copy =
            copies / (file.memory + "-" + fs::path(argument.path).filename().string());
        if (!fs::copy_file(argument.path, copy, fs::copy_options::overwrite_existing, failed)) {
            *error = argument.path + " cannot be copied to " + copy.string() + ": " +
                     (failed ? failed.message() : std::string("not copied"));
            return false;
        }
        fs::permissions(copy, fs::perms::owner_read, fs::perm_options::replace, failed);
        // A raw binary carries no address of its own, so the one given in the argument has to go
        // into the plan for the image to match the one checked earlier.
        ImagePlan plan;
        plan.binaryAtAddress = argument.hasAddress;
        plan.binaryAddress = argument.address;
        HexImageSummary summary;
        HexFileError readError{};
        // The copy is read here, not the original. What is compared below is then what the workers
        // will open, even if the original is replaced during or after the copying.
        if (summarizePlannedFile(copy.string(), plan, &summary, &readError) != HEX_LOAD_OK) {
            *error = "firmware changed: " + argument.path +
                     " cannot be used any more: " + readError.reason;
            return false;
        }
        char crc[16];
        if (summary.fileCrc32 != file.imageCrc32) {
            char checked[16];
            std::snprintf(crc, sizeof crc, "0x%08X", static_cast<unsigned>(summary.fileCrc32));
            std::snprintf(checked, sizeof checked, "0x%08X",
                          static_cast<unsigned>(file.imageCrc32));
            *error = "firmware changed: the image of " + argument.path + " has CRC-32 " + crc +
                     " now, " + checked + " when it was checked";
            return false;
        }
        // Whatever followed the path in the argument is put back as it was written, so the address
        // reaches the worker in its original spelling.
        const std::string value =
            copy.string() + (argument.hasAddress ? given.substr(argument.path.size()) : "");
        // Earlier options for the same memory are rewritten too, although the last one counts. No
        // option for this memory then still names a file outside the private folder.
        for (const Named &n : named)
            if (n.memory == file.memory)
                a[n.index] = a[n.index].substr(0, n.valueAt) + value;
        std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(file.imageCrc32));
        // Hands the checked CRC-32 to the worker as eight hex digits without a prefix, for example
        // --station-flash-crc32=0012ABCD.
        a.push_back("--station-" + file.memory + "-crc32=" + crc);
    }
    // Nothing in it is changed while the station runs.
    fs::permissions(copies, fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace, failed);
    return true;
}

// Opens a unit in the slot's status. The caller holds mutex. It is reached from takeSerial when a
// number was taken, and from handle when a phase shows that work on the unit has begun.
void Station::State::beginUnit(SlotStatus &status, int unit)
{
    const size_t index = static_cast<size_t>(status.slot - 1);
    // A unit is often announced twice: unit 4 takes its number and then reports "programming
    // flash" with the same 4. Returning here keeps the serial number that the lines below would
    // clear.
    if (inUnit[index] && unit <= status.unit)
        return;
    inUnit[index] = true;
    // The count moves on even when an event brings no usable unit number: after unit 6, a 0 gives
    // 7. A larger number from the worker is taken over as it is.
    status.unit = std::max(status.unit + 1, unit);
    status.last = SlotStatus::Result::None;
    status.reason.clear();
    status.remedy.clear();
    status.hasSerial = false;
    status.percent = -1;
    status.secondsLeft = -1;
    status.waitingForOperator = false;
}

// Builds the callbacks for a wait on the counter file's lock. They run after this function has
// returned, so index and unit are captured by value.
LockWait Station::State::serialLockWait(int index, int unit)
{
    LockWait wait;
    // A stop, or another slot's refusal, ends the wait: the unit is left as it came.
    wait.stop = [this] { return stopAsked || ending; };
    wait.waiting = [this, index, unit] {
        const std::string phase =
            "waiting for the serial-number lock " + serialLockPath(job.serialFile);
        {
            std::lock_guard<std::mutex> lock(mutex);
            slots[static_cast<size_t>(index)].phase = phase;
        }
        forward("{\"event\":\"phase\",\"phase\":" + Json(phase).dump() +
                    ",\"unit\":" + std::to_string(unit) + "}",
                index + 1);
        changed(index + 1);
    };
    return wait;
}

// Answers one serial_request with either "serial" or "refuse". The number is noted in the slot's
// status before the worker hears of it, so if the worker dies right after the answer, runSlot
// still knows which number was used up.
void Station::State::takeSerial(int index, int unit)
{
    uint64_t serial = 0;
    std::string why;
    bool taken = false;
    {
        // Held through the whole wait for a store that is away. Other slots that ask meanwhile
        // queue here instead of trying the store beside this one.
        std::lock_guard<std::mutex> lock(serialMutex);
        if (!job.serial)
            why = "this station gives no serial numbers";
        else if (stopAsked || ending)
            why = "the station is ending";
        else {
            // The store is shared by the slots, so its wait callbacks are set anew for each
            // request; they name the slot and unit that would be shown as waiting.
            store->setWait(serialLockWait(index, unit));
            // A line's database may be away for a while: the slot waits for
            // it, and its line says why.
            std::string phaseBefore;
            StoreRetry retry;
            retry.stopped = [this] { return stopAsked || ending; };
            retry.waiting = [&](const std::string &words) {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    SlotStatus &status = slots[static_cast<size_t>(index)];
                    // Remembered at the first message alone. Later ones would find the waiting
                    // text in phase, and retry.back would then restore that instead of the real
                    // phase.
                    if (phaseBefore.empty())
                        phaseBefore = status.phase.empty() ? "waiting" : status.phase;
                    status.phase = oneLine(words);
                }
                changed(index + 1);
            };
            retry.back = [&] {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    slots[static_cast<size_t>(index)].phase = phaseBefore;
                }
                changed(index + 1);
            };
            const StoreStatus status = takeNumberWaiting(*store, serialFormat, &serial, retry);
            taken = status.ok();
            why = status.message;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        SlotStatus &status = slots[static_cast<size_t>(index)];
        // A unit refused its number is left as it came: no unit of this slot.
        if (taken)
            beginUnit(status, unit);
        // Must follow beginUnit, which clears hasSerial for a new unit.
        if (taken) {
            status.hasSerial = true;
            status.serial = serial;
        } else if (refusal.empty() && job.serial && !stopAsked && !ending) {
            // No unit is touched with a number that was not taken, and no
            // slot goes on to its next unit.
            refusal = why;
            // Each runSlot sees this flag on its next round and sends its worker "end". Setting it
            // after the refusal, under the same lock, means that the reason is in place when the
            // others react.
            ending = true;
        }
    }
    // Sent with mutex released, since writing to a worker's pipe may block and would hold up the
    // status of the other slots.
    tell(index,
         taken ? "serial " + std::to_string(serial) + "\n" : "refuse " + oneLine(why) + "\n");
    changed(index + 1);
}

// Writes the unit's attempt to the store and returns the failure text. "" means recorded or
// nothing to record: no store, no serial number, or a store that keeps no units.
std::string Station::State::recordAttempt(int index, const Json &event, const UnitRow &row)
{
    if (!store || !row.hasSerial || !store->keepsUnits())
        return std::string();
    AttemptRecord attempt;
    attempt.serial = row.serial;
    attempt.slot = index + 1;
    attempt.port = row.port;
    attempt.bootloaderVersion = row.version;
    // The image that carries the number has the CRC-32 the worker told.
    const bool eepromCarries = serialInEeprom;
    for (const StationJob::File &file : job.files) {
        const bool isEeprom = file.memory == "eeprom";
        // The job's checksum is the default. It is replaced for the image with the serial number,
        // whose content differs from unit to unit, provided the event brings one; a crash event
        // does not, so there the job's value stays.
        std::string crc = crc32Text(file.crc32);
        if (isEeprom == eepromCarries && event.contains("crc32"))
            crc = text(event, "crc32");
        (isEeprom ? attempt.eepromCrc32 : attempt.flashCrc32) = crc;
    }
    const auto now = std::chrono::system_clock::now();
    // The worker tells a duration and no clock times, so the end is taken as now and the start is
    // counted back: 12.5 seconds become 12500 ms before it.
    attempt.endedUtc = storeTimeText(now);
    attempt.startedUtc =
        storeTimeText(now - std::chrono::milliseconds(static_cast<long long>(row.seconds * 1000)));
    attempt.bytes = row.bytes;
    attempt.seconds = row.seconds;
    attempt.done = row.result == "done";
    // A failure without a code of its own is stored as "failed", so the column is not left empty.
    attempt.reasonCode = attempt.done ? "done" : text(event, "reason_code");
    if (attempt.reasonCode.empty())
        attempt.reasonCode = "failed";
    attempt.reasonText = row.reason;
    // The store object is shared with takeSerial and used under the same lock. A record may
    // therefore wait while another slot waits for its number.
    std::lock_guard<std::mutex> lock(serialMutex);
    const StoreStatus status = store->recordAttempt(attempt);
    return status.ok() ? std::string() : status.message;
}

// Closes a unit the worker reported on: store first, then CSV log, then the slot's status and the
// sink. The order lets a store failure change the result that the later steps write and show.
void Station::State::unitEnded(int index, const Json &event, std::string line)
{
    UnitRow row;
    // The worker counts from 1 after each start. With 7 units done before it, its unit 2 is unit 9
    // of the slot.
    row.number =
        static_cast<int>(number(event, "unit", 0)) + unitsBefore[static_cast<size_t>(index)];
    row.port = text(event, "port");
    row.version = text(event, "bootloader");
    row.bytes = static_cast<long long>(number(event, "bytes", 0));
    row.seconds = number(event, "seconds", 0);
    row.result = text(event, "result");
    row.reason = text(event, "reason");
    // A number that is negative, fractional or written as text does not count as a serial number,
    // and the unit is then not recorded in the store.
    row.hasSerial = event.contains("serial") && event["serial"].is_number_unsigned();
    row.serial = row.hasSerial ? event["serial"].get<uint64_t>() : 0;
    const std::string crc = text(event, "crc32");
    row.crc32 = static_cast<uint32_t>(std::strtoul(crc.c_str(), nullptr, 16));
    row.slot = index + 1;
    // A unit shows done only once its record is committed.
    const std::string storeError = recordAttempt(index, event, row);
    // The row is changed before the log is written, so the CSV file and the screen agree that the
    // unit failed.
    if (!storeError.empty()) {
        row.result = "failed";
        row.reason = "not recorded: " + storeError;
        // Drops the closing brace and adds a field, so {"event":"unit","unit":3} ends in
        // ,"store_error":"..."}. dump() supplies the quotes and escapes whatever the message
        // contains.
        if (line.size() > 1 && line.back() == '}') {
            line.pop_back();
            line += ",\"store_error\":" + Json(storeError).dump() + "}";
        }
    }
    std::string csvError;
    if (!job.csvFile.empty()) {
        std::lock_guard<std::mutex> lock(csvMutex);
        // The callback lets a stop cut short a wait for the log file. Unlike a store failure, an
        // error here leaves the unit's result alone and shows up in csv_error and notLogged.
        csvError = appendUnitRow(job.csvFile, row, csvColumns, [this] { return stopAsked.load(); });
    }
    if (!csvError.empty() && line.size() > 1 && line.back() == '}') {
        line.pop_back();
        line += ",\"csv_error\":" + Json(csvError).dump() + "}";
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", row.seconds);
    {
        std::lock_guard<std::mutex> lock(mutex);
        SlotStatus &status = slots[static_cast<size_t>(index)];
        inUnit[static_cast<size_t>(index)] = false;
        const bool done = row.result == "done";
        // Anything but "done" counts as a failure, "interrupted" included; that one also sets the
        // interrupted mark, which decides exitStatus().
        status.last = done ? SlotStatus::Result::Pass : SlotStatus::Result::Fail;
        ++(done ? status.done : status.failed);
        status.reason = done ? std::string() : row.reason;
        status.remedy = done ? std::string() : text(event, "remedy");
        if (!storeError.empty()) {
            status.remedy = "Check the store; the unit was programmed, but it is not recorded.";
            ++notLogged;
        }
        if (row.result == "interrupted")
            status.interrupted = true;
        status.percent = -1;
        status.secondsLeft = -1;
        status.lastLine =
            "unit " + std::to_string(row.number) + ": " + row.port + ", bootloader " + row.version +
            ", " + std::to_string(row.bytes) + " bytes, " + seconds + " s, " +
            (row.hasSerial ? "serial " + std::to_string(row.serial) + ", " : "") + row.result;
        if (!csvError.empty())
            ++notLogged;
    }
    forward(line, index + 1);
}

// Takes one line of a worker's output, on the slot's own thread, and turns it into status changes
// and an event for the sink. Two kinds take a path of their own: serial_request is answered and
// not forwarded, and unit goes through unitEnded.
void Station::State::handle(int index, const std::string &told)
{
    Json event = Json::parse(told, nullptr, false);
    // Output that is not a JSON object is dropped here and does not reach the sink.
    if (event.is_discarded() || !event.is_object())
        return;
    const std::string kind = text(event, "event");
    const int before = unitsBefore[static_cast<size_t>(index)];
    const int unit = static_cast<int>(number(event, "unit", 0)) + before;
    // A worker started after a crash counts its units from 1: told on as
    // the slot's.
    std::string line = told;
    const std::string unitField = "\"unit\":";
    const size_t unitAt = line.find(unitField);
    if (before > 0 && event.contains("unit") && event["unit"].is_number_unsigned() &&
        unitAt != std::string::npos) {
        // Only the digits are exchanged: with 7 units before, "unit":1 becomes "unit":8 and the
        // rest of the line stays as written. On the slot's first worker nothing is changed.
        const size_t digits = unitAt + unitField.size();
        const size_t end = line.find_first_not_of("0123456789", digits);
        line.replace(digits, (end == std::string::npos ? line.size() : end) - digits,
                     std::to_string(unit));
    }
    if (kind == "serial_request") {
        takeSerial(index, unit);
        return;
    }
    if (kind == "unit") {
        // A reported unit, passed or failed, proves that the worker can run, so the count towards
        // giving up starts again.
        endsInRow[static_cast<size_t>(index)] = 0;
        unitEnded(index, event, line);
        changed(index + 1);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        SlotStatus &status = slots[static_cast<size_t>(index)];
        if (kind == "phase") {
            const std::string phase = text(event, "phase");
            // These phases open the unit for jobs without serial numbers. Where a number was
            // taken, the unit is open already and the call changes nothing.
            if (phase == "programming flash" || phase == "programming EEPROM" ||
                phase == "starting")
                beginUnit(status, unit);
            // Between units the last percentage would describe work that is over; -1 marks it as
            // unknown.
            if (phase == "waiting" || phase == "connecting") {
                status.percent = -1;
                status.secondsLeft = -1;
            }
            status.phase = phase;
        } else if (kind == "progress") {
            status.percent = number(event, "percent", -1);
            status.secondsLeft = number(event, "seconds_left", -1);
        } else if (kind == "waiting_operator") {
            status.waitingForOperator = true;
        }
    }
    // The worker's own end is told as the slot's. One that could not use the
    // job (a file, the counter file: exit status 3) cannot in any slot.
    if (kind == "result" && number(event, "exit", 0) == 3 && !stopAsked) {
        std::lock_guard<std::mutex> lock(mutex);
        // When several slots hit the same unusable file, the first one gives the station its
        // reason. The others are ended through the flag.
        if (refusal.empty() && !ending) {
            refusal = slots[static_cast<size_t>(index)].port + ": " + text(event, "reason");
            // Marks this slot as the source, so that runSlot reports it as given up with this
            // reason. The other slots end normally.
            refusedWith[static_cast<size_t>(index)] = text(event, "reason");
            ending = true;
        }
    }
    if (kind == "result") {
        std::string end = line;
        // The prefix is replaced by its length, which relies on the worker writing the event field
        // first and without blanks. The new name sets the end of one slot apart from a result of
        // the whole station.
        end.replace(0, std::string("{\"event\":\"result\"").size(), "{\"event\":\"slot_result\"");
        forward(end, index + 1);
    } else {
        forward(line, index + 1);
    }
    changed(index + 1);
}

// The life of one slot. The outer loop runs once per worker; the inner one sends "end" or "stop",
// reads events and waits for the exit. Afterwards the end is judged, recorded and told, and then
// the worker is started again or the thread finishes.
void Station::State::runSlot(int index)
{
    const size_t k = static_cast<size_t>(index);
    ChildProcess &child = *children[k];
    for (;;) {
        // Collects output until a line is complete. A read may stop in the middle of a line, and
        // its rest is appended by the next one.
        std::string pending;
        bool outputEnded = false;
        bool endSent = false;
        bool stopSent = false;
        bool killed = false;
        Clock::time_point stopAt;
        int exitStatus = 0;
        UnitRow crashed;  // the unit a worker left unfinished, for the log
        for (;;) {
            // The station ending by itself: the worker finishes the unit it
            // has begun (it alone knows whether it has) and begins no other.
            if (ending && !endSent && !stopSent) {
                std::lock_guard<std::mutex> lock(inputMutex);
                child.writeInput("end\n");
                endSent = true;
            }
            if (stopAsked && !stopSent) {
                std::lock_guard<std::mutex> lock(inputMutex);
                child.writeInput("stop\n");
                // Closing the input after "stop" gives the worker a second sign to end, even if
                // the line itself was not written.
                child.closeInput();
                stopSent = true;
                stopAt = Clock::now();
            }
            // The loop goes on after the kill, since the remaining output and the exit status
            // still have to be collected.
            if (stopSent && !killed && Clock::now() - stopAt >= STOP_GRACE) {
                child.kill();
                killed = true;
            }
            if (!outputEnded) {
                if (child.readOutput(&pending, READ_STEP_MS) < 0)
                    outputEnded = true;
                for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    handle(index, line);
                }
            } else {
                // The output is closed but the process has not exited yet. With nothing left to
                // block on, the sleep keeps the loop from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Both conditions are needed: leaving at the exit alone could lose events still in the
            // pipe, such as the result of the last unit.
            if (outputEnded && child.poll(&exitStatus))
                break;
        }
        // Ended by itself (crashed, killed, its port gone, an option it
        // refused), not because it was asked to or refused to go on.
        const bool byItself = !endSent && !stopSent && !stopAsked && !ending;
        // Has to be read before the restart further down empties the file.
        const std::string said = lastLines(errorFile(k));
        if (!job.workerErrors.empty()) {
            std::ifstream from(errorFile(k), std::ios::binary);
            std::ofstream to(job.workerErrors, std::ios::binary | std::ios::app);
            to << from.rdbuf();
        }
        bool midUnit = false;
        bool giveUp = false;
        int pauseMs = 0;
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(mutex);
            SlotStatus &status = slots[k];
            midUnit = inUnit[k];
            status.exitStatus = exitStatus;
            status.phase = "ended";
            status.percent = -1;
            status.secondsLeft = -1;
            status.waitingForOperator = false;
            // A worker interrupted by a stop costs no failed unit; the slot is marked interrupted
            // and exitStatus() then gives 130.
            if (exitStatus == 130 || (stopSent && midUnit)) {
                status.interrupted = true;
            } else if (midUnit) {
                // Crashed or killed in the middle of its unit: the unit failed
                // (with the number it took, never given again).
                ++status.failed;
                status.last = SlotStatus::Result::Fail;
                status.reason = "the slot's worker ended in the middle of unit " +
                                std::to_string(status.unit) + " (exit status " +
                                std::to_string(exitStatus) + ")";
                status.remedy = "Check the unit and program it again.";
                // A number above 0 also serves as the sign, after the lock is released, that there
                // is an unfinished unit to record.
                crashed.number = status.unit;
                crashed.port = status.port;
                crashed.result = "failed";
                crashed.crc32Known = false;
                crashed.reason = status.reason;
                crashed.hasSerial = status.hasSerial;
                crashed.serial = status.serial;
                crashed.slot = index + 1;
                status.lastLine =
                    "unit " + std::to_string(status.unit) + ": " + status.port + ", " +
                    (status.hasSerial ? "serial " + std::to_string(status.serial) + ", "
                                      : std::string()) +
                    "failed";
            }
            inUnit[k] = false;
            // Checked first, because this slot is the one that ended the station: its reason came
            // from the result event and says more than the tail of the error output.
            if (!refusedWith[k].empty()) {
                reason = refusedWith[k];
                status.endReason = reason;
                status.gaveUp = true;
            } else if (byItself && !midUnit) {
                reason = said.empty() ? "the slot's worker ended with exit status " +
                                            std::to_string(exitStatus) + " and said nothing"
                                      : said;
                status.endReason = reason;
                ++status.workerEnds;
                // Only ends outside a unit reach this count. A crash in the middle of a unit
                // neither raises nor resets it, and leaves pauseMs at 0, so that slot restarts at
                // once.
                giveUp = ++endsInRow[k] >= ENDS_IN_ROW_MAX;
                status.gaveUp = giveUp;
                if (!giveUp) {
                    pauseMs = restartPauseMs(endsInRow[k]);
                    status.phase = "waiting";
                }
            }
        }
        // Done after mutex is released, because recordAttempt takes serialMutex, and a slot inside
        // takeSerial holds that one while it asks for mutex.
        if (crashed.number > 0 && crashed.hasSerial) {
            Json event = Json::object();
            event["reason_code"] = "worker_ended";
            if (!recordAttempt(index, event, crashed).empty()) {
                std::lock_guard<std::mutex> counts(mutex);
                ++notLogged;
            }
        }
        if (crashed.number > 0 && !job.csvFile.empty()) {
            std::lock_guard<std::mutex> lock(csvMutex);
            if (!appendUnitRow(job.csvFile, crashed, csvColumns, [this] {
                     return stopAsked.load();
                 }).empty()) {
                std::lock_guard<std::mutex> counts(mutex);
                ++notLogged;
            }
        }
        forward("{\"event\":\"slot_ended\",\"exit\":" + std::to_string(exitStatus) +
                    (reason.empty() ? std::string() : ",\"reason\":" + Json(reason).dump()) +
                    (giveUp ? ",\"gave_up\":true" : "") + "}",
                index + 1);
        changed(index + 1);
        // A worker that crashed in the middle of a unit cost that unit only:
        // the slot goes on with its next unit on a worker of its own. One
        // that ended outside a unit is started again after a pause.
        bool restarted = false;
        std::string restartError;
        if (byItself && !giveUp) {
            const auto until = Clock::now() + std::chrono::milliseconds(pauseMs);
            // Sleeps in short steps so that a stop or the station's ending is noticed within about
            // READ_STEP_MS rather than after the full pause of several seconds.
            for (auto now = Clock::now(); now < until && !stopAsked && !ending; now = Clock::now())
                std::this_thread::sleep_for(std::min<Clock::duration>(
                    until - now, std::chrono::milliseconds(READ_STEP_MS)));
            // Asked again after the pause, since the loop above also leaves when one of the flags
            // is set, and no new worker may start then.
            if (!stopAsked && !ending) {
                // Emptied so that the next reason comes from the new worker and not from the one
                // before it.
                std::ofstream(errorFile(k), std::ios::trunc);
                // Keeps nextUnit from writing to the child while its pipes are being replaced.
                std::lock_guard<std::mutex> input(inputMutex);
                restarted = child.start(workerOptions[k], &restartError);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            SlotStatus &status = slots[k];
            if (restarted) {
                // The new worker's unit 1 must follow the last unit begun. If the old one crashed
                // in unit 7, this becomes 7 and the next unit is told as 8.
                unitsBefore[k] = status.unit;
                status.pid = child.pid();
                status.phase = "waiting";
            } else {
                status.phase = "ended";
                // Tells a failed start apart from a slot that was not to be restarted: the latter
                // leaves restartError empty and keeps the endReason set above.
                if (!restartError.empty()) {
                    status.endReason = restartError;
                    status.gaveUp = true;
                }
            }
        }
        if (restarted)
            forward("{\"event\":\"slot\",\"port\":" + Json(job.ports[k]).dump() +
                        ",\"pid\":" + std::to_string(child.pid()) + "}",
                    index + 1);
        else if (!restartError.empty())
            forward("{\"event\":\"slot_error\",\"reason\":" + Json(restartError).dump() + "}",
                    index + 1);
        changed(index + 1);
        if (!restarted)
            break;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counting down under the lock lets exactly one thread see 0, so the shared folder is
        // removed once and after the last worker has ended.
        last = --running == 0;
    }
    // The copies are there as long as a worker may read them.
    if (last)
        removeFolder(folder);
    ended.notify_all();
}

// Sets up a waiting status for each port, so slots() has the full list before start(). No process
// or thread is begun here.
Station::Station(StationJob job, std::string workerProgram) : state_(new State)
{
    state_->job = std::move(job);
    state_->workerProgram = std::move(workerProgram);
    int slot = 0;
    for (const std::string &port : state_->job.ports) {
        SlotStatus status;
        status.slot = ++slot;
        status.port = port;
        status.phase = "waiting";
        state_->slots.push_back(status);
        state_->inUnit.push_back(false);
    }
}

// Stops a station still running and blocks until its threads are done, which can take the grace
// period for workers that do not react.
Station::~Station()
{
    stop();
    // The threads are joined before endRun, so no slot can take or record a number once the run is
    // closed.
    for (std::thread &thread : state_->threads)
        if (thread.joinable())
            thread.join();
    if (state_->threads.empty())
        removeFolder(state_->folder);
    // What the station took and never programmed is void from here.
    if (state_->store)
        state_->store->endRun();
}

// Checks come first, then the folder and the copies, then the workers, and the threads last. A
// failure on the way removes what was made and leaves no worker running.
bool Station::start(Listener listener, std::string *error)
{
    State &s = *state_;
    std::string message;
    if (s.started) {
        message = "the station runs already";
    } else if (s.job.ports.empty()) {
        message = "no port to run a slot on";
    } else if (s.job.serial) {
        SerialPlacement placement;
        if (!parseSerialPlacement(s.job.serialPlacement, &placement, &message))
            message = "--serial: " + message;
        else if (s.job.serialFile.empty() && s.job.store.empty() && !s.job.openedStore)
            message = "--serial needs a counter file (--serial-file) or a store (--store)";
        else
            message.clear();
        // Refused before any slot starts: a missing counter file is never
        // taken for a new sequence.
        uint64_t next = 0;
        // Reads the counter without taking a number; next is not used further. With a named store
        // there is no counter file to check.
        if (message.empty() && s.job.store.empty() &&
            !readSerialCounter(s.job.serialFile, &next, &message))
            message = "--serial: " + message;
        s.serialFormat = placement.format;
        s.serialInEeprom = std::find(s.job.runArguments.begin(), s.job.runArguments.end(),
                                     "--serial-eeprom") != s.job.runArguments.end();
        if (message.empty())
            s.store = openStationStore(s.job, &message);
    }
    // Also done before the workers start, so an unusable log file is found before a unit is
    // touched.
    if (message.empty() && !s.job.csvFile.empty())
        prepareUnitLog(s.job.csvFile, UnitLogColumns::Slot, &s.csvColumns, &message);
    if (!message.empty()) {
        if (error)
            *error = message;
        return false;
    }
    bool nextGiven = false;
    // Matches "--next" and "--next=..." alike; a choice made in the job's arguments then wins over
    // nextEnter.
    for (const std::string &argument : s.job.runArguments)
        nextGiven = nextGiven || argument.compare(0, 6, "--next") == 0;
    std::vector<std::string> runArguments = s.job.runArguments;
    if (!makePrivateFolder(&s.folder, &message)) {
        if (error)
            *error = "the station " + message;
        return false;
    }
    if (!s.copyFirmware(&runArguments, &message)) {
        removeFolder(s.folder);
        s.folder.clear();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Kept besides *error, so that a caller who asks refusal() later learns that the firmware
        // was the reason.
        s.refusal = message;
        if (error)
            *error = message;
        return false;
    }
    for (size_t k = 0; k < s.job.ports.size(); ++k) {
        ChildOptions options;
        options.program = s.workerProgram;
        options.arguments = {"--station-worker", "--loop", "--progress=json", "-p", s.job.ports[k]};
        options.arguments.insert(options.arguments.end(), runArguments.begin(), runArguments.end());
        if (s.job.nextEnter && !nextGiven)
            options.arguments.push_back("--next=enter");
        // Kept for why the worker ended, should it end by itself.
        options.stderrFile = s.errorFile(k);
        auto child = std::make_unique<ChildProcess>();
        std::string why;
        if (!child->start(options, &why)) {
            s.children.clear();  // those started are killed and reaped
            removeFolder(s.folder);
            s.folder.clear();
            if (error)
                *error = "the worker for " + s.job.ports[k] + " (" + s.workerProgram +
                         ") cannot be started: " + why;
            return false;
        }
        s.slots[k].pid = child->pid();
        s.children.push_back(std::move(child));
        // A restart uses these same options, and with them the same firmware copies and error
        // file.
        s.workerOptions.push_back(options);
        s.unitsBefore.push_back(0);
        s.endsInRow.push_back(0);
        s.refusedWith.emplace_back();
    }
    // Set before the threads exist, because they read it without a lock.
    s.listener = std::move(listener);
    s.started = true;
    // Set to the full count before the first thread begins. Counting up as they start could let a
    // quick slot bring it to 0 and remove the folder under the others.
    s.running = static_cast<int>(s.children.size());
    // Told before the threads run, so a slot's "slot" event comes before anything its worker
    // reports.
    for (size_t k = 0; k < s.children.size(); ++k)
        s.forward("{\"event\":\"slot\",\"port\":" + Json(s.job.ports[k]).dump() +
                      ",\"pid\":" + std::to_string(s.slots[k].pid) + "}",
                  static_cast<int>(k + 1));
    for (size_t k = 0; k < s.children.size(); ++k)
        s.threads.emplace_back([&s, k] { s.runSlot(static_cast<int>(k)); });
    return true;
}

// Returns at once. The slot threads notice the flag and do the work; waitFinished() or the
// destructor waits for them.
void Station::stop()
{
    state_->askStop();
}

bool Station::finished() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running == 0;
}

// False means the time ran out. The condition is tested on each wake-up, as the signal also comes
// when a single slot ends.
bool Station::waitFinished(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return state_->running == 0; });
}

void Station::nextUnit(int slot)
{
    State &s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (slot < 1 || slot > static_cast<int>(s.children.size()) ||
            !s.slots[static_cast<size_t>(slot - 1)].waitingForOperator)
            return;
        // Cleared under the lock together with the test above, so two quick calls for the same
        // slot send one "next".
        s.slots[static_cast<size_t>(slot - 1)].waitingForOperator = false;
    }
    s.tell(slot - 1, "next\n");
    s.changed(slot);
}

void Station::setEventSink(EventSink sink)
{
    // Stored without a lock, so it belongs before start(), whose first events and threads already
    // use the sink.
    state_->sink = std::move(sink);
}

std::string Station::refusal() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->refusal;
}

// Returns a copy made under the lock: the caller sees one consistent moment and may keep it while
// the slots go on.
std::vector<SlotStatus> Station::slots() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->slots;
}

StationTotals Station::totals() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    StationTotals totals;
    for (const SlotStatus &status : state_->slots) {
        totals.done += status.done;
        totals.failed += status.failed;
    }
    totals.total = totals.done + totals.failed;
    totals.notLogged = state_->notLogged;
    return totals;
}

// An interrupted slot gives 130 and outweighs failures elsewhere. Otherwise failed units, a slot
// that gave up or a missing log entry give 2, and 0 means none of these.
int Station::exitStatus() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    bool failed = state_->notLogged > 0;
    for (const SlotStatus &status : state_->slots) {
        if (status.interrupted)
            return 130;
        failed = failed || status.failed > 0 || status.gaveUp;
    }
    return failed ? 2 : 0;
}

// Runs the reader once, collects the JSON it prints and fills *job from it. On failure *message
// says why and *job is left as it was.
bool LoadStationJob(const std::string &jobFile, StationJob *job, std::string *message)
{
    // korvex-flash reads and checks job files: the station asks it, so that
    // a job means the same here as on its command line.
    constexpr int DESCRIBE_TIMEOUT_MS = 30000;
    ChildProcess reader;
    ChildOptions options;
    options.program = ProgramBeside("korvex-flash");
    options.arguments = {"--job", jobFile, "--describe-station-job"};
    options.pipeStdin = false;
    options.stderrFile = NullDevicePath();
    std::string why;
    if (!reader.start(options, &why)) {
        *message = options.program + " cannot be started to read the job: " + why;
        return false;
    }
    std::string output;
    const auto until = Clock::now() + std::chrono::milliseconds(DESCRIBE_TIMEOUT_MS);
    // Reads until the output ends or the time is up. The timeout itself is not reported: a cut
    // answer fails to parse below and ends as "no answer".
    while (Clock::now() < until && reader.readOutput(&output, READ_STEP_MS) >= 0) {}
    int status = 0;
    // A reader that is still there after this short wait is killed, and status then keeps its 0.
    if (!reader.wait(READ_STEP_MS, &status))
        reader.kill();
    const Json described = Json::parse(output, nullptr, false);
    if (described.is_discarded() || !described.is_object()) {
        *message = "job file " + jobFile + ": no answer from " + options.program +
                   " (exit status " + std::to_string(status) + ")";
        return false;
    }
    // A refusal comes as valid JSON with a text of its own, which is passed on unchanged.
    if (described.contains("refused")) {
        *message = text(described, "refused");
        return false;
    }
    try {
        // Filled beside *job because at() and get() throw on a missing or mistyped field; the
        // caller's job is replaced once everything has been read.
        StationJob loaded;
        loaded.name = described.at("name").get<std::string>();
        loaded.ports = described.at("ports").get<std::vector<std::string>>();
        loaded.runArguments = described.at("runArguments").get<std::vector<std::string>>();
        for (const Json &file : described.at("files"))
            loaded.files.push_back(
                {file.at("path").get<std::string>(), file.at("memory").get<std::string>(),
                 file.at("crc32").get<uint32_t>(), file.at("imageCrc32").get<uint32_t>()});
        loaded.serial = described.at("serial").get<bool>();
        loaded.serialFile = described.at("serialFile").get<std::string>();
        if (described.contains("notices"))
            loaded.notices = described.at("notices").get<std::vector<std::string>>();
        loaded.serialPlacement = described.at("serialPlacement").get<std::string>();
        loaded.csvFile = described.at("csvFile").get<std::string>();
        loaded.nextEnter = described.at("nextEnter").get<bool>();
        // The store's fields come as a group: when "store" is there, the five after it are
        // required, and a missing one makes the whole description fail.
        if (described.contains("store")) {
            loaded.store = described.at("store").get<std::string>();
            loaded.product = described.at("product").get<std::string>();
            loaded.stationName = described.at("station").get<std::string>();
            loaded.operatorName = described.at("operator").get<std::string>();
            loaded.jobSha256 = described.at("jobSha256").get<std::string>();
        }
        *job = std::move(loaded);
    } catch (const Json::exception &error) {
        *message = "job file " + jobFile + ": " + options.program +
                   " described it in a way not understood: " + error.what();
        return false;
    }
    return true;
}

}  // namespace korvex
