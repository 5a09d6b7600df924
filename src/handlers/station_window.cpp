// The production station's window. The station's listener runs on the
// station's threads: it only sets the slot's bit in `dirtySlots`. The
// window's timer, on the window's thread, takes the bits and draws those
// slots from one snapshot, so a slot that hangs or crashes never blocks the
// window.

#include "handlers/station_window.h"

#include "handlers/handlers.h"
#include "handlers/window_extras.h"
#include "jobs/bootloader_image.h"
#include "rules/availability.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/run_state.h"
#include "station/port_match.h"

#include "ports.h"
#include "progressbar.h"
#include "userint.h"
#include "utility.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using korvex::SlotStatus;
using korvex::Station;
using korvex::StationJob;
using korvex::StationTotals;

// Stays 0 until loadStationPanel() has loaded the window, and goes back to 0 if loading fails.
// Showing code tests it with <= 0, so a status or total that arrives without a window is dropped
// instead of drawn on an invalid panel.
int panelStationHandle = 0;

namespace {

// The station of the last Start; kept after it ended, for its last snapshot.
std::mutex stationMutex;  // guards the pointer, not the station
// begin() puts a new station here once it has started, and endStation() takes it out. A non-null
// pointer therefore doesn't mean a running station: ask finished() as well, as stationRunning()
// does.
std::unique_ptr<Station> station;
// Set by the listener, taken by the timer: one bit per slot.
std::atomic<unsigned> dirtySlots{0};
// Whether the end of the last station has been shown (and the lock taken off).
bool endShown = true;
// The unit after which the operator pressed Next unit, per slot: the slot
// goes on waiting until its next unit begins, and one press is one unit.
std::map<int, int> nextPressedAfter;
// Written by showSlotStatus() and read when Next unit is pressed, so that a press is booked
// against the unit the operator was looking at.
std::map<int, int> shownUnit;  // the unit each tile shows

// Why a slot's worker ended without running (a port not listed, an option
// refused): its own last event, {"event":"slot_result",..."reason","remedy"}.
struct WorkerEnd {
    std::string reason, remedy;
};
// Guards `workerEnds`, which the station's event sink fills and the window reads while it draws a
// tile.
std::mutex workerEndsMutex;
std::map<int, WorkerEnd> workerEnds;

// Gets the station's event lines through the sink set in begin() and keeps the last slot_result of
// each slot for workerEndText(). A later result for the same slot replaces the earlier one.
void keepWorkerEnd(const std::string &line)
{
    // A cheap text search first, so that the many other events are not parsed at all. The exact
    // test of the "event" field follows after parsing.
    if (line.find("\"slot_result\"") == std::string::npos)
        return;
    // With exceptions turned off, a line that is not valid JSON gives a discarded value. That is
    // not an object, so the next test drops it.
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || event.value("event", "") != "slot_result" ||
        !event.contains("slot") || !event["slot"].is_number_integer())
        return;
    WorkerEnd end;
    if (event.contains("reason") && event["reason"].is_string())
        end.reason = event["reason"].get<std::string>();
    if (event.contains("remedy") && event["remedy"].is_string())
        end.remedy = event["remedy"].get<std::string>();
    // Locked only for the store: parsing is done by now, so the window does not wait for it.
    std::lock_guard<std::mutex> lock(workerEndsMutex);
    workerEnds[event["slot"].get<int>()] = end;
}

// The worker's own words for a slot that ended by itself.
std::string workerEndText(const SlotStatus &s)
{
    // The reason in the status comes first when the slot gave up. What the worker said, and then
    // the bare exit status, are the fallbacks.
    if (s.gaveUp && !s.endReason.empty())
        return "Ended: " + s.endReason;
    WorkerEnd end;
    {
        // The entry is copied under the lock and the text is built after it, since the sink may
        // replace the entry at any moment.
        std::lock_guard<std::mutex> lock(workerEndsMutex);
        const auto it = workerEnds.find(s.slot);
        if (it != workerEnds.end())
            end = it->second;
    }
    if (end.reason.empty())
        return "The slot's worker ended with exit status " + std::to_string(s.exitStatus) + ".";
    std::string text = end.reason;
    // Reason and remedy become two sentences: "port not listed" with "Check the cable." gives
    // "port not listed. Check the cable." A reason that already ends in a full stop gets no second
    // one.
    if (!text.empty() && text.back() != '.')
        text += ".";
    return text + (end.remedy.empty() ? "" : " " + end.remedy);
}

// A slot that ended by itself, not asked to and with no unit of its own to show.
bool endedByItself(const SlotStatus &s)
{
    // A unit's own PASS or FAIL takes precedence, so a slot with a result is not counted here.
    // Status 130 is left out because showEnd() reports it as a stop in the middle of a unit, not
    // as a slot that failed to run.
    return s.phase == "ended" && s.last == SlotStatus::Result::None && !s.interrupted &&
           ((s.exitStatus > 0 && s.exitStatus != 130) || s.gaveUp);
}

