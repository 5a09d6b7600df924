/*
 * Runs programming jobs against the simulator and keeps what they did for the test to examine.
 * startConnected() connects first and notes how much the simulator had received and the log held,
 * so that the "since connect" readers return only what came later. runFor() then sets the file and
 * memory and runs the job, while RunRecorder collects the display's changes and, with recordIo_
 * set, wrappers around read and write log the port's traffic. That traffic sits in file-wide
 * variables because the wrappers are plain functions without an object; portIoMutex guards the
 * list.
 */
#include "program_fixture.h"

#include "handlers/gui_jobs.h"
#include "jobs/connection.h"
#include "jobs/programming.h"
#include "panel_model.h"
#include "rs232.h"
#include "state/config.h"
#include "state/controls.h"
#include "syscalls.h"
#include "userint.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

// The fastest rate of the list: the serial layer paces writes at the
// configured rate, and an unpaced simulator should not wait on it.
const int kTestBaud = 500000;
const char kSyncByte = 0x55;

// The port's system calls during a run, stamped where they are made: a write
// before it starts, a read when it has returned.
struct PortIo {
    std::chrono::steady_clock::time_point at;
    bool write = false;
    std::string bytes;
};
std::mutex portIoMutex;
std::vector<PortIo> portIo;
// The functions the wrappers pass their calls to; null until runFor() fills them. They are atomic
// because a job may call from a thread other than the one that set them.
std::atomic<decltype(SystemCallTable::read)::Function> realRead{nullptr};
std::atomic<decltype(SystemCallTable::write)::Function> realWrite{nullptr};

ssize_t recordingRead(int fd, void *buffer, size_t count)
{
    const ssize_t got = realRead.load()(fd, buffer, count);
    // Time-outs and errors leave no entry, and errno reaches the caller unchanged.
    if (got > 0) {
        const auto at = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(portIoMutex);
        portIo.push_back({at, false, std::string(static_cast<const char *>(buffer), size_t(got))});
    }
    return got;
}

ssize_t recordingWrite(int fd, const void *buffer, size_t count)
{
    const auto at = std::chrono::steady_clock::now();
    const ssize_t written = realWrite.load()(fd, buffer, count);
    // After a short write only the bytes that were accepted are kept, not all that were asked for.
    if (written > 0) {
        std::lock_guard<std::mutex> lock(portIoMutex);
        portIo.push_back(
            {at, true, std::string(static_cast<const char *>(buffer), size_t(written))});
    }
    return written;
}

double secondsFrom(std::chrono::steady_clock::time_point from,
                   std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

bool beginsWith(const std::string &text, const std::string &head)
{
    return text.compare(0, head.size(), head) == 0;
}

}  // namespace

// A headless view that keeps what the LED, the bar and the run buttons
// showed. Changes arrive on the thread that made them.
class RunRecorder : public korvex::ObserverView {
public:
    void controlChanged(int panel, int control, unsigned what) override
    {
        if (panel != tabMainPanelHandle)
            return;
        korvex::ControlState state;
        if (!korvex::GetControlState(panel, control, &state))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (control == TABPAGE_STATUS_LED) {
            // A change that leaves the label as it was, such as a new colour alone, adds no step.
            if (state.label != shownLabel_) {
                shownLabel_ = state.label;
                led_.push_back({state.label, state.onColor});
                // Once false it stays false until clear(). The buttons are looked at only when the
                // label changes, so one enabled and dimmed again between two labels goes
                // unnoticed.
                allDimmed_ = allDimmed_ && runButtonsDimmed();
            }
        } else if (control == TABPAGE_PROGRESS && (what & korvex::CHANGED_VALUE) != 0) {
            progress_.push_back(state.doubleValue);
        }
    }

    // Starts a new record; the LED's present label counts as seen.
    void clear()
    {
        korvex::ControlState state;
        korvex::GetControlState(tabMainPanelHandle, TABPAGE_STATUS_LED, &state);
        std::lock_guard<std::mutex> lock(mutex_);
        shownLabel_ = state.label;
        led_.clear();
        progress_.clear();
        allDimmed_ = true;
    }
    std::vector<LedStep> led() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return led_;
    }
    std::vector<double> progress() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    bool allDimmed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return allDimmed_;
    }

