// The availability rules and the baud-rate list of the settings page: the
// rates the list offers, which controls are usable in each phase of a
// connection (the real jobs against korvex-sim), and the rules' conditions.

#include "app_fixture.h"
#include "program_fixture.h"
#include "sim_process.h"

#include "rules/availability.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/run_state.h"

#include "panel_model.h"
#include "ports.h"
#include "rs232.h"
#include "toolbox.h"
#include "userint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The settings page over two ports, COM1 and COM4, and no others.
class OperatorControlsTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // The length 5 keeps the closing NUL in the value, as registry strings carry it; without a
        // length the std::string would stop after the four letters.
        RegInstallFakeSerialCommKey([] {
            return std::vector<RegFakeValue>{
                {"\\Device\\Serial0", kRegTypeString, std::string("COM1\0", 5)},
                {"\\Device\\Serial3", kRegTypeString, std::string("COM4\0", 5)},
            };
        });
        // An empty second source, so that the list does not depend on the machine that runs the
        // test.
        InstallSerialPortSource([] { return std::vector<SerialPortInfo>(); });
    }

    // Undoes SetUp in reverse: this fixture's two sources are taken out before the base fixture
    // ends.
    void TearDown() override
    {
        RegInstallFakeSerialCommKey(nullptr);
        InstallSerialPortSource(nullptr);
        AppFixture::TearDown();
    }

    // Writes the field directly, so no handler runs and no rule is asked; a test has to call
    // prepare() or a rule to see the effect. A text longer than the field is cut, with its
    // terminator kept.
    static void setPath(char *path, const char *text)
    {
        std::snprintf(path, TEXT_FIELD_SIZE, "%s", text);
    }
};

// ---- Baud rates ----------------------------------------------------------------------

const std::vector<int> kStandardRates = {230400, 115200, 76800, 57600, 38400, 28800,
                                         19200,  14400,  9600,  4800,  2400};
// The values behind the standard entries are positions in availableBaudrates, not in the short
// list: the entry at position 3 carries 8, the place of 57600.
const std::vector<int> kStandardIndices = {2, 4, 5, 8, 9, 11, 12, 14, 15, 16, 17};
// Written out here and not taken from availableBaudrates, so that a changed or moved entry of the
// table makes the tests fail.
const std::vector<int> kAllRates = {500000, 250000, 230400, 125000, 115200, 76800,
                                    64000,  62500,  57600,  38400,  32000,  28800,
                                    19200,  16000,  14400,  9600,   4800,   2400};
const std::vector<int> kAllIndices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

// Labels as the list should show them: plain decimal numbers without a unit.
std::vector<std::string> decimal(const std::vector<int> &rates)
{
    std::vector<std::string> labels;
    for (int rate : rates)
        labels.push_back(std::to_string(rate));
    return labels;
}

// Labels and values are compared as whole vectors, so a missing, extra or moved entry fails. The
// values matter on their own: a list with the right labels but with list positions as values would
// store wrong rates.
void expectBaudList(const std::vector<korvex::ListEntry> &entries, bool all)
{
    std::vector<std::string> labels;
    std::vector<int> values;
    for (const korvex::ListEntry &e : entries) {
        labels.push_back(e.label);
        values.push_back(e.value);
    }
    EXPECT_EQ(labels, decimal(all ? kAllRates : kStandardRates));
    EXPECT_EQ(values, all ? kAllIndices : kStandardIndices);
}

// Runs uiPreset for pairs of flag and stored rate. The same rate sits at different positions in
// the two lists: 19200 is entry 6 among the standard rates and entry 12 among all of them.
TEST_F(OperatorControlsTest, BaudListShowsTheRatesTheSwitchAllowsAndSelectsTheStoredOne)
{
    const struct {
        int flag;
        int rate;
        bool all;
        int selected;
    } cases[] = {
        {0, 19200, false, 6},   {1, 19200, true, 12},
        {0, 250000, false, 0},  // non-standard, not shown: the first entry, 230400
        {1, 250000, true, 1},   {0, 2400, false, 10},
        {0, 12345, false, 0},                          // not in the table
        {1, 12345, true, 0},    {2, 19200, false, 6},  // only exactly 1 shows them all
        {257, 19200, true, 12},                        // the flag is cut to its low 8 bits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag) + ", rate " + std::to_string(c.rate));
        config.flagNonStandardBaudrates = c.flag;
        config.selectedBaudrate = c.rate;
        // uiPreset empties and refills the list, so the cases do not depend on one another
        // although they share one page.
        uiPreset();
        expectBaudList(listEntries(TABPAGE_BAUDRATE), c.all);
        EXPECT_EQ(listIndex(TABPAGE_BAUDRATE), c.selected);
        // Showing the list must not write back: with 250000 stored and the standard rates shown,
        // entry 0 reads 230400 on screen while config keeps 250000.
        EXPECT_EQ(config.selectedBaudrate, c.rate);
        EXPECT_EQ(config.flagNonStandardBaudrates, c.flag);
    }
}