// The lock covers reading the pointer, not its use afterwards. The result stays valid until
// begin() or endStation() replaces the station, so use it at once on the window's thread and don't
// store it.
Station *current()
{
    std::lock_guard<std::mutex> lock(stationMutex);
    return station.get();
}

void setText(int control, const std::string &text)
{
    SetCtrlVal(panelStationHandle, control, text.c_str());
}

void tell(const std::string &text)
{
    setText(STATION_MESSAGE, text);
}

// The controls that choose the job, usable only while no station runs.
void chooseJobAllowed(bool allowed)
{
    char jobFile[TEXT_FIELD_SIZE] = "";
    GetCtrlVal(panelStationHandle, STATION_JOB_FILE, jobFile, sizeof jobFile);
    // The ports and the sign of the next unit come from the job file when one is named, so these
    // two stay dimmed even when a job may be chosen. With an empty job file field they follow
    // `allowed`.
    const bool settings = allowed && jobFile[0] == '\0';
    SetCtrlAttribute(panelStationHandle, STATION_JOB_FILE, ATTR_DIMMED, !allowed);
    SetCtrlAttribute(panelStationHandle, STATION_SELECT_JOB, ATTR_DIMMED, !allowed);
    SetCtrlAttribute(panelStationHandle, STATION_PORTS, ATTR_DIMMED, !settings);
    SetCtrlAttribute(panelStationHandle, STATION_NEXT_SIGN, ATTR_DIMMED, !settings);
    SetCtrlAttribute(panelStationHandle, STATION_START, ATTR_DIMMED, !allowed);
    // Stop is the opposite of Start: exactly one of the two is usable after this call.
    SetCtrlAttribute(panelStationHandle, STATION_STOP, ATTR_DIMMED, allowed);
}

std::string phaseText(const SlotStatus &s)
{
    if (s.phase == "waiting")
        return s.waitingForOperator ? "Connect the next unit, then press Next unit."
                                    : "Waiting for the next unit.";
    if (s.phase == "connecting")
        return "Connecting to the bootloader.";
    if (s.phase == "programming flash")
        return "Programming the flash.";
    if (s.phase == "programming EEPROM")
        return "Programming the EEPROM.";
    if (s.phase == "starting")
        return "Starting the application.";
    if (s.phase == "ended")
        return s.interrupted ? "Ended in the middle of a unit: that unit is incomplete." : "Ended.";
    // A phase with no sentence of its own is shown by its raw name, so a new phase still appears
    // on the tile.
    return s.phase;
}

// The phases in which a unit is being worked on. They light the lamp yellow and reset the progress
// bar in showSlotStatus(), so a phase added to phaseText() may belong here too.
bool busy(const std::string &phase)
{
    return phase == "connecting" || phase == "programming flash" || phase == "programming EEPROM" ||
           phase == "starting";
}

// Leaves out what is not known yet: unit 0 means no unit has begun. A full line reads "Slot 2:
// COM4, unit 7, serial 1042"; before the first unit it is "Slot 2: COM4".
std::string unitLine(const SlotStatus &s)
{
    std::string line = "Slot " + std::to_string(s.slot) + ": " + s.port;
    if (s.unit > 0)
        line += ", unit " + std::to_string(s.unit);
    if (s.hasSerial)
        line += ", serial " + std::to_string(s.serial);
    return line;
}

// Padded to eight digits, so that 0x1A2B reads "00001A2B" and can be compared with other tools
// digit by digit.
std::string crcText(uint32_t crc)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(crc));
    return text;
}

// "CRC-32 1A2B3C4D, /path/app.hex": the CRC-32 first, where a long path
// cannot push it out of sight.
void showFiles(const StationJob &job)
{
    // These names must match the `memory` text that addFile() gives a file. A memory without a
    // file in the job shows "none", which also wipes the text of the job before.
    for (const char *memory : {"flash", "eeprom"}) {
        std::string text = "none";
        for (const StationJob::File &file : job.files)
            if (file.memory == memory)
                text = "CRC-32 " + crcText(file.crc32) + ", " + file.path;
        setText(std::strcmp(memory, "eeprom") == 0 ? STATION_EEPROM_FILE : STATION_FLASH_FILE,
                text);
    }
}

}  // namespace