private:
    // A button whose state cannot be read counts as not dimmed, so a missing control fails the
    // check instead of passing it.
    static bool runButtonsDimmed()
    {
        for (int control : {TABPAGE_CONNECT, TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM,
                            TABPAGE_START_APPLICATION}) {
            korvex::ControlState state;
            if (!korvex::GetControlState(tabMainPanelHandle, control, &state) || !state.dimmed)
                return false;
        }
        return true;
    }

    mutable std::mutex mutex_;
    std::vector<LedStep> led_;
    std::string shownLabel_;
    std::vector<double> progress_;
    bool allDimmed_ = true;
};

void ProgramFixture::SetUp()
{
    AppFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // asked for here.
    if (HasFatalFailure())
        return;
    recorder_ = std::make_shared<RunRecorder>();
}

void ProgramFixture::TearDown()
{
    // Comes first, so that closing the port does not go through calls a test has replaced.
    ResetSystemCalls();
    if (config.flagConnected != 0)
        CloseCom(config.selectedComPort);
    config.flagConnected = 0;
    korvex::InstallView(nullptr);
    unsetenv("KORVEX_COM_DIR");
    AppFixture::TearDown();
}

// ADD_FAILURE does not end the test, so the caller has to check the result and stop on false.
bool ProgramFixture::startConnected(const std::vector<std::string> &args)
{
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--flash-out", flashOut(), "--eeprom-out", eepromOut(), "--quiet"});
    if (!sim_.start(all)) {
        ADD_FAILURE() << sim_.error();
        return false;
    }
    // The port's folder and number are known only once the simulator runs, and both must be in
    // place before the connection is made.
    setenv("KORVEX_COM_DIR", sim_.comDir().c_str(), 1);
    config.selectedComPort = sim_.port();
    config.selectedBaudrate = kTestBaud;
    prepare();

    // Both sides must agree: the job returns 0 and the simulator reports the event within 5 s.
    if (bootloaderConnect(nullptr) != 0 || !sim_.waitForEvent("connected", 5.0)) {
        ADD_FAILURE() << "not connected: " << logText();
        return false;
    }

    // The marks are taken and the view is installed after connecting, which keeps the connection's
    // own bytes, log lines and LED labels out of the run's results.
    receivedAtConnect_ = sim_.received().size();
    logAtConnect_ = logText().size();
    korvex::InstallView(recorder_);
    recorder_->clear();
    return true;
}

// The return type is deduced from the job, so this definition must stand before the two functions
// that call it.
template <typename Job>
auto ProgramFixture::runFor(int memory, const std::string &path, Job job)
{
    // Memory 2 is the EEPROM; any other value takes the flash field. The control is filled from
    // the config field, so both hold the same text even if a long path was cut.
    char *field = memory == 2 ? config.pathToEepromHexfile : config.pathToFlashHexfile;
    std::snprintf(field, TEXT_FIELD_SIZE, "%s", path.c_str());
    SetCtrlVal(tabMainPanelHandle, memory == 2 ? TABPAGE_EEPROM_HEXFILE : TABPAGE_FLASH_HEXFILE,
               field);
    flashOrEeprom = memory;
    if (!recordIo_)
        return job();

    {
        std::lock_guard<std::mutex> lock(portIoMutex);
        portIo.clear();
    }
    SystemCallTable &calls = SystemCalls();
    // The real functions are saved before the wrappers go in; a wrapper called earlier would jump
    // through a null pointer.
    realRead = calls.read.get();
    realWrite = calls.write.get();
    calls.read = recordingRead;
    calls.write = recordingWrite;
    const auto result = job();
    calls.read = realRead.load();
    calls.write = realWrite.load();
    return result;
}

ProgramOutcome ProgramFixture::program(int memory, const std::string &path)
{
    return runFor(memory, path, [] { return programBootloader(); });
}

int ProgramFixture::programThroughPool(int memory, const std::string &path)
{
    return runFor(memory, path, [] { return bootloaderProgram(nullptr); });
}