// Follows a non-standard rate through two presses of the switch. The stored rate has to survive a
// list that cannot show it, so that it is selected again once the full list returns.
TEST_F(OperatorControlsTest, TheNonStandardSwitchRebuildsTheListAndKeepsTheRate)
{
    // A port is needed here: without one the baud controls stay dimmed, and operatorPress fails on
    // a dimmed control.
    config.selectedComPort = 4;
    config.selectedBaudrate = 250000;
    prepare();
    EXPECT_EQ(listIndex(TABPAGE_BAUDRATE), 0);   // 230400 on screen ...
    EXPECT_EQ(config.selectedBaudrate, 250000);  // ... 250000 kept

    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    EXPECT_EQ(config.flagNonStandardBaudrates, 1);
    expectBaudList(listEntries(TABPAGE_BAUDRATE), true);
    // In the full list 250000 is entry 1, found from the stored rate; keeping the old position 0
    // would have selected 500000.
    EXPECT_EQ(listIndex(TABPAGE_BAUDRATE), 1);
    EXPECT_EQ(config.selectedBaudrate, 250000);

    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    EXPECT_EQ(config.flagNonStandardBaudrates, 0);
    expectBaudList(listEntries(TABPAGE_BAUDRATE), false);
    EXPECT_EQ(config.selectedBaudrate, 250000);

    // Only a commit flips the flag.
    korvex::DispatchCtrlEvent(tabMainPanelHandle, TABPAGE_NONSTANDARD_BAUDRATES, EVENT_VAL_CHANGED);
    EXPECT_EQ(config.flagNonStandardBaudrates, 0);
}

// The flag can hold other numbers than 0 and 1. For the list 2 is not 1, so the standard rates are
// shown; for the switch 2 counts as set, so the first press clears it to 0 and the second sets it
// to 1.
TEST_F(OperatorControlsTest, AFlagOfTwoFromTheSettingsShowsStandardRatesAndTheFirstClickClearsIt)
{
    config.selectedComPort = 1;
    config.flagNonStandardBaudrates = 2;
    prepare();
    expectBaudList(listEntries(TABPAGE_BAUDRATE), false);
    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    EXPECT_EQ(config.flagNonStandardBaudrates, 0);
    // The first press changes the flag but not the list, as both 2 and 0 show the standard rates.
    expectBaudList(listEntries(TABPAGE_BAUDRATE), false);
    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    EXPECT_EQ(config.flagNonStandardBaudrates, 1);
    expectBaudList(listEntries(TABPAGE_BAUDRATE), true);
}

// Follows a choice from list position to value to rate: position 3 of the standard list carries
// the value 8, and availableBaudrates[8] is 57600. Reading the position as a table index would
// store 125000.
TEST_F(OperatorControlsTest, ChoosingARateStoresTheRateNotItsPosition)
{
    config.selectedComPort = 1;
    prepare();
    ASSERT_TRUE(operatorChoose(TABPAGE_BAUDRATE, 3));
    EXPECT_EQ(intValue(TABPAGE_BAUDRATE), 8);
    EXPECT_EQ(config.selectedBaudrate, 57600);

    // The list acts on a change only.
    ASSERT_TRUE(operatorChoose(TABPAGE_BAUDRATE, 10, EVENT_LEFT_CLICK));
    EXPECT_EQ(config.selectedBaudrate, 57600);
    // A commit without a change is ignored too, although the list now stands on another entry than
    // the stored rate.
    korvex::DispatchCtrlEvent(tabMainPanelHandle, TABPAGE_BAUDRATE, EVENT_COMMIT);
    EXPECT_EQ(config.selectedBaudrate, 57600);

    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    // The rebuilt list takes its selection from config: 57600 is entry 8 of the full list. The
    // click on position 10, which was not stored, leaves no trace.
    EXPECT_EQ(listIndex(TABPAGE_BAUDRATE), 8);
    ASSERT_TRUE(operatorChoose(TABPAGE_BAUDRATE, 0));
    EXPECT_EQ(config.selectedBaudrate, 500000);
    // The last entry, position 17, is the highest index baudrateFromList accepts; in the full list
    // position and value are the same.
    ASSERT_TRUE(operatorChoose(TABPAGE_BAUDRATE, 17));
    EXPECT_EQ(config.selectedBaudrate, 2400);
}

// ---- Availability ----------------------------------------------------------------------