// Shows the tiles of the slots in use and hides the rest. Next unit starts dimmed on each tile and
// is enabled by showSlotStatus(), so call this before drawing the statuses, as begin() does; the
// other way round the buttons would stay dimmed.
void showStationTiles(size_t slots, bool nextEnter)
{
    for (int slot = 1; slot <= STATION_TILES; ++slot) {
        const bool used = static_cast<size_t>(slot) <= slots;
        for (int part :
             {TILE_UNIT, TILE_RESULT, TILE_PROGRESS, TILE_DETAIL, TILE_CYCLE, TILE_CHART})
            SetCtrlAttribute(panelStationHandle, stationTileControl(slot, part), ATTR_VISIBLE,
                             used);
        SetCtrlAttribute(panelStationHandle, stationTileControl(slot, TILE_NEXT), ATTR_VISIBLE,
                         used && nextEnter);
        SetCtrlAttribute(panelStationHandle, stationTileControl(slot, TILE_NEXT), ATTR_DIMMED, 1);
    }
}

namespace {

// The end of a station: the lock goes, the job may be chosen again, and the
// message says how it ended.
void showEnd(Station &s)
{
    // Set first, so that drawDirtySlots() runs this once for a station and not again on each later
    // tick.
    endShown = true;
    // Draws all slots from a new snapshot, whatever their dirty bits say, so the last state of
    // each one is on its tile.
    const std::vector<SlotStatus> slots = s.slots();
    for (const SlotStatus &slot : slots)
        showSlotStatus(slot);
    const StationTotals totals = s.totals();
    showStationTotals(totals);
    endRunFigures();
    showRunFigures(false);
    uiLockSettings(0);
    chooseJobAllowed(true);
    const std::string refusal = s.refusal();
    const int status = s.exitStatus();
    // The first match wins: a refusal, then a stop in mid-unit, then status 2. Status 2 with no
    // failed unit means that a slot ended without running properly; with one failed unit the text
    // is "The station has ended; 1 unit failed."
    std::string text = "The station has ended";
    if (!refusal.empty())
        text += ": " + refusal;
    else if (status == 130)
        text += " in the middle of a unit: that unit is incomplete. Program it again.";
    else if (status == 2 && totals.failed == 0)
        text += ": a slot ended by itself (its tile says why).";
    else if (status == 2)
        text += "; " + std::to_string(totals.failed) +
                (totals.failed == 1 ? " unit failed." : " units failed.");
    else
        text += totals.total > 0 ? "; every unit passed." : ".";
    tell(text);
}

void drawDirtySlots()
{
    Station *s = current();
    if (!s)
        return;
    // Takes and clears the bits in one step, and does so before the snapshot. A change after this
    // line sets its bit again and is drawn at the next tick. With the snapshot first, a change
    // between the two would have its bit cleared without being drawn.
    const unsigned dirty = dirtySlots.exchange(0);
    if (dirty != 0) {
        // Slot 3 has bit 2, so its mask is 4. The limits keep the shift inside the 32 bits that
        // listener() uses.
        for (const SlotStatus &slot : s->slots())
            if (slot.slot >= 1 && slot.slot <= 32 && (dirty & (1u << (slot.slot - 1))))
                showSlotStatus(slot);
        showStationTotals(s->totals());
    }
    // Refreshed at each tick, even when no slot has changed.
    showRunFigures(true);
    if (!endShown && s->finished())
        showEnd(*s);
}

// The ports of a text: spaces or commas between them.
std::vector<std::string> portsOf(const std::string &text)
{
    std::vector<std::string> ports;
    std::string port;
    // The added space ends the last port, which would otherwise not be stored. "COM3, COM4" gives
    // two ports: the empty piece between the comma and the space is skipped.
    for (char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!port.empty())
                ports.push_back(port);
            port.clear();
        } else {
            port += c;
        }
    }
    return ports;
}

// Turns the bytes up to the terminating zero into two digits each: "AT" and a carriage return give
// "41540d".
std::string hexOf(const char *bytes)
{
    std::string hex;
    char pair[3];
    for (const char *b = bytes; *b; ++b) {
        // Without the cast, a byte such as 0xE9 could be negative where char is signed. It would
        // print as ffffffe9, and the three-character buffer would keep just "ff".
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(*b));
        hex += pair;
    }
    return hex;
}

// An option of the Options page that the window uses (one that cannot be
// used is ignored there, and so here).
bool usable(DeviceOptions only)
{
    // The caller passes options with a single field set, so that a problem found here belongs to
    // that field and not to another one.
    std::vector<std::string> problems;
    optionUse(only, &problems);
    return problems.empty();
}