// Measures from the start of the first write beginning with `from` to the start of the next later
// one beginning with `to`; writes at 1.0 s and 1.3 s give 0.3. The result is -1 when either is
// absent. Only the beginning of a single write is compared, so a text split over two writes is not
// found.
double ProgramFixture::secondsBetweenWrites(const std::string &from, const std::string &to) const
{
    std::lock_guard<std::mutex> lock(portIoMutex);
    for (std::size_t i = 0; i < portIo.size(); ++i) {
        if (!portIo[i].write || !beginsWith(portIo[i].bytes, from))
            continue;
        for (std::size_t j = i + 1; j < portIo.size(); ++j)
            if (portIo[j].write && beginsWith(portIo[j].bytes, to))
                return secondsFrom(portIo[i].at, portIo[j].at);
        break;
    }
    return -1.0;
}

std::vector<double> ProgramFixture::pausesBeforeLineWrites() const
{
    std::lock_guard<std::mutex> lock(portIoMutex);
    std::vector<double> pauses;
    // Not cleared after a line: with a read at 1.00 s and lines at 1.02 s and 1.05 s the pauses
    // are 0.02 and 0.05. Lines written before any read are left out.
    const PortIo *lastRead = nullptr;
    for (const PortIo &io : portIo) {
        if (!io.write)
            lastRead = &io;
        else if (beginsWith(io.bytes, ":") && lastRead)
            pauses.push_back(secondsFrom(lastRead->at, io.at));
    }
    return pauses;
}

std::string ProgramFixture::receivedSinceConnect(const std::string &expected) const
{
    // The simulator writes a read into its transcript a moment after the
    // bytes arrived; give it that moment when they are not all there yet.
    const double kSettleS = 2.0;
    const double kStepS = 0.01;
    std::string bytes;
    for (double waited = 0.0;; waited += kStepS) {
        const std::string all = sim_.received();
        // With a mark of 3, "UUUU:10" is first cut to "U:10" and then, 0x55 being "U", to ":10".
        // If only sync bytes have come, the search gives npos and the erase empties the string.
        bytes = all.size() > receivedAtConnect_ ? all.substr(receivedAtConnect_) : std::string();
        // Sync bytes still on their way when the connection was made.
        bytes.erase(0, bytes.find_first_not_of(kSyncByte));
        // Only the length is awaited, not the content. After about 2 s the bytes are returned as
        // they are, so the test's comparison shows what is missing.
        if (bytes.size() >= expected.size() || waited >= kSettleS)
            return bytes;
        std::this_thread::sleep_for(std::chrono::duration<double>(kStepS));
    }
}

std::string ProgramFixture::logSinceConnect() const
{
    const std::string all = logText();
    // The size check also covers a log that has become shorter than the mark, where substr would
    // throw.
    return all.size() > logAtConnect_ ? all.substr(logAtConnect_) : std::string();
}

std::vector<LedStep> ProgramFixture::ledSteps() const
{
    return recorder_->led();
}

std::vector<double> ProgramFixture::progressSteps() const
{
    return recorder_->progress();
}

bool ProgramFixture::buttonsDimmedWhileRunning() const
{
    return recorder_->allDimmed();
}

bool runCommand(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFileBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

// `body` is Python placed at the top level of the script, with `random` and `ih` ready for use, so
// its first line must not be indented. The script stays beside the HEX file as hexPath + ".py".
bool makeIntelHex(const std::string &body, const std::string &hexPath, const std::string &binPath)
{
    const std::string scriptPath = hexPath + ".py";
    std::string script = "import random\nfrom intelhex import IntelHex\nih = IntelHex()\n" + body +
                         "\nih.write_hex_file(" + "'" + hexPath + "')\n";
    // The fixed start and size make the binary 753664 bytes long whatever the image holds;
    // intelhex pads addresses without data.
    if (!binPath.empty())
        script += "ih.tobinfile('" + binPath + "', start=0, size=0xB8000)\n";
    if (!writeFileBytes(scriptPath, script))
        return false;
    return runCommand("/usr/bin/python3 '" + scriptPath + "'");
}

// A record runs from ":" through its newline, and bytes between records are dropped:
// "U:00\r\n?:01" gives ":00\r\n" and ":01". A last record without a newline is kept as it is.
std::vector<std::string> recordLines(const std::string &bytes)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while ((pos = bytes.find(':', pos)) != std::string::npos) {
        const std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(pos));
            break;
        }
        lines.push_back(bytes.substr(pos, end + 1 - pos));
        pos = end + 1;
    }
    return lines;
}