// The dimmed attribute of every group, as "2 on, 3 dim, ...".
std::string availability()
{
    std::string text;
    for (int control : {TABPAGE_COMPORT, TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES,
                        TABPAGE_SEND_PRESTRING, TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII,
                        TABPAGE_PRESTRING_HEX, TABPAGE_PRESTRING_WAIT, TABPAGE_CONNECT,
                        TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM, TABPAGE_START_APPLICATION}) {
        // Starts at -1, which reads as dim, so a control whose attribute was not delivered cannot
        // pass for a usable one.
        int dimmedValue = -1;
        GetCtrlAttribute(tabMainPanelHandle, control, ATTR_DIMMED, &dimmedValue);
        if (!text.empty())
            text += ", ";
        text += std::to_string(control) + (dimmedValue ? " dim" : " on");
    }
    return text;
}

// One row of the phase table: port list 2; baud list 3 and switch 6; send
// switch 4; pre-string field 10, form buttons 20, 21, milliseconds 22;
// connect 13; program 14 and 16; start 17. true: usable.
std::string row(bool port, bool baud, bool send, bool enter, bool connect, bool program, bool start)
{
    // The result is compared with availability() as one string, so the numbers and their order
    // here must match the list of controls there. Controls that change together share one
    // argument: baud stands for 3 and 6, enter for 10, 20, 21 and 22, program for 14 and 16.
    auto on = [](bool usable) { return usable ? std::string(" on") : std::string(" dim"); };
    return "2" + on(port) + ", 3" + on(baud) + ", 6" + on(baud) + ", 4" + on(send) + ", 10" +
           on(enter) + ", 20" + on(enter) + ", 21" + on(enter) + ", 22" + on(enter) + ", 13" +
           on(connect) + ", 14" + on(program) + ", 16" + on(program) + ", 17" + on(start);
}

// ---- Availability in the phases of a connection -----------------------------------------
//
// The real jobs, scheduled by the real buttons, against korvex-sim: the
// settings page once an attempt has begun (the connect button offers the
// stop), while a run uploads, and after each job.

// The settings page at the moments that mark a job's phase.
class PhaseRecorder : public korvex::ObserverView {
public:
    // Takes a snapshot at the moment a label changes to one of the two that mark a phase. The job
    // must have set the controls before it sets the label; a control dimmed afterwards would show
    // as usable in the snapshot.
    void controlChanged(int panel, int control, unsigned) override
    {
        if (panel != tabMainPanelHandle ||
            (control != TABPAGE_CONNECT && control != TABPAGE_STATUS_LED))
            return;
        // The callback names the control but not its new content, so the label is read here.
        korvex::ControlState state;
        if (!korvex::GetControlState(panel, control, &state))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        // The last label is kept for each of the two controls. A notice about another attribute
        // finds the label unchanged and returns, so a phase is noted once and not with every
        // change of the button or the LED.
        std::string &shown = control == TABPAGE_CONNECT ? buttonLabel_ : ledLabel_;
        if (state.label == shown)
            return;
        shown = state.label;
        if (state.label == "Stop Connecting" || state.label == "Uploading")
            seen_.push_back(state.label + ": " + availability());
    }

    // What was seen since the last call.
    std::vector<std::string> take()
    {
        // The swap empties the notes but leaves the two last labels, so a label that still stands
        // is not noted again in the next round. The lock is needed because the job's thread may be
        // reporting a change.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> seen;
        seen.swap(seen_);
        return seen;
    }

private:
    std::mutex mutex_;
    std::string buttonLabel_;
    std::string ledLabel_;
    std::vector<std::string> seen_;
};

// Base for the tests that run real jobs against a simulated device; it leaves no job, open port,
// view or environment variable to the next test.
class ConnectionPhases : public AppFixture {
protected:
    // The recorder is made here but not installed: a test installs it after prepare(), so that the
    // changes of the start-up are not among its notes.
    void SetUp() override
    {
        AppFixture::SetUp();
        recorder_ = std::make_shared<PhaseRecorder>();
    }

    // The order matters: the worker has to be idle before its port is closed under it and the flag
    // is cleared, and the view goes only after the last job that could report to it.
    void TearDown() override
    {
        waitForWorker();
        if (config.flagConnected != 0)
            CloseCom(config.selectedComPort);
        config.flagConnected = 0;
        korvex::InstallView(nullptr);
        unsetenv("KORVEX_COM_DIR");
        AppFixture::TearDown();
    }

    // The device that the stored port names.
    static void useDevice(const korvex_test::SimProcess &device)
    {
        // The 1 lets a later call replace the directory of an earlier device, as when a test moves
        // from the wrong device to the right one. Directory and port belong together and are set
        // together.
        setenv("KORVEX_COM_DIR", device.comDir().c_str(), 1);
        config.selectedComPort = device.port();
    }

    // A press of a button, then the job it scheduled.
    void pressAndWait(int button)
    {
        // A failed ASSERT leaves this helper only, not the test that called it; the wait is then
        // skipped and the test goes on with its own checks.
        ASSERT_TRUE(operatorPress(button)) << "button " << button << " is dimmed";
        waitForWorker();
    }