// A firmware file of the job, checked as a run reads it; *argument is the
// file as -f/-e take it.
bool addFile(const std::string &path, int memory, const std::string &binaryAt,
             const ImagePlan &plan, StationJob *job, std::string *argument, std::string *message)
{
    HexImageSummary summary;
    HexFileError error{};
    const char *name = memory == MEMORY_EEPROM ? "EEPROM" : "flash";
    // Summarized under the same plan that chose the options, so the CRC-32 shown in the window is
    // that of the planned image. On failure neither the job nor *argument is changed.
    if (summarizePlannedFile(path, plan, &summary, &error) != HEX_LOAD_OK) {
        std::string why = error.reason[0] ? error.reason : "cannot be used";
        if (error.line > 0)
            why = "line " + std::to_string(error.line) + ": " + why;
        *message = std::string("The ") + name + " file " + path + " cannot be used: " + why + ".";
        return false;
    }
    *argument = path;
    // A raw binary carries no addresses, so its start goes with the path: "app.bin" at "0x2000"
    // becomes "app.bin@0x2000". Other formats are passed as the plain path.
    if (std::strcmp(summary.format, "raw binary") == 0)
        *argument += "@" + binaryAt;
    job->files.push_back(
        {path, memory == MEMORY_EEPROM ? "eeprom" : "flash", summary.crc32, summary.fileCrc32});
    return true;
}

// Runs on the station's threads, so it must not touch controls or take the window's locks. Slot 1
// is bit 0; a number outside 1 to 32 is ignored, as shifting a 32-bit value by 32 or more is
// undefined.
void listener(int slot)
{
    if (slot >= 1 && slot <= 32)
        dirtySlots.fetch_or(1u << (slot - 1));
}

// A job file being read for Start; the window's thread only.
struct JobReading {
    // Must be joined before this object is destroyed: destroying a std::thread that is still
    // joinable ends the program. jobRead() and endStation() both do that.
    std::thread thread;
    // Set last by the thread. Until it is true, `ok`, `job` and `message` belong to the thread and
    // the window must not read them.
    std::atomic<bool> done{false};
    bool ok = false;
    StationJob job;
    std::string message;
};
// Non-null from Start until jobRead() or endStation() has taken the result, which is also how a
// second Start during a read is turned away.
std::unique_ptr<JobReading> reading;

void begin(StationJob job);

// Has two ways to begin(). A named job file is read on a thread, and jobRead() goes on from the
// timer; without one, the job is built from the current settings and begun right here. A refused
// Start leaves the station as it was.
void start()
{
    Station *running = current();
    if (running && !running->finished())
        return;
    if (config.flagConnected != 0 || windowJobPending()) {
        tell("The main window is connected or busy: disconnect it first, the station needs the "
             "ports.");
        return;
    }
    if (reading)
        return;
    char jobFile[TEXT_FIELD_SIZE] = "";
    GetCtrlVal(panelStationHandle, STATION_JOB_FILE, jobFile, sizeof jobFile);
    if (jobFile[0] != '\0') {
        // korvex-flash reads and checks the job, its firmware files too: on a
        // thread of its own, so that a slow file never holds up the window.
        reading = std::make_unique<JobReading>();
        // The thread gets the plain pointer, which stays good because `reading` is released only
        // after the join. The path is copied into the closure, since `jobFile` is gone when
        // start() returns.
        JobReading *r = reading.get();
        const std::string path = jobFile;
        r->thread = std::thread([r, path] {
            r->ok = korvex::LoadStationJob(path, &r->job, &r->message);
            r->done = true;
        });
        SetCtrlAttribute(panelStationHandle, STATION_START, ATTR_DIMMED, 1);
        tell("Reading the job file...");
        return;
    }
    StationJob job;
    std::string message;
    char ports[TEXT_FIELD_SIZE] = "";
    GetCtrlVal(panelStationHandle, STATION_PORTS, ports, sizeof ports);
    int next = NEXT_ANSWER;
    GetCtrlVal(panelStationHandle, STATION_NEXT_SIGN, &next);
    if (!stationJobFromSettings(ports, next, &job, &message)) {
        tell(message);
        return;
    }
    begin(std::move(job));
}

// The job that was read: its station starts, or why it cannot.
void jobRead()
{
    // Called at each tick, so it leaves at once while the file is still being read.
    if (!reading || !reading->done)
        return;
    // Does not hold up the window: `done` is the last thing the thread sets.
    reading->thread.join();
    // Empties `reading` before the checks below, so that Start works again after any of the
    // returns and the result is freed with `r`.
    const std::unique_ptr<JobReading> r = std::move(reading);
    SetCtrlAttribute(panelStationHandle, STATION_START, ATTR_DIMMED, 0);
    if (!r->ok) {
        tell(r->message.empty() ? "The job file cannot be used." : r->message);
        return;
    }
    // The main window may have connected meanwhile.
    if (config.flagConnected != 0 || windowJobPending()) {
        tell("The main window is connected or busy: disconnect it first, the station needs the "
             "ports.");
        return;
    }
    begin(std::move(r->job));
}

