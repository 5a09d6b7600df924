// The bootloader connection and the application start, end to end: the
// application's jobs on the real serial layer against korvex-sim on a
// pseudo-terminal, with the panels loaded headless.

#include "display/display.h"
#include "display/status_detail.h"
#include "handlers/gui_jobs.h"
#include "handlers/handlers.h"
#include "jobs/connection.h"
#include "outcomes.h"
#include "panel_model.h"
#include "progressbar.h"
#include "recording_view.h"
#include "rs232.h"
#include "sim_process.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/session.h"
#include "syscalls.h"
#include "userint.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using korvex_test::SimProcess;
using korvex_test::TranscriptEntry;

namespace {

// The port's writes, each with the moment its system call began and the
// moment it returned. A pause on the wire between two bytes is at least the
// time from the return of the one's write to the start of the other's: a
// lower bound free of the simulator's reading late on a busy machine.
struct TimedWrite {
    // Both moments are nowS() seconds, so they can only be compared with each other. The
    // simulator's transcript times are kept apart from them: no test subtracts one from the other.
    double startS = 0.0;
    double endS = 0.0;
    // What one call accepted, which may be several bytes; writtenBytes() takes them apart.
    std::string bytes;
};
// Guards writes: the attempt may run on a worker thread while the test's own thread reads or
// clears the list.
std::mutex writesMutex;
std::vector<TimedWrite> writes;

// Seconds on the steady clock. It never runs backwards, so a difference of two readings holds even
// if the machine's wall clock is set during a test.
double nowS()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the place of write() in the serial layer once recordWrites() has installed it. The caller
// gets the result of the real call, so the job behaves as it would without the recording.
ssize_t recordingWrite(int fd, const void *buffer, size_t count)
{
    const double start = nowS();
    // Goes to the real call directly; calling through the replaced entry would come back into this
    // function without end.
    const ssize_t written = SystemCalls().write.real(fd, buffer, count);
    const double end = nowS();
    // The order of the two conditions matters: isatty() may set errno, so it is asked only after a
    // write that succeeded, and a failed write's errno reaches the caller unchanged. The lock is
    // taken after the system call, so a write that blocks holds up no reader of the list.
    if (written > 0 && ::isatty(fd) == 1) {  // the port, not the pipe that wakes its waits
        std::lock_guard<std::mutex> lock(writesMutex);
        // Only the first written bytes are kept, not count: after a partial write the caller
        // offers the rest again, and that would otherwise be recorded twice.
        writes.push_back({start, end, std::string(static_cast<const char *>(buffer), written)});
    }
    return written;
}

// From now on the port's writes are recorded, one byte an entry.
void recordWrites()
{
    std::lock_guard<std::mutex> lock(writesMutex);
    // Clearing drops what an earlier recording left, so the indices the tests use count from this
    // call.
    writes.clear();
    SystemCalls().write = recordingWrite;
}

// The writes so far, split into bytes (each with its write's moments).
std::vector<TimedWrite> writtenBytes()
{
    // Works on the list under the lock and returns a copy, which the test can then index while the
    // job goes on writing.
    std::lock_guard<std::mutex> lock(writesMutex);
    std::vector<TimedWrite> bytes;
    for (const TimedWrite &write : writes)
        for (char c : write.bytes)
            bytes.push_back({write.startS, write.endS, std::string(1, c)});
    return bytes;
}

// The pause between bytes k and k + 1 written: at least this long on the wire.
double pauseAfter(const std::vector<TimedWrite> &bytes, size_t k)
{
    // Needs k + 1 < bytes.size(). Bytes of the same write share their moments, so between them the
    // result is zero or negative; it is a pause only across two writes. Example: a write lasts
    // from 2.00 to 2.01 s and the next starts at 2.12 s: the last byte of the first gives 0.11, an
    // earlier one -0.01.
    return bytes[k + 1].startS - bytes[k].endS;
}

constexpr int kBaud = 115200;
// How long the attempt keeps sending sync bytes to a device that does not answer. Tests that end
// the loop another way must finish clearly before it.
constexpr double kSyncLimitS = 15.0;
constexpr double kRs485PauseS = 0.1;
constexpr double kStartPauseS = 1.0;
// A marker that presetAvailability() gives the LED before the job. If it is still there
// afterwards, the job left the colour alone.
constexpr int kUnchangedColour = 0x123456;

// Availability groups of the settings page.
const std::vector<int> kPortAndPreStringControls = {
    TABPAGE_COMPORT,        TABPAGE_BAUDRATE,      TABPAGE_NONSTANDARD_BAUDRATES,
    TABPAGE_SEND_PRESTRING, TABPAGE_PRESTRING,     TABPAGE_PRESTRING_ASCII,
    TABPAGE_PRESTRING_HEX,  TABPAGE_PRESTRING_WAIT};
const std::vector<int> kConnectedControls = {TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM,
                                             TABPAGE_START_APPLICATION};

// What the page must show once a job has ended. The tests hand one of these to expectEndState(),
// which reads the controls and the flags back.
struct EndState {
    const char *label;
    int ledOn;
    int colour;  // kUnchangedColour: as it was before
    const char *button;
    bool connected;
    // Not looked at by expectEndState(): the tests compare it with the job's result themselves.
    // That lets one display serve several outcomes; a port that fails under the attempt is checked
    // against kTimeout although its outcome is PortFailure or PortGone.
    ConnectOutcome outcome;
};

const EndState kConnected{
    "Connected!", 1, VAL_GREEN, "Disconnect Bootloader", true, ConnectOutcome::Connected};
const EndState kNoPort{
    "No Port", 1, VAL_RED, "Connect to Bootloader", false, ConnectOutcome::NoPort};
// Differs from kStopped only in the label and the outcome. Both switch the LED off without
// touching its colour, whereas kNoPort and kFailed leave it on and red.
const EndState kTimeout{
    "Timeout", 0, kUnchangedColour, "Connect to Bootloader", false, ConnectOutcome::Timeout};
const EndState kStopped{
    "Stopped", 0, kUnchangedColour, "Connect to Bootloader", false, ConnectOutcome::Stopped};
const EndState kFailed{
    "Failed", 1, VAL_RED, "Connect to Bootloader", false, ConnectOutcome::WrongBootloader};
// After a connection: the colour stays the green of "Connected!".
const EndState kDisconnected{
    "Status", 0, VAL_GREEN, "Connect to Bootloader", false, ConnectOutcome::Disconnected};

bool endsWith(const std::string &text, const std::string &tail)
{
    // The length is compared first because the subtraction in the next line is unsigned: with a
    // tail longer than the text it would wrap to a huge position, and compare() would throw.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives each test fresh panels, default settings and a simulator that is not yet running. The job
// works on global state (config, the panel handles, the button flag), so SetUp() puts all of that
// back to a known start. Tests that loop over cases call SetUp() again for each case and use a
// local simulator in place of sim_.
class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order counts: the model is emptied before anything is loaded into it, and the view
        // is in place before the panels appear. A test that calls SetUp() a second time thereby
        // gets a new view with no popups in it.
        korvex::ResetPanelModel();
        korvex::SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
        view_ = std::make_shared<RecordingView>();
        korvex::InstallView(view_);
        registerGuiCallbacks();
        panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
        panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
        panelHelpHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP);
        ASSERT_GE(panelHandle, 0) << GetLastUiErrorText();
        ASSERT_GE(panelLogHandle, 0);
        // The controls the tests read lie on the first tab page, which has a handle of its own;
        // tabMainPanelHandle is filled here and used by all the helpers below.
        ASSERT_GE(GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle), 0);
        progressSetup();
        setConfigDefaults();
        setMemoryIncomplete(MEMORY_FLASH, false);
        setMemoryIncomplete(MEMORY_EEPROM, false);
        // Set after setConfigDefaults(), which could otherwise overwrite it. The expected log
        // lines spell out this rate as 115200.
        config.selectedBaudrate = kBaud;
        CopyText(config.pathToFlashHexfile, "flash.hex");
        CopyText(config.pathToEepromHexfile, "eeprom.eep");
        // No attempt is running and none is asked for; connectNow() moves the flag on from here.
        flagConnectBootloaderButtonPressed = CONNECT_BUTTON_IDLE;
    }

    void TearDown() override
    {
        // Comes first, so that a write or open replaced by a test that ended early is gone before
        // the port is closed below.
        ResetSystemCalls();
        // A test may end while still connected. Members are destroyed after TearDown(), so sim_
        // still exists here and the port is closed before its other end goes.
        if (config.flagConnected != 0)
            CloseCom(config.selectedComPort);
        config.flagConnected = 0;
        korvex::InstallView(nullptr);
        unsetenv("KORVEX_COM_DIR");
    }

    // The simulator, published as the port that config names.
    void startSim(const std::vector<std::string> &args)
    {
        // The simulator must be running before the next two lines, which take the port directory
        // and the port number from it. The job then finds the pseudo-terminal by number, as it
        // would a real port.
        ASSERT_TRUE(sim_.start(args)) << sim_.error();
        setenv("KORVEX_COM_DIR", sim_.comDir().c_str(), 1);
        config.selectedComPort = sim_.port();
    }

    // What the button does, then the job; how it ended.
    ConnectOutcome connectNow()
    {
        // A job started this way has no stop request pending. Tests that want one from the outset
        // set CONNECT_BUTTON_STOP_ASKED and call bootloaderConnect() directly, because this line
        // would overwrite it. With a connection open, the same call disconnects.
        flagConnectBootloaderButtonPressed = CONNECT_BUTTON_RUN_SCHEDULED;
        return connectBootloader();
    }

    // The controls in the state opposite to what a failure leaves (or a
    // success, with failure false), so that the job has to change each one.
    void presetAvailability(bool expectFailure)
    {
        // Example: before an expected failure the port selection is dimmed and the flash tab
        // enabled. After it expectEndState() wants exactly the reverse, so a job that touches
        // nothing cannot pass.
        for (int control : kPortAndPreStringControls)
            SetCtrlAttribute(tabMainPanelHandle, control, ATTR_DIMMED, expectFailure ? 1 : 0);
        for (int control : kConnectedControls)
            SetCtrlAttribute(tabMainPanelHandle, control, ATTR_DIMMED, expectFailure ? 0 : 1);
        SetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_ON_COLOR, kUnchangedColour);
        // Lit beforehand, so that the end states with the LED off show that the job switched it
        // off.
        SetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_LED, 1);
    }

    static bool dimmed(int control)
    {
        int value = -1;
        GetCtrlAttribute(tabMainPanelHandle, control, ATTR_DIMMED, &value);
        return value != 0;
    }

    static std::string log()
    {
        // Asks from epoch 0 and offset 0, that is, for the text from its beginning. Tests
        // interested in a later part remember log().size() and cut there.
        uint64_t epoch = 0;
        size_t end = 0;
        return korvex::GetTextBoxTail(panelLogHandle, LOG_TEXTBOX, &epoch, 0, &end);
    }

    // The line under the status LED.
    static std::string detail()
    {
        char text[2048] = "";
        GetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_DETAIL, text);
        return text;
    }

    static std::string label(int control)
    {
        char text[128] = "";
        GetCtrlAttribute(tabMainPanelHandle, control, ATTR_LABEL_TEXT, text, sizeof text);
        return text;
    }

    // Compares everything the user sees of a finished job with state: LED, labels, flags, the port
    // itself and which controls can be used. Call it after the job has returned, and after join()
    // if it ran on a worker, since the values are still changing until then.
    void expectEndState(const EndState &state)
    {
        EXPECT_EQ(label(TABPAGE_STATUS_LED), state.label);
        // Neither -1 occurs in an EndState, so a read that fills in nothing fails the comparisons
        // below.
        int on = -1, colour = -1;
        GetCtrlVal(tabMainPanelHandle, TABPAGE_STATUS_LED, &on);
        GetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_ON_COLOR, &colour);
        EXPECT_EQ(on, state.ledOn);
        EXPECT_EQ(colour, state.colour);
        EXPECT_EQ(label(TABPAGE_CONNECT), state.button);
        EXPECT_EQ(config.flagConnected.load(), state.connected ? 1 : 0);
        // However the job ended, the request must be used up; a leftover one would be taken for an
        // order to the next attempt.
        EXPECT_EQ(flagConnectBootloaderButtonPressed.load(), 0);
        EXPECT_FALSE(dimmed(TABPAGE_CONNECT));
        // An open port is still in the table; a closed one is not.
        EXPECT_EQ(GetInQLen(config.selectedComPort) >= 0, state.connected);

        if (state.connected) {
            for (int control : kPortAndPreStringControls)
                EXPECT_TRUE(dimmed(control)) << "control " << control;
            for (int control : kConnectedControls)
                EXPECT_FALSE(dimmed(control)) << "control " << control;
        } else {
            for (int control : {TABPAGE_COMPORT, TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES,
                                TABPAGE_SEND_PRESTRING})
                EXPECT_FALSE(dimmed(control)) << "control " << control;
            // The pre-string fields follow the send switch.
            for (int control : {TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII, TABPAGE_PRESTRING_HEX,
                                TABPAGE_PRESTRING_WAIT})
                EXPECT_EQ(dimmed(control), config.flagSendPreString == 0) << "control " << control;
            for (int control : kConnectedControls)
                EXPECT_TRUE(dimmed(control)) << "control " << control;
        }
    }

    // The bytes the simulator received, each with the time of its read.
    struct TimedByte {
        double timeS;
        unsigned char byte;
    };
    std::vector<TimedByte> receivedBytes() const
    {
        // Flattens the transcript: its RX entries hold whatever one read returned, and the tests
        // want to index single bytes. Entries of other kinds are passed over.
        std::vector<TimedByte> bytes;
        for (const TranscriptEntry &entry : sim_.transcript())
            if (entry.kind == "RX")
                for (char c : entry.data)
                    bytes.push_back({entry.timeS, static_cast<unsigned char>(c)});
        return bytes;
    }

    // Waits until the simulator has received at least count bytes.
    bool waitReceived(size_t count, double timeoutS) const
    {
        // Returns false when timeoutS has run out, and leaves it to the test to judge. That
        // matters where a worker thread is running: the test can stop and join it first and report
        // the failure afterwards.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
        while (std::chrono::steady_clock::now() < until) {
            if (sim_.received().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    SimProcess sim_;
    std::shared_ptr<RecordingView> view_;
};

// ---- The reply ------------------------------------------------------------------

TEST(ReplyParsing, ClassifiesAndCutsAsTheProtocolSays)
{
    // One reply as the read left it in the buffer, with the count the read returned, and what the
    // parser must make of the two. The count is given separately because it may be an error code
    // or larger than the data.
    struct Case {
        const char *name;
        std::string reply;
        int count;  // what the read returned
        int kind;
        const char *text;
    };
    // The version begins at the 7th byte and the last two bytes count as the trailer. Of 20 bytes,
    // numbers 7 to 18 remain, which are the 12 characters "1.0-01234567". The row with a count of
    // 99 expects the same text: the count is cut to the buffer.
    const std::string twenty = std::string("kvxblv") + "1.0-0123456789ab";  // 22 bytes offered
    // The rows with error codes put a perfectly good reply into the buffer on purpose: when the
    // read failed, the parser must not look at it. For a wrong id the text is at most the first
    // five bytes, again without the two of the trailer: "kvxb\r\n" gives "kvxb", and "kv" gives
    // nothing.
    const Case cases[] = {
        {"plain", std::string("kvxblv2.4\r\n"), 11, BOOTLOADER_REPLY_KORVEX, "2.4"},
        {"leading NULs", std::string("\0\0\0kvxblv2.4\r\n", 14), 14, BOOTLOADER_REPLY_KORVEX,
         "2.4"},
        {"shortest accepted", "kvxbl\r\n", 7, BOOTLOADER_REPLY_KORVEX, ""},
        {"one char before trailer", "kvxblv\r\n", 8, BOOTLOADER_REPLY_KORVEX, ""},
        {"20-byte cap", twenty, 20, BOOTLOADER_REPLY_KORVEX, "1.0-01234567"},
        {"count beyond the buffer", twenty, 99, BOOTLOADER_REPLY_KORVEX, "1.0-01234567"},
        {"wrong id", "abcdev1.0\r\n", 11, BOOTLOADER_REPLY_WRONG, "abcde"},
        {"wrong case", "KVXBLv1.0\r\n", 11, BOOTLOADER_REPLY_WRONG, "KVXBL"},
        {"too short for the id", "kvxb\r\n", 6, BOOTLOADER_REPLY_WRONG, "kvxb"},
        {"two bytes", "kv", 2, BOOTLOADER_REPLY_WRONG, ""},
        {"one byte", "k", 1, BOOTLOADER_REPLY_WRONG, ""},
        {"only NULs", std::string("\0\0\0\0", 4), 4, BOOTLOADER_REPLY_WRONG, ""},
        {"terminator first", "", 0, BOOTLOADER_REPLY_NONE, ""},
        {"time-out", "kvxblv1.0\r\n", kComTimeout, BOOTLOADER_REPLY_NONE, ""},
        {"port failure", "kvxblv1.0\r\n", kComIoError, BOOTLOADER_REPLY_NONE, ""},
        {"port closed", "kvxblv1.0\r\n", kComClosed, BOOTLOADER_REPLY_NONE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char reply[BOOTLOADER_REPLY_MAX_BYTES] = {};
        // Copies no more than the buffer holds. The 22-byte sample is longer, and shorter ones
        // leave zeros behind them.
        std::memcpy(reply, c.reply.data(), std::min<size_t>(c.reply.size(), sizeof reply));
        char text[BOOTLOADER_REPLY_MAX_BYTES + 1];
        // Filled with a visible character so that a missing terminator shows: each result, the
        // empty ones included, has to be written by the parser and closed with a NUL.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(parseBootloaderReply(reply, c.count, text, sizeof text), c.kind);
        EXPECT_STREQ(text, c.text);
    }
    // A small text buffer is never overrun.
    char small[3];
    // The version here is "123456"; three bytes have room for two characters and the terminator.
    // The kind is still reported as found, so cutting the text does not change the verdict.
    EXPECT_EQ(parseBootloaderReply("kvxblv123456\r\n", 14, small, sizeof small),
              BOOTLOADER_REPLY_KORVEX);
    EXPECT_STREQ(small, "12");
}

// ---- Outcomes -------------------------------------------------------------------------

TEST_F(ConnectTest, FoundReportsTheVersionAndKeepsThePortOpen)
{
    startSim({"--version", "2.4"});
    presetAvailability(false);
    EXPECT_EQ(connectNow(), ConnectOutcome::Connected);
    const std::string port = std::to_string(sim_.port());
    EXPECT_EQ(log(), "Trying to open port COM" + port +
                         " with 115200 baud...\n"
                         "Trying to connect to bootloader at COM" +
                         port +
                         " with 115200 baud...\n"
                         "Found korvex bootloader version 2.4\r\n");
    expectEndState(kConnected);
    EXPECT_TRUE(view_->popups().empty());

    // Disconnect: nothing is sent, the port closes, the bar goes back to 0.
    ProgressBar_SetPercentage(tabMainPanelHandle, TABPAGE_PROGRESS, 42.0, "");
    EXPECT_EQ(connectNow(), ConnectOutcome::Disconnected);
    EXPECT_TRUE(sim_.waitForEvent("hangup", 5.0));
    expectEndState(kDisconnected);
    double percent = -1.0;
    GetCtrlVal(tabMainPanelHandle, TABPAGE_PROGRESS, &percent);
    EXPECT_EQ(percent, 0.0);
    EXPECT_NE(log().find("version 2.4\r\nDisconnecting bootloader.\r\n"), std::string::npos);
    // Nothing but sync bytes: nothing after the answer, nothing at the close.
    EXPECT_EQ(sim_.received().find_first_not_of('U'), std::string::npos);
}

TEST_F(ConnectTest, RepliesAreParsedOnTheWire)
{
    struct Case {
        std::vector<std::string> args;
        const char *logTail;
        const EndState *state;
    };
    const Case cases[] = {
        {{"--version", "3.1", "--nul-prefix", "3"},
         "Found korvex bootloader version 3.1\r\n",
         &kConnected},
        // 20 bytes read: "kvxblv1.0-0123456789" less two, from the 7th on.
        {{"--version", "1.0", "--fault", "long-reply=25"},
         "Found korvex bootloader version 1.0-01234567\r\n",
         &kConnected},
        {{"--version", ""}, "Found korvex bootloader version \r\n", &kConnected},
        {{"--fault", "wrong-id"}, "Wrong bootloader found: abcde.\r\n", &kFailed},
        {{"--fault", "short-reply=1"}, "Wrong bootloader found: .\r\n", &kFailed},
        {{"--fault", "short-reply=2"}, "Wrong bootloader found: .\r\n", &kFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logTail);
        // Each case needs empty panels and default flags, as the one before has left its labels,
        // log and port number behind.
        SetUp();
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.args)) << sim.error();
        setenv("KORVEX_COM_DIR", sim.comDir().c_str(), 1);
        config.selectedComPort = sim.port();
        presetAvailability(!c.state->connected);
        EXPECT_EQ(connectNow(), c.state->outcome);
        EXPECT_TRUE(endsWith(log(), c.logTail)) << log();
        expectEndState(*c.state);
        // For a connected case this second call is the disconnect, which closes the port before
        // sim is destroyed at the end of the pass. After a wrong reply the job itself must have
        // closed it, which the simulator notices as a hangup.
        if (c.state->connected)
            connectNow();
        else
            EXPECT_TRUE(sim.waitForEvent("hangup", 5.0)) << "port left open";
    }
}

TEST_F(ConnectTest, PortThatCannotBeOpened)
{
    // A directory without ports: the configured one is gone.
    const std::string empty = sim_.path("no-ports");
    std::filesystem::create_directory(empty);
    setenv("KORVEX_COM_DIR", empty.c_str(), 1);
    config.selectedComPort = 5;
    presetAvailability(true);
    EXPECT_EQ(connectNow(), ConnectOutcome::NoPort);
    EXPECT_EQ(log(), "Trying to open port COM5 with 115200 baud...\n");
    expectEndState(kNoPort);
    ASSERT_EQ(view_->popups().size(), 1u);
    EXPECT_EQ(view_->popups()[0],
              "korvex GUI Message|Cannot open Port: COM5!\n\nProbably used by another application?"
              "\n\nCOM5 does not exist: check that the adapter is plugged in, or choose another "
              "port.");
}

// Refused for lack of rights, or held by another program: the box as
// always, and a log line with the reason.
int refuseOpen(const char *, int)
{
    errno = EACCES;
    return -1;
}

TEST_F(ConnectTest, PortRefusedOrBusyIsExplainedInTheLog)
{
    startSim({});
    const std::string port = std::to_string(sim_.port());

    // Busy: a second name for the same device, already open.
    const std::string twice = sim_.path("twice");
    std::filesystem::create_directory(twice);
    std::filesystem::create_symlink(sim_.device(), twice + "/com1");
    std::filesystem::create_symlink(sim_.device(), twice + "/com2");
    setenv("KORVEX_COM_DIR", twice.c_str(), 1);
    // COM1 and COM2 are links to one device. Holding it open as COM1 makes the attempt on COM2
    // meet a device in use, without a second process.
    ASSERT_EQ(OpenComConfig(1, "", kBaud, 0, 8, 1, 512, 44), 0);
    config.selectedComPort = 2;
    EXPECT_EQ(connectNow(), ConnectOutcome::NoPort);
    // Has to happen before the second half of the test, which opens the same device under its own
    // name and would otherwise find it busy instead of forbidden.
    CloseCom(1);
    expectEndState(kNoPort);
    EXPECT_NE(log().find("Cannot open port COM2: "), std::string::npos) << log();
    EXPECT_NE(log().find("another program"), std::string::npos) << log();
    ASSERT_EQ(view_->popups().size(), 1u);
    EXPECT_NE(view_->popups()[0].find("another application?\n\nCOM2 ("), std::string::npos)
        << view_->popups()[0];
    EXPECT_NE(view_->popups()[0].find("is in use by another program"), std::string::npos);

    // Permission.
    SetUp();
    setenv("KORVEX_COM_DIR", sim_.comDir().c_str(), 1);
    config.selectedComPort = sim_.port();
    SystemCalls().open = refuseOpen;
    EXPECT_EQ(connectNow(), ConnectOutcome::NoPort);
    // The refusal is meant for the one attempt only; what follows should see the real calls again.
    ResetSystemCalls();
    expectEndState(kNoPort);
    EXPECT_NE(log().find("Cannot open port COM" + port + ": "), std::string::npos) << log();
    EXPECT_NE(log().find("Permission denied"), std::string::npos) << log();
    // The box keeps its first lines and gives the same reason as the log.
    ASSERT_EQ(view_->popups().size(), 1u);
    EXPECT_NE(view_->popups()[0].find("Cannot open Port: COM" + port +
                                      "!\n\nProbably used by another application?\n\n"
                                      "Permission denied opening COM" +
                                      port),
              std::string::npos)
        << view_->popups()[0];
}

// ---- Stop -------------------------------------------------------------------------------

TEST_F(ConnectTest, StopAskedBeforeTheAttemptSendsOneByteOrBurst)
{
    for (const bool rs485 : {false, true}) {
        SCOPED_TRACE(rs485 ? "RS-485" : "plain");
        SetUp();
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--fault", "silent"})) << sim.error();
        setenv("KORVEX_COM_DIR", sim.comDir().c_str(), 1);
        config.selectedComPort = sim.port();
        config.flagRS485 = rs485 ? 1 : 0;
        presetAvailability(true);
        flagConnectBootloaderButtonPressed =
            CONNECT_BUTTON_STOP_ASKED;  // pressed twice before the worker began
        // The stop is already there when the attempt begins, yet one round is still sent: a single
        // "U", or in RS-485 mode a whole burst of ten "U" and a space. The reply is then read,
        // which gives a bootloader that is present its chance to answer.
        EXPECT_EQ(bootloaderConnect(nullptr), -1);
        EXPECT_TRUE(sim.waitForEvent("hangup", 5.0));
        EXPECT_EQ(sim.received(), rs485 ? std::string("UUUUUUUUUU ") : std::string("U"));
        expectEndState(kStopped);
        EXPECT_TRUE(endsWith(log(), " baud...\nNo bootloader found.\r\n")) << log();
    }
}

TEST_F(ConnectTest, StopDuringThePreStringWaitEndsTheWait)
{
    startSim({"--fault", "silent"});
    config.flagSendPreString = 1;
    CopyText(config.preString, "boot");
    // Far longer than the 10 s allowed below, so the test can pass only if the stop cuts the wait
    // short.
    config.milliseconds = 60000;
    presetAvailability(true);
    ConnectOutcome result{};
    const double start = Timer();
    // The job blocks until it is done, so it runs on its own thread while this one plays the user.
    // result is written there and read here only after join(), which makes the access orderly
    // without a lock.
    std::thread worker([&] { result = connectNow(); });
    // Kept in a variable and asserted only after join(): an assertion that returned from here
    // would destroy a running std::thread, and that terminates the whole program.
    const bool sent = waitReceived(4, 5.0);
    // The button, pressed while the attempt waits.
    buttonConnectBootloader(tabMainPanelHandle, TABPAGE_CONNECT, EVENT_COMMIT, nullptr, 0, 0);
    worker.join();
    ASSERT_TRUE(sent);
    EXPECT_LT(Timer() - start, 10.0) << "the wait ran on";
    EXPECT_EQ(result, ConnectOutcome::Stopped);
    expectEndState(kStopped);
    // The attempt's steps in their order: one synchronisation byte after the stop.
    ASSERT_TRUE(sim_.waitForEvent("hangup", 5.0));
    EXPECT_EQ(sim_.received(), "bootU");
    const std::string port = std::to_string(sim_.port());
    EXPECT_TRUE(endsWith(log(), "Waiting 60000 milliseconds.\n"
                                "Trying to connect to bootloader at COM" +
                                    port + " with 115200 baud...\nNo bootloader found.\r\n"))
        << log();
}

TEST_F(ConnectTest, StopButTheBootloaderAnswersConnects)
{
    startSim({"--version", "1.7"});
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_STOP_ASKED;
    EXPECT_EQ(bootloaderConnect(nullptr), 0);
    // One byte was enough for the answer. An answer outweighs the stop, so the job ends connected
    // and not as stopped.
    EXPECT_EQ(sim_.received(), "U");
    expectEndState(kConnected);
    EXPECT_NE(log().find("version 1.7\r\n"), std::string::npos);
}

TEST_F(ConnectTest, Rs485BurstsWithPausesUntilStopped)
{
    startSim({"--fault", "silent"});
    config.flagRS485 = 1;
    presetAvailability(true);
    recordWrites();
    ConnectOutcome result{};
    std::thread worker([&] { result = connectNow(); });
    // Six bursts of 11 bytes, so that there are several pauses to measure. As in the other
    // threaded tests, the result is asserted after the join.
    const bool sawBursts = waitReceived(6 * 11, 5.0);
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_STOP_ASKED;
    worker.join();
    ASSERT_TRUE(sawBursts);
    EXPECT_EQ(result, ConnectOutcome::Stopped);
    expectEndState(kStopped);
    ASSERT_TRUE(sim_.waitForEvent("hangup", 5.0));

    const std::vector<TimedByte> bytes = receivedBytes();
    // The stop takes effect between bursts, never inside one, so the total is a multiple of 11.
    ASSERT_EQ(bytes.size() % 11, 0u) << "partial burst";
    for (size_t k = 0; k < bytes.size(); ++k)
        ASSERT_EQ(bytes[k].byte, k % 11 == 10 ? 0x20 : 0x55) << "byte " << k;
    // The pause follows each burst: the next one begins no sooner.
    const std::vector<TimedWrite> sent = writtenBytes();
    ASSERT_EQ(sent.size(), bytes.size());
    // Index 10 is the space that ends the first burst, 21 that of the second, and so on. The last
    // burst has no successor, hence the limit on k + 1.
    for (size_t k = 10; k + 1 < sent.size(); k += 11)
        EXPECT_GE(pauseAfter(sent, k), kRs485PauseS) << "after burst " << k / 11;
}

// ---- The wire ----------------------------------------------------------------------------

TEST_F(ConnectTest, PreStringThenWaitThenSyncOnly)
{
    startSim({"--version", "2.0"});
    config.flagSendPreString = 1;
    CopyText(config.preString, "boot\r");
    config.milliseconds = 300;
    recordWrites();
    ASSERT_EQ(connectNow(), ConnectOutcome::Connected);
    // Taken before the disconnect below, so the list covers the attempt alone.
    const std::vector<TimedWrite> sent = writtenBytes();
    const std::string port = std::to_string(sim_.port());
    EXPECT_EQ(log(), "Trying to open port COM" + port +
                         " with 115200 baud...\n"
                         "Sending Prestring: 'boot\r'\n"
                         "Waiting 300 milliseconds.\n"
                         "Trying to connect to bootloader at COM" +
                         port +
                         " with 115200 baud...\n"
                         "Found korvex bootloader version 2.0\r\n");
    connectNow();
    ASSERT_TRUE(sim_.waitForEvent("hangup", 5.0));

    const std::vector<TimedByte> bytes = receivedBytes();
    ASSERT_GT(bytes.size(), 5u);
    std::string first;
    for (size_t k = 0; k < 5; ++k)
        first += static_cast<char>(bytes[k].byte);
    EXPECT_EQ(first, "boot\r");
    for (size_t k = 5; k < bytes.size(); ++k)
        ASSERT_EQ(bytes[k].byte, 0x55) << "byte " << k << " after the pre-string";
    ASSERT_GT(sent.size(), 5u);
    EXPECT_EQ(sent[4].bytes, "\r");
    // Byte 4 is the last of the five in "boot\r", so the gap after it is the configured wait of
    // 300 ms.
    EXPECT_GE(pauseAfter(sent, 4), 0.300);
    // An upper bound from the line rate: 10 bits a byte make 11520 bytes a second, or 172800 in
    // the 15 s limit. More would mean that the loop sends without regard to the rate.
    EXPECT_LE(bytes.size() - 5, size_t(15.0 * kBaud / 10));
}

TEST_F(ConnectTest, EmptyPreStringStillLogsAndWaits)
{
    startSim({});
    config.flagSendPreString = 1;
    config.preString[0] = '\0';
    config.milliseconds = 200;
    const double start = Timer();
    ASSERT_EQ(connectNow(), ConnectOutcome::Connected);
    // The wait belongs to the switch and not to the text: with nothing to send, the 200 ms still
    // pass and both log lines still appear.
    EXPECT_GE(Timer() - start, 0.200);
    EXPECT_NE(log().find("Sending Prestring: ''\nWaiting 200 milliseconds.\n"), std::string::npos);
    // -1.0 stands for an event that did not occur, here because no pre-string byte went out.
    EXPECT_EQ(sim_.eventTime("prestring"), -1.0);
}

// ---- Port failures under the attempt --------------------------------------------------------

TEST_F(ConnectTest, PortFailureEndsTheSyncLoop)
{
    struct Case {
        const char *name;
        bool vanish;  // the device goes; else the port is closed (as at exit)
    };
    for (const Case c : {Case{"closed", false}, Case{"device gone", true}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--fault", "silent"})) << sim.error();
        setenv("KORVEX_COM_DIR", sim.comDir().c_str(), 1);
        config.selectedComPort = sim.port();
        presetAvailability(true);
        ConnectOutcome result{};
        const double start = Timer();
        std::thread worker([&] { result = connectNow(); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A hundred bytes show that the sync loop is well under way, so the failure strikes in the
        // loop and not during the opening.
        while (sim.received().size() < 100 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (c.vanish)
            sim.stop();
        else
            CloseCom(config.selectedComPort);
        worker.join();
        // The port failed: no time-out, though the status shows one.
        EXPECT_EQ(result, c.vanish ? ConnectOutcome::PortGone : ConnectOutcome::PortFailure);
        // Ended by the failure, not by the time limit.
        EXPECT_LT(Timer() - start, kSyncLimitS - 1.0);
        expectEndState(kTimeout);
        const std::string text = log();
        EXPECT_NE(text.find("Port COM" + std::to_string(sim.port()) + " failed: "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("No bootloader found.\r\n"), std::string::npos);
        // A device that went away is named under the LED, with what to check.
        const std::string gone = "COM" + std::to_string(sim.port()) + " (" + sim.comPath() +
                                 ") disappeared: check the cable and the adapter, then "
                                 "connect again.";
        // Compares two truth values, so it checks both directions: the advice about the cable must
        // appear when the device went away and must be absent when the port was merely closed.
        EXPECT_EQ(detail() == gone + " Wait for the port to come back in the list.", c.vanish)
            << detail();
        EXPECT_EQ(text.find(gone) != std::string::npos, c.vanish) << text;
    }
}

TEST_F(ConnectTest, CloseUnderABlockedReadWakesItWithoutStrayWrites)
{
    startSim({"--fault", "silent"});
    presetAvailability(true);
    ConnectOutcome result{};
    std::thread worker([&] { result = connectNow(); });
    ASSERT_TRUE(waitReceived(10, 5.0));
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_STOP_ASKED;
    // The loop has left; the reply read waits up to its 1 s time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseCom(config.selectedComPort);
    // A file opened now may get the closed descriptor's number.
    const std::string probe = sim_.path("probe");
    // POSIX hands out the lowest free descriptor number, so opening a file right after the close
    // is likely to reuse the port's. A late write by the worker to the old number would land in
    // this file, whose size is checked below.
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    worker.join();
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_size, 0) << "bytes written into a reused descriptor";
    ::close(fd);

    // A stop that closed the port under the read is still a stop.
    EXPECT_EQ(result, ConnectOutcome::Stopped);
    expectEndState(kStopped);
    const std::string text = log();
    EXPECT_NE(text.find("failed: the port was closed.\n"), std::string::npos) << text;
}

// The one test that waits for the full time limit: RS-485, silent device.
TEST_F(ConnectTest, TimeoutAfterFifteenSecondsInRs485Mode)
{
    startSim({"--fault", "silent"});
    config.flagRS485 = 1;
    presetAvailability(true);
    const double start = Timer();
    EXPECT_EQ(connectNow(), ConnectOutcome::Timeout);
    const double took = Timer() - start;
    EXPECT_GE(took, kSyncLimitS);
    expectEndState(kTimeout);
    EXPECT_TRUE(endsWith(log(), " baud...\nNo bootloader found.\r\n")) << log();
    ASSERT_TRUE(sim_.waitForEvent("hangup", 5.0));
    const size_t bursts = sim_.received().size() / 11;
    // Every burst is followed by at least 0.1 s, so 15 s hold at most 150 pauses, and one more
    // burst may begin at the limit: 151. The lower bound of 100 leaves each round up to 0.15 s on
    // a busy machine.
    EXPECT_GE(bursts, 100u);
    EXPECT_LE(bursts, 151u);
}

// ---- Application start -----------------------------------------------------------------------

TEST_F(ConnectTest, StartSendsLineFeedPausesThenGoAndDisconnects)
{
    startSim({"--version", "2.2"});
    ASSERT_EQ(connectNow(), ConnectOutcome::Connected);
    ProgressBar_SetPercentage(tabMainPanelHandle, TABPAGE_PROGRESS, 100.0, "");
    // What the simulator has read up to now. More sync bytes may still be on their way, so this is
    // a lower bound on their number.
    const size_t syncBytes = sim_.received().size();
    const size_t logBefore = log().size();

    // Begun only after the connection, which keeps the sync bytes out of the list: it holds just
    // what the start sends.
    recordWrites();
    EXPECT_EQ(bootloaderStartApp(nullptr), 0);
    const std::vector<TimedWrite> sent = writtenBytes();
    ASSERT_TRUE(sim_.waitForEvent("hangup", 5.0));
    expectEndState(kDisconnected);
    EXPECT_EQ(log().substr(logBefore), "Starting application...\r\nDisconnecting bootloader.\r\n");
    double percent = -1.0;
    GetCtrlVal(tabMainPanelHandle, TABPAGE_PROGRESS, &percent);
    EXPECT_EQ(percent, 0.0);

    // After the sync bytes: 0x0A, then 1 s later "g\n", then the close.
    std::vector<TimedByte> bytes = receivedBytes();
    size_t k = 0;
    // Skips the sync bytes counted earlier and also any 0x55 that arrived after the count. What is
    // left must be the start's three bytes.
    while (k < bytes.size() && (k < syncBytes || bytes[k].byte == 0x55))
        ++k;
    ASSERT_EQ(bytes.size() - k, 3u);
    EXPECT_EQ(bytes[k].byte, 0x0A);
    EXPECT_EQ(bytes[k + 1].byte, 'g');
    EXPECT_EQ(bytes[k + 2].byte, 0x0A);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, "\n");
    // Index 0 is the line feed, index 1 the "g". The pause between them is taken from the writes,
    // so a simulator that reads late cannot falsify it.
    EXPECT_GE(pauseAfter(sent, 0), kStartPauseS);
    EXPECT_GE(sim_.eventTime("start-app"), 0.0);
    // The command must have arrived before the port was closed; a close that came too early could
    // discard it.
    EXPECT_LE(bytes[k + 2].timeS, sim_.eventTime("hangup"));
}

// A start whose command the port refuses is no success: nothing more is
// sent, the connection ends, and the reason stands under the LED. A device
// that went away (here: in the pause after the wake byte) is named as such.
TEST_F(ConnectTest, AStartCommandThatCannotBeWrittenFails)
{
    struct Case {
        const char *name;
        bool vanish;  // the simulator goes at the wake; else writes of "g\n" fail
        StartOutcome outcome;
    };
    for (const Case c : {Case{"write refused", false, StartOutcome::PortFailure},
                         Case{"device gone", true, StartOutcome::PortGone}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.vanish ? std::vector<std::string>{"--fault", "vanish-at-wake=1"}
                                       : std::vector<std::string>{}))
            << sim.error();
        setenv("KORVEX_COM_DIR", sim.comDir().c_str(), 1);
        config.selectedComPort = sim.port();
        ASSERT_EQ(connectNow(), ConnectOutcome::Connected);
        ProgressBar_SetPercentage(tabMainPanelHandle, TABPAGE_PROGRESS, 100.0, "");
        const size_t logBefore = log().size();
        if (!c.vanish)
            SystemCalls().write = +[](int fd, const void *buffer, size_t count) -> ssize_t {
                if (count == 2 && std::memcmp(buffer, "g\n", 2) == 0) {
                    errno = EINVAL;
                    return -1;
                }
                return ::write(fd, buffer, count);
            };

        // Called directly because its StartOutcome names the kind of failure; bootloaderStartApp()
        // reduces the result to 0 or -1.
        EXPECT_EQ(startApplication(), c.outcome);
        ResetSystemCalls();

        expectEndState(kDisconnected);
        double percent = -1.0;
        GetCtrlVal(tabMainPanelHandle, TABPAGE_PROGRESS, &percent);
        EXPECT_EQ(percent, 0.0);
        const std::string text = log().substr(logBefore);
        const std::string port = "COM" + std::to_string(sim.port());
        // With position 0, rfind() can match only at the start, so this tests for a prefix. The
        // port failure must follow the start line immediately.
        EXPECT_EQ(text.rfind("Starting application...\r\nPort " + port + " failed: ", 0), 0u)
            << text;
        EXPECT_EQ(sim.eventTime("start-app"), -1.0);
        if (c.vanish) {
            const std::string gone = port + " (" + sim.comPath() +
                                     ") disappeared: check the cable and the adapter, then "
                                     "connect again.";
            EXPECT_EQ(detail(), gone + " Wait for the port to come back in the list.");
            // The advice under the LED also closes the log, after the line with the failure
            // itself.
            EXPECT_TRUE(endsWith(text, ".\r\n" + gone + "\r\n")) << text;
            ASSERT_TRUE(sim.waitForExit(5.0));
        } else {
            EXPECT_EQ(detail().rfind("The application was not started: writing to ", 0), 0u)
                << detail();
            EXPECT_NE(detail().find("Invalid argument"), std::string::npos) << detail();
            EXPECT_NE(text.find("Disconnecting bootloader.\r\n"), std::string::npos) << text;
            // The wake byte went out, the command did not.
            ASSERT_TRUE(sim.waitForEvent("hangup", 5.0));
            // The last byte received is the line feed of the wake. With no "g" anywhere before it,
            // the command cannot have got through in part.
            EXPECT_EQ(sim.received().substr(sim.received().size() - 1), "\n");
            EXPECT_EQ(sim.received().find('g'), std::string::npos);
        }
        // The failed start has ended the connection, so a second one finds none and must refuse.
        EXPECT_EQ(bootloaderStartApp(nullptr), -1) << "nothing left to start";
    }
}

TEST_F(ConnectTest, StartWithoutConnectionSendsNothing)
{
    startSim({});
    EXPECT_EQ(bootloaderStartApp(nullptr), -1);
    EXPECT_EQ(log(), "No connection open: application not started.\r\n");
    EXPECT_EQ(config.flagConnected.load(), 0);
    // Gives the simulator time to notice an opening or a byte that should not be there; without
    // the pause the two checks below could pass simply by being early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim_.eventTime("open"), -1.0);
    EXPECT_TRUE(sim_.received().empty());
}

}  // namespace