    std::shared_ptr<PhaseRecorder> recorder_;
};

// Walks one page through a failed attempt, a connection, three programming runs and a disconnect.
// The recorder gives the state during a job, and availability() the state after it, when the
// worker has finished.
TEST_F(ConnectionPhases, EachPhaseOfAConnectionLeavesTheControlsItAllows)
{
    // The four states in the order of row()'s arguments. Connect stays usable during an attempt
    // because it is then the stop, and while connected because it disconnects; during a run it is
    // dimmed with the rest.
    const std::string idle = row(true, true, true, true, true, false, false);
    const std::string attempting = row(false, false, false, false, true, false, false);
    const std::string connected = row(false, false, false, false, true, true, true);
    const std::string programming = row(false, false, false, false, false, false, false);

    korvex_test::SimProcess device;
    korvex_test::SimProcess stranger;  // answers, but is no korvex bootloader
    ASSERT_TRUE(device.start({"--quiet"})) << device.error();
    // A device that answers with a wrong identity makes the attempt fail by itself, without a
    // press of the stop.
    ASSERT_TRUE(stranger.start({"--quiet", "--fault", "wrong-id"})) << stranger.error();
    const std::string hex = device.path("app.hex");
    ASSERT_TRUE(makeIntelHex("ih[0] = 1\nih[1] = 2\nih[0x40] = 3\n", hex));

    config.selectedBaudrate = 500000;
    // With the send switch on, the pre-string controls are usable in the idle state; with it off,
    // uiMayEnterPreString would keep them dimmed and the idle row would not match.
    config.flagSendPreString = 1;
    config.milliseconds = 0;
    // Both paths are set before the connection, so that both program buttons become usable as soon
    // as it stands.
    std::snprintf(config.pathToFlashHexfile, TEXT_FIELD_SIZE, "%s", hex.c_str());
    std::snprintf(config.pathToEepromHexfile, TEXT_FIELD_SIZE, "%s", hex.c_str());
    useDevice(stranger);
    prepare();
    EXPECT_EQ(availability(), idle) << "after start-up";
    korvex::InstallView(recorder_);

    // A failed attempt gives the settings back.
    pressAndWait(TABPAGE_CONNECT);
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Failed");
    // The vector must hold one entry: a second one would mean that the button's label changed away
    // and back, and none that the attempt never offered the stop.
    EXPECT_EQ(recorder_->take(), std::vector<std::string>{"Stop Connecting: " + attempting});
    EXPECT_EQ(availability(), idle) << "after the failed attempt";

    useDevice(device);
    pressAndWait(TABPAGE_CONNECT);
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Connected!");
    EXPECT_EQ(recorder_->take(), std::vector<std::string>{"Stop Connecting: " + attempting});
    EXPECT_EQ(availability(), connected) << "connected";

    // Flash is programmed a second time after the EEPROM, so a state left behind by the first run
    // or by the other kind of run would show.
    for (const int button :
         {TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM, TABPAGE_PROGRAM_FLASH}) {
        SCOPED_TRACE("program button " + std::to_string(button));
        pressAndWait(button);
        EXPECT_EQ(label(TABPAGE_STATUS_LED), "Done!");
        EXPECT_EQ(recorder_->take(), std::vector<std::string>{"Uploading: " + programming});
        EXPECT_EQ(availability(), connected) << "after the run";
    }

    // On an open connection the same button disconnects. No label of an attempt or a run may
    // appear on the way, hence the empty list.
    pressAndWait(TABPAGE_CONNECT);
    EXPECT_EQ(config.flagConnected, 0);
    EXPECT_TRUE(recorder_->take().empty());
    EXPECT_EQ(availability(), idle) << "disconnected";
}

// An attempt already counts as connected for the flag: flagConnected is 1 before the device has
// answered. So uiMayProgramFlash(1), asked when a path is committed, undims the button during the
// attempt.
TEST_F(ConnectionPhases, CommittingTheFlashPathDuringAnAttemptUndimsItsButton)
{
    korvex_test::SimProcess silent;
    // A device that does not answer keeps the attempt running until the test stops it, which
    // leaves time to type.
    ASSERT_TRUE(silent.start({"--quiet", "--fault", "silent"})) << silent.error();
    useDevice(silent);
    config.selectedBaudrate = 500000;
    prepare();
    ASSERT_TRUE(operatorType(TABPAGE_FLASH_HEXFILE, "/tmp/app.hex"));
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_FLASH));  // no connection

    ASSERT_TRUE(operatorPress(TABPAGE_CONNECT));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for the flag and the label together, since the worker sets them at different moments
    // and the test needs both. The limit of 5 seconds turns a job that does not begin into a
    // failure and not into a hang.
    while ((config.flagConnected == 0 || label(TABPAGE_CONNECT) != "Stop Connecting") &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(config.flagConnected, 1) << "the attempt did not begin";

    ASSERT_TRUE(operatorType(TABPAGE_FLASH_HEXFILE, "/tmp/app.hex"));
    EXPECT_FALSE(dimmed(TABPAGE_PROGRAM_FLASH));  // before the bootloader answered
    // With a non-zero wish the rule does not dim, so clearing the path has to reach it with a wish
    // of 0; the button would otherwise stay usable without a file.
    ASSERT_TRUE(operatorType(TABPAGE_FLASH_HEXFILE, ""));
    EXPECT_STREQ(config.pathToFlashHexfile, "");
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_FLASH));

    pressAndWait(TABPAGE_CONNECT);  // the stop
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Stopped");
}