void begin(StationJob job)
{
    // Checked before anything is changed, because a slot without a tile would run unseen. The job
    // shown in the window and the last station stay as they are.
    if (job.ports.size() > STATION_TILES) {
        tell("The job names " + std::to_string(job.ports.size()) +
             " ports; the window shows at most " + std::to_string(STATION_TILES) + " slots.");
        return;
    }
    setText(STATION_JOB_NAME, job.name);
    showFiles(job);
    // Copied now, since the job is moved into the station below and is needed again after the
    // start.
    const bool nextEnter = job.nextEnter;
    const std::vector<std::string> notices = job.notices;
    auto next = std::make_unique<Station>(std::move(job));
    std::string error;
    // The lock comes first: from the first worker on, the ports are the station's.
    uiLockSettings(1);
    // Cleared before the start: bits left by the last station would be taken for the new one's,
    // and clearing them after the start could lose the first changes of the new slots.
    dirtySlots = 0;
    {
        std::lock_guard<std::mutex> lock(workerEndsMutex);
        workerEnds.clear();
    }
    // Set before start(), so that the first events of the workers are not missed. Both calls run
    // wherever the station reports its events, so they must not rely on the window's thread.
    next->setEventSink([](const std::string &line) {
        keepWorkerEnd(line);
        stationRunEvent(line);
    });
    startRunFigures();
    // On failure the lock is taken off again and `next` is destroyed on return; `station` still
    // holds the previous one, whose end has already been shown.
    if (!next->start(listener, &error)) {
        uiLockSettings(0);
        tell("The station cannot start: " + error);
        return;
    }
    // The old station is swapped out under the lock but destroyed after it, so that stopStation()
    // and stationRunning() don't have to wait for its destructor.
    std::unique_ptr<Station> old;
    {
        std::lock_guard<std::mutex> lock(stationMutex);
        old = std::move(station);
        station = std::move(next);
    }
    old.reset();  // ended: nothing to wait for
    // From here on the timer watches for the end of this station.
    endShown = false;
    // Unit numbers start anew with each station. A press kept from unit 3 of the last one would
    // leave Next unit dimmed at unit 3 of this one.
    nextPressedAfter.clear();
    shownUnit.clear();
    chooseJobAllowed(false);
    Station *s = current();
    const std::vector<SlotStatus> slots = s->slots();
    // Before the statuses, because it dims each Next unit button that showSlotStatus() may then
    // enable.
    showStationTiles(slots.size(), nextEnter);
    for (const SlotStatus &slot : slots)
        showSlotStatus(slot);
    showStationTotals(s->totals());
    showRunFigures(false);
    std::string running =
        "Running: " + std::to_string(slots.size()) + (slots.size() == 1 ? " slot." : " slots.");
    // Told once, as korvex-flash tells it for the same job.
    for (const std::string &notice : notices)
        running += " Note: " + notice + ".";
    tell(running);
}

void loadStationPanel()
{
    // A negative result is an error. The handle is set back to 0, so the next press of the button
    // that shows the window tries again.
    panelStationHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_STATION);
    if (panelStationHandle < 0) {
        const std::string why = "The station window cannot be loaded: " + GetLastUiErrorText();
        panelStationHandle = 0;
        MessagePopup("korvex GUI Message", why.c_str());
        return;
    }
    for (int slot = 1; slot <= STATION_TILES; ++slot) {
        // The resource holds plain slides, which are converted once after loading. In manual mode
        // the bar moves only when showSlotStatus() sets a percentage.
        const int bar = stationTileControl(slot, TILE_PROGRESS);
        ProgressBar_ConvertFromSlide(panelStationHandle, bar);
        ProgressBar_Start(panelStationHandle, bar, "");
        ProgressBar_SetAttribute(panelStationHandle, bar, ATTR_PROGRESSBAR_UPDATE_MODE,
                                 VAL_PROGRESSBAR_MANUAL_MODE);
    }
    // Copied under the lock and used after it, so that `configMutex` is not held while a control
    // is set.
    int port;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        port = config.selectedComPort;
    }
    if (port > 0)
        setText(STATION_PORTS, "COM" + std::to_string(port));
    setText(STATION_JOB_NAME, "current settings");
}

}  // namespace

// The controls of the tiles lie at a fixed step, with slots counted from 1: part p of slot 3 is
// STATION_TILE_FIRST + 2 * STATION_TILE_STEP + p. buttonStationNextUnit() turns this round, which
// works only while each part is smaller than the step.
int stationTileControl(int slot, int part)
{
    return STATION_TILE_FIRST + STATION_TILE_STEP * (slot - 1) + part;
}

// False for a station that has ended, even though it is still kept for its last snapshot.
bool stationRunning(void)
{
    std::lock_guard<std::mutex> lock(stationMutex);
    return station && !station->finished();
}

// Asks the station to stop and leaves the rest to the timer, which calls showEnd() once finished()
// is true. The lock is held during the call, so the station cannot be replaced or destroyed under
// it.
void stopStation(void)
{
    std::lock_guard<std::mutex> lock(stationMutex);
    if (station)
        station->stop();
}

// Ends everything and waits for it: first a job file still being read, then the workers. It may
// take as long as that read. A second call finds nothing left to do.
void endStation(void)
{
    if (reading) {
        reading->thread.join();
        reading.reset();
    }
    std::unique_ptr<Station> ended;
    {
        // Taken out under the lock but stopped and destroyed outside it, so others who ask for the
        // station get "none" at once instead of waiting for the workers.
        std::lock_guard<std::mutex> lock(stationMutex);
        ended = std::move(station);
    }
    if (ended)
        ended->stop();
    ended.reset();  // waits for every worker
}

// Draws one tile from one snapshot, on the window's thread. A result outranks the phase, so PASS
// or FAIL stays lit while the slot waits for its next unit.
void showSlotStatus(const SlotStatus &s)
{
    if (s.slot < 1 || s.slot > STATION_TILES || panelStationHandle <= 0)
        return;
    const int panel = panelStationHandle;
    setText(stationTileControl(s.slot, TILE_UNIT), unitLine(s));
    const int led = stationTileControl(s.slot, TILE_RESULT);
    const char *label;
    // Yellow is left for a running unit; the other lit cases set their own colour, and the waiting
    // case turns the lamp off.
    int colour = VAL_YELLOW;
    bool on = true;
    if (s.last == SlotStatus::Result::Pass) {
        label = "PASS";
        colour = VAL_GREEN;
    } else if (s.last == SlotStatus::Result::Fail) {
        label = "FAIL";
        colour = VAL_RED;
    } else if (busy(s.phase)) {
        label = "Running";
    } else if (endedByItself(s)) {
        label = "Ended";
        colour = VAL_RED;
    } else {
        label = s.phase == "ended" ? "Ended" : "Waiting";
        on = false;
    }
    SetCtrlAttribute(panel, led, ATTR_ON_COLOR, colour);
    SetCtrlAttribute(panel, led, ATTR_LABEL_TEXT, label);
    SetCtrlVal(panel, led, on ? 1 : 0);

    const int bar = stationTileControl(s.slot, TILE_PROGRESS);
    std::string left;
    // A negative time or percentage means that there is no estimate, and at 100 % nothing is left
    // to tell.
    if (s.secondsLeft >= 0 && s.percent >= 0 && s.percent < 100) {
        // At least 1, so the bar does not say "0 s left" while work goes on. Rounding comes before
        // the split: 125.4 gives "2 min 05 s left" and 59.6 gives "1 min 00 s left".
        const long seconds = std::max(1L, std::lround(s.secondsLeft));
        char text[48];
        if (seconds < 60)
            std::snprintf(text, sizeof text, "%ld s left", seconds);
        else
            std::snprintf(text, sizeof text, "%ld min %02ld s left", seconds / 60, seconds % 60);
        left = text;
    }
    // A new unit starts the bar again; a finished one keeps where it stood.
    if (s.percent >= 0)
        ProgressBar_SetPercentage(panel, bar, std::fmin(s.percent, 100.0), left.c_str());
    else if (s.last == SlotStatus::Result::None && busy(s.phase))
        ProgressBar_SetPercentage(panel, bar, 0.0, "");

    // The default text, which a failed unit may replace below. For a slot that gave up, the reason
    // for giving up stays unless the unit was interrupted.
    std::string detail = endedByItself(s) || s.gaveUp ? workerEndText(s) : phaseText(s);
    if (s.last == SlotStatus::Result::Fail && s.interrupted) {
        // Stop closed the port under the unit: the port's complaint is not
        // what went wrong.
        detail = "Stopped in the middle of the unit: it is incomplete. Program it again.";
    } else if (s.last == SlotStatus::Result::Fail && !s.gaveUp) {
        detail = s.reason;
        if (!s.remedy.empty())
            detail += (detail.empty() ? "" : " ") + s.remedy;
    }
    setText(stationTileControl(s.slot, TILE_DETAIL), detail);
    shownUnit[s.slot] = s.unit;
    const auto pressed = nextPressedAfter.find(s.slot);
    // A press holds for the unit it was made at. Pressed after unit 4, the button stays dimmed
    // through redraws that still say unit 4, and is usable when the slot waits after unit 5.
    // Without this test a redraw before the station acts on the press would enable it again.
    const bool asked = pressed != nextPressedAfter.end() && pressed->second == s.unit;
    SetCtrlAttribute(panel, stationTileControl(s.slot, TILE_NEXT), ATTR_DIMMED,
                     s.waitingForOperator && !asked ? 0 : 1);
}

void showStationTotals(const StationTotals &t)
{
    if (panelStationHandle <= 0)
        return;
    setText(STATION_COUNTERS, "Done " + std::to_string(t.done) + "   Failed " +
                                  std::to_string(t.failed) + "   Total " + std::to_string(t.total));
}