// Program && Start holds the link's buttons dimmed from its press to its
// end, whatever its steps do between: no press can stop or interleave it.
// Each change of their dimmed attribute, in order.
class DimmingRecorder : public korvex::ObserverView {
public:
    // Notes a change of the dimmed attribute only when it differs from the last one known. Setting
    // the same value again, as the rules often do, adds nothing, so the list holds the real
    // transitions.
    void controlChanged(int panel, int control, unsigned) override
    {
        if (panel != tabMainPanelHandle ||
            (control != TABPAGE_CONNECT && control != TABPAGE_PROGRAM_FLASH &&
             control != TABPAGE_PROGRAM_EEPROM && control != TABPAGE_START_APPLICATION &&
             control != TABPAGE_PROGRAM_AND_START))
            return;
        korvex::ControlState state;
        if (!korvex::GetControlState(panel, control, &state))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        auto known = dimmed_.find(control);
        if (known != dimmed_.end() && known->second == state.dimmed)
            return;
        // A control met for the first time only gives its starting value. The test against end()
        // still works after the assignment, because inserting into a std::map leaves its iterators
        // valid.
        dimmed_[control] = state.dimmed;
        if (known != dimmed_.end())
            seen_.push_back(std::to_string(control) + (state.dimmed ? " dim" : " on"));
    }

    // Starts from the controls as they stand.
    void reset()
    {
        // The present states become the starting values, so the first real change of a control is
        // noted and not taken for its start. It also drops notes from an earlier part of the test.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
        for (int control : std::initializer_list<int>{
                 TABPAGE_CONNECT, TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM,
                 TABPAGE_START_APPLICATION, TABPAGE_PROGRAM_AND_START}) {
            korvex::ControlState state;
            if (korvex::GetControlState(tabMainPanelHandle, control, &state))
                dimmed_[control] = state.dimmed;
        }
    }

    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> seen;
        seen.swap(seen_);
        return seen;
    }

private:
    std::mutex mutex_;
    std::map<int, bool> dimmed_;
    std::vector<std::string> seen_;
};

// Runs the button twice, from a closed link and from an open one. Both runs end with the link
// closed; they differ in which buttons were usable before and so in which transitions can appear.
TEST_F(ConnectionPhases, ProgramAndStartHoldsTheLinkButtonsUntilItEnds)
{
    korvex_test::SimProcess device;
    ASSERT_TRUE(device.start({"--quiet"})) << device.error();
    const std::string hex = device.path("app.hex");
    ASSERT_TRUE(makeIntelHex("ih[0] = 1\nih[1] = 2\nih[0x40] = 3\n", hex));
    config.selectedBaudrate = 500000;
    std::snprintf(config.pathToFlashHexfile, TEXT_FIELD_SIZE, "%s", hex.c_str());
    std::snprintf(config.pathToEepromHexfile, TEXT_FIELD_SIZE, "%s", hex.c_str());
    useDevice(device);
    prepare();
    EXPECT_FALSE(dimmed(TABPAGE_PROGRAM_AND_START));
    auto recorder = std::make_shared<DimmingRecorder>();
    // Called before the view is installed, because a control without a known state would have its
    // first change swallowed.
    recorder->reset();
    korvex::InstallView(recorder);

    // Not connected: connect, flash, EEPROM, start; Connect (also the stop)
    // stays dimmed until the start has closed the link.
    pressAndWait(TABPAGE_PROGRAM_AND_START);
    EXPECT_EQ(config.flagConnected, 0);
    EXPECT_TRUE(device.waitForEvent("start-app", 5.0));
    // Buttons 14, 16 and 17 do not appear: they were dimmed before the press and no step may undim
    // them, not even the connect step in the middle.
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"46 dim", "13 dim", "13 on", "46 on"}));

    // Connected: the connection is used as it is, and the buttons come back
    // as the link stands at the end.
    pressAndWait(TABPAGE_CONNECT);
    ASSERT_EQ(label(TABPAGE_STATUS_LED), "Connected!");
    // The connect just made is part of the setup; its transitions are dropped, and the link's
    // buttons now start as usable.
    recorder->reset();
    pressAndWait(TABPAGE_PROGRAM_AND_START);
    EXPECT_EQ(config.flagConnected, 0);
    // From an open link 14, 16 and 17 are dimmed as well, but only 13 and 46 come back: the
    // started application has closed the link, so there is nothing left to program or start.
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"46 dim", "13 dim", "14 dim", "16 dim",
                                                          "17 dim", "13 on", "46 on"}));
    korvex::InstallView(nullptr);
}