// Builds the ports and the command-line arguments of a job from the main window's settings. All is
// collected in a local job and moved to *job at the end, so on false *job is untouched and
// *message says why.
bool stationJobFromSettings(const std::string &portText, int next, StationJob *job,
                            std::string *message)
{
    JobSettings settings;
    // One copy for the whole job, so that a setting changed meanwhile cannot give a job made of
    // two states.
    copyJobSettings(&settings);
    StationJob j;
    j.name = "current settings";
    std::vector<std::string> texts = portsOf(portText);
    // The port of the main window stands in when the field is empty. A field with only spaces or
    // commas counts as empty too.
    if (texts.empty() && settings.selectedComPort > 0)
        texts.push_back("COM" + std::to_string(settings.selectedComPort));
    if (texts.empty()) {
        *message = "No port: name the slots' ports (COM3 COM4 ...) or choose a job file.";
        return false;
    }
    // The ports as korvex-flash --loop takes them: a USB identity without a
    // serial number is every adapter of its kind, and no port is two slots.
    std::vector<PortRequest> requests(texts.size());
    // All texts are parsed before the ports are matched, because finding one port named for two
    // slots needs the whole list.
    for (size_t k = 0; k < texts.size(); ++k)
        if (!parsePortRequest(texts[k], &requests[k], message))
            return false;
    if (!stationPorts(requests, ListSerialPorts(), &j.ports, message))
        return false;
    const DeviceOptions &o = settings.options;
    std::vector<std::string> &a = j.runArguments;
    // Only what the window shows: no settings file of the worker's own.
    a = {"--no-settings", "-b", std::to_string(settings.selectedBaudrate),
         settings.flagRS485 ? "--rs485" : "--no-rs485"};
    // Sent as hex digits, so that control characters and spaces in the pre-string pass through the
    // command line unchanged. An empty pre-string counts as none, even when sending is switched
    // on.
    if (settings.flagSendPreString && settings.preString[0] != '\0') {
        a.insert(a.end(), {"--prestring-hex", hexOf(settings.preString), "--wait",
                           std::to_string(settings.milliseconds)});
    } else {
        a.push_back("--no-prestring");
    }
    // Holds the reset option alone, so that a problem with another option does not drop this one.
    DeviceOptions one;
    one.reset = o.reset;
    if (!o.reset.empty() && usable(one))
        a.insert(a.end(), {"--reset", o.reset});
    if (o.rs485Rts == "1")
        a.push_back("--rs485-rts");
    const OptionUse use = optionUse(o);
    bool crc = false;
    for (const auto &[memory, path] :
         {std::pair<int, const char *>{MEMORY_FLASH, settings.pathToFlashHexfile},
          {MEMORY_EEPROM, settings.pathToEepromHexfile}}) {
        // A memory without a path is left out; the job needs at least one of the two, which is
        // checked after the loop.
        if (path[0] == '\0')
            continue;
        const bool flash = memory == MEMORY_FLASH;
        // The plan of the same memory serves both the summary and the CRC option below, so the
        // file shown and the worker's arguments agree.
        const ImagePlan &plan = flash ? use.flash : use.eeprom;
        std::string argument;
        if (!addFile(path, memory, flash ? o.flashBinaryAt : o.eepromBinaryAt, plan, &j, &argument,
                     message))
            return false;
        a.insert(a.end(), {flash ? "-f" : "-e", argument});
        if (plan.crc.wanted) {
            a.insert(a.end(), {flash ? "--crc32-at" : "--eeprom-crc32-at",
                               flash ? o.flashCrc32At : o.eepromCrc32At});
            crc = true;
        }
    }
    if (j.files.empty()) {
        *message = "No firmware file: name the flash or the EEPROM file in the main window, or "
                   "choose a job file.";
        return false;
    }
    // Passed only when a file's plan asks for a CRC; without one there is nothing to overwrite.
    if (crc && o.crc32Overwrite == "1")
        a.push_back("--crc32-overwrite");
    const bool preString = settings.flagSendPreString && settings.preString[0] != '\0';
    if (next == NEXT_ANSWER && preString) {
        *message = "With a pre-string a bootloader answers at once again, from the unit just "
                   "programmed: let the next unit be told by its port or by Next unit.";
        return false;
    }
    // Any value other than the port or Next unit counts as the answer of the bootloader. The check
    // above has already refused that choice together with a pre-string.
    a.insert(a.end(), {"--next", next == NEXT_PORT    ? "port"
                                 : next == NEXT_ENTER ? "enter"
                                                      : "answer"});
    j.nextEnter = next == NEXT_ENTER;
    *job = std::move(j);
    return true;
}

// ---- Handlers ---------------------------------------------------------------------------------