// ---- The rules' conditions ---------------------------------------------------------------

TEST_F(OperatorControlsTest, WithoutAPortTheConnectButtonAndBaudControlsStayDimmed)
{
    // 0: no port stored; -1: a stored number no list gives. The program
    // rules test "not 0", so -1 passes theirs.
    const struct {
        int port;
        bool programUndims;
    } cases[] = {{0, false}, {-1, true}};
    // Each port is tried twice: after prepare() without a connection, and then with wishes of 1
    // and the connected flag set, where the rules' own port conditions decide.
    for (const auto &c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port));
        config.selectedComPort = c.port;
        config.flagConnected = 0;
        setPath(config.pathToFlashHexfile, "/tmp/app.hex");
        setPath(config.pathToEepromHexfile, "/tmp/app.eep");
        prepare();
        for (int control : {TABPAGE_CONNECT, TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES})
            EXPECT_TRUE(dimmed(control)) << control;

        // The flag alone is set and no port is opened. That is enough for the rules, and it leaves
        // the port number as the one condition still in question.
        config.flagConnected = 1;
        uiMayConnectBootloader(1);
        uiMaySelectInitialBaudrate(1);
        uiMayProgramFlash(1);
        uiMayProgramEeprom(1);
        for (int control : {TABPAGE_CONNECT, TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES})
            EXPECT_TRUE(dimmed(control)) << control;
        // Port 0 fails the test for not 0 and keeps the program buttons dimmed; -1 passes it and
        // undims them, although the connect button stays dimmed for both.
        EXPECT_EQ(dimmed(TABPAGE_PROGRAM_FLASH), !c.programUndims);
        EXPECT_EQ(dimmed(TABPAGE_PROGRAM_EEPROM), !c.programUndims);
    }
}

// Runs the two program rules through the same steps from one table of rule, button and path, then
// checks the start rule, which needs the connected flag alone.
TEST_F(OperatorControlsTest, TheProgramRulesUndimOnlyWhenConnectedAndDimOnlyWhenAsked)
{
    const struct {
        const char *what;
        int (*rule)(int);
        int button;
        char *path;
    } rules[] = {
        {"flash", uiMayProgramFlash, TABPAGE_PROGRAM_FLASH, config.pathToFlashHexfile},
        {"eeprom", uiMayProgramEeprom, TABPAGE_PROGRAM_EEPROM, config.pathToEepromHexfile},
    };
    for (const auto &r : rules) {
        SCOPED_TRACE(r.what);
        config.selectedComPort = 1;
        config.flagConnected = 0;
        setPath(r.path, "/tmp/app.hex");
        // prepare() runs with the flag at 0, so the button starts dimmed and a later change comes
        // from the rule under test.
        prepare();
        r.rule(1);
        EXPECT_TRUE(dimmed(r.button)) << "not connected";
        config.flagConnected = 1;
        r.rule(1);
        EXPECT_FALSE(dimmed(r.button)) << "connected";
        // Shows that the rule is one-sided: with its condition gone a wish of 1 leaves the usable
        // button as it is, and it takes a wish of 0 to dim it.
        setPath(r.path, "");
        r.rule(1);
        EXPECT_FALSE(dimmed(r.button)) << "an empty path alone does not dim";
        r.rule(0);
        EXPECT_TRUE(dimmed(r.button));
    }

    config.flagConnected = 0;
    uiMayStartApplication(1);
    EXPECT_TRUE(dimmed(TABPAGE_START_APPLICATION));
    config.flagConnected = 1;
    uiMayStartApplication(1);
    EXPECT_FALSE(dimmed(TABPAGE_START_APPLICATION));
}

// Follows the four pre-string controls through off, on and off again. The switch's own handler has
// to ask uiMayEnterPreString each time, as the test calls no rule itself.
TEST_F(OperatorControlsTest, TheSendSwitchGovernsThePreStringControls)
{
    config.flagSendPreString = 0;
    prepare();
    for (int control : {TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII, TABPAGE_PRESTRING_HEX,
                        TABPAGE_PRESTRING_WAIT})
        EXPECT_TRUE(dimmed(control)) << control;
    // A dimmed field refuses the operator's text, so the stored pre-string stays empty; the
    // dimming is what protects the setting here.
    EXPECT_FALSE(operatorType(TABPAGE_PRESTRING, "ignored"));
    EXPECT_STREQ(config.preString, "");

    ASSERT_TRUE(operatorPress(TABPAGE_SEND_PRESTRING));
    EXPECT_EQ(config.flagSendPreString, 1);
    for (int control : {TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII, TABPAGE_PRESTRING_HEX,
                        TABPAGE_PRESTRING_WAIT})
        EXPECT_FALSE(dimmed(control)) << control;
    // Setting the number and committing it are two steps: the value is stored when the field's
    // handler gets the commit.
    ASSERT_TRUE(korvex::OperatorSetInt(tabMainPanelHandle, TABPAGE_PRESTRING_WAIT, 1500));
    ASSERT_TRUE(
        korvex::DispatchCtrlEvent(tabMainPanelHandle, TABPAGE_PRESTRING_WAIT, EVENT_COMMIT));
    EXPECT_EQ(config.milliseconds, 1500);

    ASSERT_TRUE(operatorPress(TABPAGE_SEND_PRESTRING));
    EXPECT_EQ(config.flagSendPreString, 0);
    for (int control : {TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII, TABPAGE_PRESTRING_HEX,
                        TABPAGE_PRESTRING_WAIT})
        EXPECT_TRUE(dimmed(control)) << control;
}

// Program && Start: usable with a port (greater than 0), at least one path
// and no job of the window pending, whether or not a link is open; dimmed
// otherwise, also on a non-zero wish.
TEST_F(OperatorControlsTest, ProgramAndStartNeedsAPortAFileAndNoJob)
{
    const struct {
        int port;
        const char *flash;
        const char *eeprom;
        bool jobPending;
        int connected;
        bool usable;
    } cases[] = {
        {1, "/tmp/app.hex", "", false, 0, true},
        {1, "", "/tmp/app.eep", false, 0, true},
        {4, "/tmp/app.hex", "/tmp/app.eep", false, 1, true},
        {1, "", "", false, 0, false},
        {0, "/tmp/app.hex", "/tmp/app.eep", false, 0, false},
        {-1, "/tmp/app.hex", "", false, 1, false},
        {1, "/tmp/app.hex", "/tmp/app.eep", true, 0, false},
        {1, "/tmp/app.hex", "", true, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + " flash '" + c.flash + "' eeprom '" +
                     c.eeprom + "'" + (c.jobPending ? " job pending" : "") +
                     (c.connected ? " connected" : ""));
        config.selectedComPort = c.port;
        setPath(config.pathToFlashHexfile, c.flash);
        setPath(config.pathToEepromHexfile, c.eeprom);
        config.flagConnected = 0;
        // The page is prepared without a connection, and the case's flag is set afterwards. The
        // rule itself does not look at the flag, which the cases with connected 1 show.
        prepare();
        config.flagConnected = c.connected;
        // Stands for a job without running one. It must be paired with windowJobEnded() below, or
        // the pending job would dim the button in the cases that follow.
        if (c.jobPending)
            windowJobScheduled();
        // Asked with 1 in the cases that expect a dimmed button as well: unlike the program rules,
        // this one dims by itself when its condition fails.
        uiMayProgramAndStart(1);
        EXPECT_EQ(dimmed(TABPAGE_PROGRAM_AND_START), !c.usable);
        uiMayProgramAndStart(0);
        EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_AND_START)) << "a wish of 0 dims";
        if (c.jobPending)
            windowJobEnded();
        config.flagConnected = 0;
    }

    // The operator's hand keeps it in step: clearing both paths dims it, a
    // path typed or a port chosen makes it usable again.
    config.selectedComPort = 1;
    setPath(config.pathToFlashHexfile, "/tmp/app.hex");
    setPath(config.pathToEepromHexfile, "");
    prepare();
    EXPECT_FALSE(dimmed(TABPAGE_PROGRAM_AND_START));
    // From here no rule is called directly; the handlers of the fields have to ask it. The flash
    // path was the only one set, so clearing it leaves no file to program.
    ASSERT_TRUE(operatorType(TABPAGE_FLASH_HEXFILE, ""));
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_AND_START));
    // Either file is enough, so an EEPROM path alone makes the button usable again.
    ASSERT_TRUE(operatorType(TABPAGE_EEPROM_HEXFILE, "/tmp/app.eep"));
    EXPECT_FALSE(dimmed(TABPAGE_PROGRAM_AND_START));
}

}  // namespace