int panelStationCB(int, int event, void *, int, int)
{
    if (event == EVENT_CLOSE)
        HidePanel(panelStationHandle);
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonShowStation)
{
    if (event != EVENT_COMMIT)
        return 0;
    if (panelStationHandle <= 0)
        loadStationPanel();
    if (panelStationHandle > 0)
        DisplayPanel(panelStationHandle);
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonCloseStation)
{
    if (event == EVENT_COMMIT)
        HidePanel(panelStationHandle);
    return 0;
}

// Runs on the operator's own entry and is also called by buttonSelectStationJob(), so both ways to
// name a file leave the window in the same state.
KORVEX_CTRL_CALLBACK(stringStationJobFile)
{
    if (event != EVENT_COMMIT)
        return 0;
    char path[TEXT_FIELD_SIZE] = "";
    GetCtrlVal(panelStationHandle, STATION_JOB_FILE, path, sizeof path);
    // A job file names its own ports and its own sign of the next unit.
    SetCtrlAttribute(panelStationHandle, STATION_PORTS, ATTR_DIMMED, path[0] != '\0');
    SetCtrlAttribute(panelStationHandle, STATION_NEXT_SIGN, ATTR_DIMMED, path[0] != '\0');
    setText(STATION_JOB_NAME, path[0] != '\0' ? path : "current settings");
    // The files of the new job are not known until it is read; begin() fills these in through
    // showFiles().
    setText(STATION_FLASH_FILE, "");
    setText(STATION_EEPROM_FILE, "");
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonSelectStationJob)
{
    if (event != EVENT_COMMIT)
        return 0;
    char path[TEXT_FIELD_SIZE] = "";
    GetCtrlVal(panelStationHandle, STATION_JOB_FILE, path, sizeof path);
    const std::string folder = folderOfPath(path);
    // A positive result means that a file was chosen. After Cancel or an error the field keeps the
    // old job file.
    if (FileSelectPopup(folder.c_str(), "*.job", "*.job;*.ini", "Select Job File", VAL_LOAD_BUTTON,
                        0, 0, 1, 0, path, sizeof path) > 0) {
        SetCtrlVal(panelStationHandle, STATION_JOB_FILE, path);
        // Setting a control's value from code does not raise its commit event, so the handler is
        // called directly.
        stringStationJobFile(panel, STATION_JOB_FILE, EVENT_COMMIT, nullptr, 0, 0);
    }
    return 0;
}

KORVEX_CTRL_CALLBACK(stringStationPorts)
{
    (void)event;  // read when Start is pressed
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonStationStart)
{
    if (event == EVENT_COMMIT)
        start();
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonStationStop)
{
    if (event != EVENT_COMMIT)
        return 0;
    stopStation();
    // Dimmed at once, so the request is made once. showEnd() makes Start usable again when the
    // slots have ended.
    SetCtrlAttribute(panelStationHandle, STATION_STOP, ATTR_DIMMED, 1);
    tell("Stopping: every slot ends within 2 s.");
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonStationNextUnit)
{
    if (event != EVENT_COMMIT)
        return 0;
    // The reverse of stationTileControl(): the division drops the part, so any control of a tile
    // gives its slot.
    const int slot = (control - STATION_TILE_FIRST) / STATION_TILE_STEP + 1;
    // Pressed once: usable again when the slot waits after its next unit.
    SetCtrlAttribute(panelStationHandle, control, ATTR_DIMMED, 1);
    // Uses the unit on the tile, not a newer one from the station, as the press answers what the
    // operator saw. A slot not drawn yet gives 0, the number of a slot without a unit.
    nextPressedAfter[slot] = shownUnit[slot];
    std::lock_guard<std::mutex> lock(stationMutex);
    if (station)
        station->nextUnit(slot);
    return 0;
}

// Drives all the window's updates. The job that was read comes first, so a station begun in this
// tick is also drawn in it.
KORVEX_CTRL_CALLBACK(timerStation)
{
    if (event == EVENT_TIMER_TICK) {
        jobRead();
        drawDirtySlots();
    }
    return 0;
}

// Ties each handler to its name. A handler added to this window needs a row in the table, or it is
// not registered.
void registerStationCallbacks(void)
{
    RegisterPanelCallback("panelStationCB", panelStationCB);
    static const struct {
        const char *name;
        CtrlCallbackPtr callback;
    } controls[] = {
        {"buttonShowStation", buttonShowStation},
        {"buttonCloseStation", buttonCloseStation},
        {"stringStationJobFile", stringStationJobFile},
        {"buttonSelectStationJob", buttonSelectStationJob},
        {"stringStationPorts", stringStationPorts},
        {"buttonStationStart", buttonStationStart},
        {"buttonStationStop", buttonStationStop},
        {"buttonStationNextUnit", buttonStationNextUnit},
        {"timerStation", timerStation},
    };
    for (const auto &c : controls)
        RegisterCtrlCallback(c.name, c.callback);
}