// While the production station runs, nothing of the settings can be changed
// and nothing started from the main window, whatever a rule is asked; when
// it ends, the window stands as after a disconnect.
TEST_F(OperatorControlsTest, TheStationsLockDimsEverySettingUntilItGoes)
{
    // The fixture's dimmed() is used for the main page; the options are on another panel, so their
    // state is read here with that panel's handle.
    const auto optionDimmed = [](int control) {
        korvex::ControlState s;
        EXPECT_TRUE(korvex::GetControlState(tabOptionsPanelHandle, control, &s)) << control;
        return s.dimmed;
    };
    // Controls that are usable before the lock and after it, given a port, the send switch on and
    // a path. They are checked in all three states, so a control missing from the unlock would be
    // found.
    const int settings[] = {
        TABPAGE_COMPORT,        TABPAGE_BAUDRATE,       TABPAGE_NONSTANDARD_BAUDRATES,
        TABPAGE_SEND_PRESTRING, TABPAGE_PRESTRING,      TABPAGE_PRESTRING_ASCII,
        TABPAGE_PRESTRING_HEX,  TABPAGE_PRESTRING_WAIT, TABPAGE_RS485,
        TABPAGE_FLASH_HEXFILE,  TABPAGE_EEPROM_HEXFILE, TABPAGE_SELECT_FLASH,
        TABPAGE_SELECT_EEPROM,  TABPAGE_CONNECT,        TABPAGE_PROGRAM_AND_START,
    };
    // Usable only while connected.
    const int idle[] = {TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM, TABPAGE_START_APPLICATION,
                        TABPAGE_PROGRAM_ON_CHANGE};
    // OPTIONS_RESET_SEQUENCE is left out, because after the lock it depends on the chosen reset
    // and is checked on its own.
    const int options[] = {OPTIONS_RESET,         OPTIONS_FLASH_CRC,    OPTIONS_EEPROM_CRC,
                           OPTIONS_CRC_OVERWRITE, OPTIONS_FLASH_BINARY, OPTIONS_EEPROM_BINARY,
                           OPTIONS_RS485_RTS};
    const struct {
        const char *reset;
        bool sequenceUsable;  // after the lock
    } cases[] = {{"D1,W100,D0", true}, {"dtr", false}};
    // Run once with a reset sequence of the user's own and once with a named reset, which leaves
    // the sequence field dimmed after unlocking.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reset);
        config.selectedComPort = 1;
        config.flagSendPreString = 1;
        setPath(config.pathToFlashHexfile, "/tmp/app.hex");
        setPath(config.pathToEepromHexfile, "/tmp/data.eep");
        // Set before prepare(), so that the options page shows this choice: uiLockSettings reads
        // the reset from the control and not from deviceOptions.
        deviceOptions.reset = c.reset;
        prepare();
        for (int control : settings)
            ASSERT_FALSE(dimmed(control)) << control;

        uiLockSettings(1);
        EXPECT_TRUE(uiSettingsLocked());
        // Rules asked to undim, as a job's end or a handler asks, leave them dimmed.
        uiMayConnectBootloader(1);
        uiMaySelectComport(1);
        uiMaySelectInitialBaudrate(1);
        uiMayEnablePreString(1);
        uiMayEnterPreString(1);
        uiMayProgramAndStart(1);
        for (int control : settings)
            EXPECT_TRUE(dimmed(control)) << control;
        for (int control : idle)
            EXPECT_TRUE(dimmed(control)) << control;
        for (int control : options)
            EXPECT_TRUE(optionDimmed(control)) << control;
        EXPECT_TRUE(optionDimmed(OPTIONS_RESET_SEQUENCE));
        // The lock is checked from the operator's side too: typing and pressing are refused, and
        // the stored path keeps its old value.
        EXPECT_FALSE(operatorType(TABPAGE_FLASH_HEXFILE, "/tmp/other.hex"));
        EXPECT_STREQ(config.pathToFlashHexfile, "/tmp/app.hex");
        EXPECT_FALSE(operatorPress(TABPAGE_RS485));
        // The log, the help, the station and Exit stay usable.
        for (const char *handler :
             {"buttonShowCommunicationLog", "buttonHelp", "buttonShowStation", "buttonExit"})
            EXPECT_FALSE(dimmed(controlWithHandler(handler))) << handler;

        uiLockSettings(0);
        EXPECT_FALSE(uiSettingsLocked());
        for (int control : settings)
            EXPECT_FALSE(dimmed(control)) << control;
        // There is no connection after unlocking, so these have to stay dimmed. An unlock that
        // simply undimmed whatever the lock had dimmed would fail here.
        for (int control : idle)
            EXPECT_TRUE(dimmed(control)) << control;
        for (int control : options)
            EXPECT_FALSE(optionDimmed(control)) << control;
        EXPECT_EQ(!optionDimmed(OPTIONS_RESET_SEQUENCE), c.sequenceUsable);
        // The page takes input again: the same text that was refused under the lock now reaches
        // the configuration.
        EXPECT_TRUE(operatorType(TABPAGE_FLASH_HEXFILE, "/tmp/other.hex"));
        EXPECT_STREQ(config.pathToFlashHexfile, "/tmp/other.hex");
    }
    // deviceOptions is shared state that outlives this test, so the reset of the last case is
    // cleared.
    deviceOptions = DeviceOptions{};
}
