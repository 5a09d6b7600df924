// The operator controls of the settings page: the baud-rate list, which
// controls are usable in each phase of a connection, and the pre-string
// editor's two forms.

#include "app_fixture.h"

#include "rules/availability.h"
#include "state/config.h"
#include "state/controls.h"
#include "panel_model.h"
#include "ports.h"
#include "recording_view.h"
#include "toolbox.h"
#include "userint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The settings page over two ports, COM1 and COM4, and no others.
class OperatorControlsTest : public AppFixture {
protected:
    // The base fixture comes up first and the port fakes go in after it; TearDown runs the same
    // steps in reverse.
    void SetUp() override
    {
        AppFixture::SetUp();
        // The explicit length of 5 keeps the closing zero byte inside each string value; a
        // std::string built from the literal alone would stop before it and hold 4 bytes.
        RegInstallFakeSerialCommKey([] {
            return std::vector<RegFakeValue>{
                {"\\Device\\Serial0", kRegTypeString, std::string("COM1\0", 5)},
                {"\\Device\\Serial3", kRegTypeString, std::string("COM4\0", 5)},
            };
        });
        // This second source answers with an empty list, so the two entries above are the whole
        // choice of ports and the result does not depend on the machine that runs the test.
        InstallSerialPortSource([] { return std::vector<SerialPortInfo>(); });
    }

    void TearDown() override
    {
        // Both sources are set through free functions and are not tied to the fixture object, so
        // they have to be taken out by hand or the next test could still meet these ports.
        RegInstallFakeSerialCommKey(nullptr);
        InstallSerialPortSource(nullptr);
        AppFixture::TearDown();
    }

    // The target must be a buffer of at least TEXT_FIELD_SIZE bytes. Longer text is cut to fit and
    // still ends in a zero; the "%s" keeps a percent sign in a path from being read as a format.
    static void setPath(char *path, const char *text)
    {
        std::snprintf(path, TEXT_FIELD_SIZE, "%s", text);
    }
};

// ---- Baud rates ----------------------------------------------------------------------

const std::vector<int> kStandardRates = {230400, 115200, 76800, 57600, 38400, 28800,
                                         19200,  14400,  9600,  4800,  2400};
// The value behind each standard rate is its position in kAllRates, not its row in the short list:
// 230400 is row 0 but carries 2, and 57600 is row 3 but carries 8. A rate therefore keeps its
// value when the list grows or shrinks.
const std::vector<int> kStandardIndices = {2, 4, 5, 8, 9, 11, 12, 14, 15, 16, 17};
const std::vector<int> kAllRates = {500000, 250000, 230400, 125000, 115200, 76800,
                                    64000,  62500,  57600,  38400,  32000,  28800,
                                    19200,  16000,  14400,  9600,   4800,   2400};
// In the full list row and value coincide. A rate inserted into kAllRates shifts the values after
// it, so this table and kStandardIndices have to change with it.
const std::vector<int> kAllIndices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

std::vector<std::string> decimal(const std::vector<int> &rates)
{
    std::vector<std::string> labels;
    for (int rate : rates)
        labels.push_back(std::to_string(rate));
    return labels;
}

// Labels and values are compared as whole vectors, so a missing, extra or misplaced entry fails as
// well as a wrong one.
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

TEST_F(OperatorControlsTest, BaudListShowsTheRatesTheSwitchAllowsAndSelectsTheStoredOne)
{
    const struct {
        int flag;
        int rate;
        bool all;
        // This is the row in the list as shown, not the entry's value: 19200 is row 6 among the
        // standard rates and row 12 among all of them.
        int selected;
    } cases[] = {
        {0, 19200, false, 6},
        {1, 19200, true, 12},
        {0, 250000, false, 0},  // non-standard, not shown: the first entry, 230400
        {1, 250000, true, 1},
        {0, 2400, false, 10},
        {0, 12345, false, 0},   // not in the table
        {1, 12345, true, 0},
        {2, 19200, false, 6},   // only exactly 1 shows them all
        {257, 19200, true, 12}, // the flag is cut to its low 8 bits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag) + ", rate " + std::to_string(c.rate));
        // Flag and rate are both rewritten for each case, so no case depends on what the one
        // before it left in config.
        config.flagNonStandardBaudrates = c.flag;
        config.selectedBaudrate = c.rate;
        uiPreset();
        expectBaudList(listEntries(TABPAGE_BAUDRATE), c.all);
        EXPECT_EQ(listIndex(TABPAGE_BAUDRATE), c.selected);
        // Falling back to the first entry must change the screen alone. With flag 0 and rate 12345
        // the list stands on 230400 while config still holds 12345; the flag too stays as stored,
        // 257 and not 1.
        EXPECT_EQ(config.selectedBaudrate, c.rate);
        EXPECT_EQ(config.flagNonStandardBaudrates, c.flag);
    }
}

// The stored rate has to survive a list that cannot show it: 250000 is absent from the standard
// list, reappears as row 1 when the switch goes on, and is still stored after the switch goes off
// again.
TEST_F(OperatorControlsTest, TheNonStandardSwitchRebuildsTheListAndKeepsTheRate)
{
    config.selectedComPort = 4;
    config.selectedBaudrate = 250000;
    prepare();
    EXPECT_EQ(listIndex(TABPAGE_BAUDRATE), 0);  // 230400 on screen ...
    EXPECT_EQ(config.selectedBaudrate, 250000); // ... 250000 kept

    // A press takes the flag from 0 to 1 and rebuilds the list at once, without another prepare().
    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    EXPECT_EQ(config.flagNonStandardBaudrates, 1);
    expectBaudList(listEntries(TABPAGE_BAUDRATE), true);
    EXPECT_EQ(listIndex(TABPAGE_BAUDRATE), 1);
    EXPECT_EQ(config.selectedBaudrate, 250000);

    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    EXPECT_EQ(config.flagNonStandardBaudrates, 0);
    expectBaudList(listEntries(TABPAGE_BAUDRATE), false);
    EXPECT_EQ(config.selectedBaudrate, 250000);

    // Only a commit flips the flag.
    korvex::DispatchCtrlEvent(tabMainPanelHandle, TABPAGE_NONSTANDARD_BAUDRATES, EVENT_VAL_CHANGED);
    // The flag was 0 before this event, so a handler that reacted to the value change as well as
    // to the commit would leave 1 here.
    EXPECT_EQ(config.flagNonStandardBaudrates, 0);
}

// The list and the switch read the flag differently. The list shows all rates for 1 alone, so 2
// gives the short list, while a click takes a flag that is not 0 to 0. The sequence is 2, 0, 1,
// and the full list needs two clicks.
TEST_F(OperatorControlsTest, AFlagOfTwoFromTheSettingsShowsStandardRatesAndTheFirstClickClearsIt)
{
    config.selectedComPort = 1;
    config.flagNonStandardBaudrates = 2;
    prepare();
    expectBaudList(listEntries(TABPAGE_BAUDRATE), false);
    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    EXPECT_EQ(config.flagNonStandardBaudrates, 0);
    expectBaudList(listEntries(TABPAGE_BAUDRATE), false);
    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    EXPECT_EQ(config.flagNonStandardBaudrates, 1);
    expectBaudList(listEntries(TABPAGE_BAUDRATE), true);
}

TEST_F(OperatorControlsTest, ChoosingARateStoresTheRateNotItsPosition)
{
    config.selectedComPort = 1;
    prepare();
    // Row 3 of the standard list has the value 8, its position in the full table, and stands for
    // 57600. Storing the row or the value in place of the rate would leave 3 or 8 in config.
    ASSERT_TRUE(operatorChoose(TABPAGE_BAUDRATE, 3));
    EXPECT_EQ(intValue(TABPAGE_BAUDRATE), 8);
    EXPECT_EQ(config.selectedBaudrate, 57600);

    // The list acts on a change only.
    ASSERT_TRUE(operatorChoose(TABPAGE_BAUDRATE, 10, EVENT_LEFT_CLICK));
    // Row 10 is 2400 in the short list, so a handler that acted on the click would have stored
    // 2400.
    EXPECT_EQ(config.selectedBaudrate, 57600);
    korvex::DispatchCtrlEvent(tabMainPanelHandle, TABPAGE_BAUDRATE, EVENT_COMMIT);
    EXPECT_EQ(config.selectedBaudrate, 57600);

    ASSERT_TRUE(operatorPress(TABPAGE_NONSTANDARD_BAUDRATES));
    // The rebuild finds the row again from the stored rate: 57600 moves from row 3 to row 8.
    EXPECT_EQ(listIndex(TABPAGE_BAUDRATE), 8);
    ASSERT_TRUE(operatorChoose(TABPAGE_BAUDRATE, 0));
    EXPECT_EQ(config.selectedBaudrate, 500000);
    ASSERT_TRUE(operatorChoose(TABPAGE_BAUDRATE, 17));
    EXPECT_EQ(config.selectedBaudrate, 2400);
}

// ---- Availability ----------------------------------------------------------------------

// The dimmed attribute of every group, as "2 on, 3 dim, ...".
std::string availability()
{
    // The controls are read in a fixed order, which row() repeats with the numbers written out.
    // The two strings are compared as text, so a control added or moved here must be added or
    // moved there too.
    std::string text;
    for (int control : {TABPAGE_COMPORT, TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES,
                        TABPAGE_SEND_PRESTRING, TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII,
                        TABPAGE_PRESTRING_HEX, TABPAGE_PRESTRING_WAIT, TABPAGE_CONNECT,
                        TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM, TABPAGE_START_APPLICATION}) {
        // The start value is not 0, so an attribute the call left unwritten would be reported as
        // dim.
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
    // The order of the pieces follows the control list in availability(), which is why 6 stands
    // before 4 and 13 after 22.
    auto on = [](bool usable) { return usable ? std::string(" on") : std::string(" dim"); };
    return "2" + on(port) + ", 3" + on(baud) + ", 6" + on(baud) + ", 4" + on(send) + ", 10" +
           on(enter) + ", 20" + on(enter) + ", 21" + on(enter) + ", 22" + on(enter) + ", 13" +
           on(connect) + ", 14" + on(program) + ", 16" + on(program) + ", 17" + on(start);
}

// The rules in the order in which their callers apply them.
void connectAttemptBegins()
{
    // The connected flag goes up when the attempt starts, not when the bootloader answers. The
    // program rules test this flag, so from here on they can undim their buttons if something
    // calls them. The connect button is left alone and stays usable during the attempt.
    config.flagConnected = 1;
    uiMaySelectComport(0);
    uiMaySelectInitialBaudrate(0);
    uiMayEnablePreString(0);
    uiMayEnterPreString(0);
}

void bootloaderAnswered()
{
    // These three rules undim only while flagConnected is 1, so this step relies on
    // connectAttemptBegins having run before it. The four calls after them repeat what the attempt
    // already dimmed.
    uiMayProgramFlash(1);
    uiMayProgramEeprom(1);
    uiMayStartApplication(1);
    uiMaySelectComport(0);
    uiMaySelectInitialBaudrate(0);
    uiMayEnablePreString(0);
    uiMayEnterPreString(0);
}

void attemptFailed()
{
    // Takes back what connectAttemptBegins did and dims the three buttons that need a connection.
    // The connect button needs no call because the attempt never dimmed it.
    config.flagConnected = 0;
    uiMayProgramFlash(0);
    uiMayProgramEeprom(0);
    uiMayStartApplication(0);
    uiMaySelectComport(1);
    uiMaySelectInitialBaudrate(1);
    uiMayEnablePreString(1);
    uiMayEnterPreString(1);
}

void disconnected()
{
    // A disconnect is the failed-attempt sequence with the connect button released first;
    // attemptFailed clears the flag once more, which changes nothing.
    config.flagConnected = 0;
    uiMayConnectBootloader(1);
    attemptFailed();
}

void programmingBegins()
{
    // Port, baud and pre-string controls have been dim since the attempt began, so dimming these
    // four leaves the whole row dim. The connected flag stays 1 for programmingEnded.
    uiMayConnectBootloader(0);
    uiMayProgramFlash(0);
    uiMayProgramEeprom(0);
    uiMayStartApplication(0);
}

void programmingEnded()
{
    // The return is to the connected state, not to idle: port, baud and pre-string controls stay
    // dim, and the flag still at 1 lets the last three rules undim.
    uiMayConnectBootloader(1);
    uiMayProgramFlash(1);
    uiMayProgramEeprom(1);
    uiMayStartApplication(1);
}

// Each run drives the page through a sequence of phases and compares all twelve controls after
// each step. Repeated phases, such as programming twice or a second attempt after a failed one,
// show that a phase leaves nothing behind that changes the next.
TEST_F(OperatorControlsTest, EachPhaseOfAConnectionLeavesTheControlsItAllows)
{
    const std::string afterStartUp = row(true, true, true, true, true, false, false);
    const std::string attempting = row(false, false, false, false, true, false, false);
    const std::string connected = row(false, false, false, false, true, true, true);
    const std::string programming = row(false, false, false, false, false, false, false);
    const std::string programmingOver = connected;
    const std::string idleAgain = row(true, true, true, true, true, false, false);

    struct Step {
        const char *phase;
        std::function<void()> callers;
        std::string expected;
    };
    const struct {
        const char *what;
        std::vector<Step> steps;
    } runs[] = {
        {"connect, program, disconnect",
         {{"connect attempt", connectAttemptBegins, attempting},
          {"connected", bootloaderAnswered, connected},
          {"programming", programmingBegins, programming},
          {"programming ended", programmingEnded, programmingOver},
          {"programming again", programmingBegins, programming},
          {"ended again", programmingEnded, programmingOver},
          {"disconnect", disconnected, idleAgain}}},
        {"failed attempt, then a second one",
         {{"connect attempt", connectAttemptBegins, attempting},
          {"failed", attemptFailed, idleAgain},
          {"second attempt", connectAttemptBegins, attempting},
          {"connected", bootloaderAnswered, connected},
          {"disconnect", disconnected, idleAgain}}},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        config.selectedComPort = 4;
        config.flagConnected = 0;
        // The pre-string controls are dim while this flag is 0, so the start-up and idle rows,
        // which expect them usable, need it set. The two paths are filled so that an empty path
        // plays no part in the result.
        config.flagSendPreString = 1;
        setPath(config.pathToFlashHexfile, "/tmp/app.hex");
        setPath(config.pathToEepromHexfile, "/tmp/app.eep");
        prepare();
        EXPECT_EQ(availability(), afterStartUp) << "after start-up";
        for (const Step &step : run.steps) {
            step.callers();
            EXPECT_EQ(availability(), step.expected) << step.phase;
        }
    }
}

TEST_F(OperatorControlsTest, WithoutAPortTheConnectButtonAndBaudControlsStayDimmed)
{
    // 0: no port stored; -1: a stored number no list gives. The program
    // rules test "not 0", so -1 passes theirs.
    const struct {
        // The connect button and the baud controls refuse both numbers, while the program buttons
        // refuse 0 alone; programUndims records that difference.
        int port;
        bool programUndims;
    } cases[] = {{0, false}, {-1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port));
        config.selectedComPort = c.port;
        config.flagConnected = 0;
        setPath(config.pathToFlashHexfile, "/tmp/app.hex");
        setPath(config.pathToEepromHexfile, "/tmp/app.eep");
        prepare();
        for (int control : {TABPAGE_CONNECT, TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES})
            EXPECT_TRUE(dimmed(control)) << control;

        // With the connected flag forced to 1 and each rule asked to undim, the port number is the
        // one condition left that can keep a control dim.
        config.flagConnected = 1;
        uiMayConnectBootloader(1);
        uiMaySelectInitialBaudrate(1);
        uiMayProgramFlash(1);
        uiMayProgramEeprom(1);
        for (int control : {TABPAGE_CONNECT, TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES})
            EXPECT_TRUE(dimmed(control)) << control;
        EXPECT_EQ(dimmed(TABPAGE_PROGRAM_FLASH), !c.programUndims);
        EXPECT_EQ(dimmed(TABPAGE_PROGRAM_EEPROM), !c.programUndims);
    }
}

TEST_F(OperatorControlsTest, TheProgramRulesUndimOnlyWhenConnectedAndDimOnlyWhenAsked)
{
    const struct {
        const char *what;
        // Both program rules have the same signature, so one loop checks them. The path member
        // points into config itself, so setPath changes what the rule reads.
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
        prepare();
        r.rule(1);
        EXPECT_TRUE(dimmed(r.button)) << "not connected";
        config.flagConnected = 1;
        r.rule(1);
        EXPECT_FALSE(dimmed(r.button)) << "connected";
        // The button is already usable when the path is emptied. Asking again with 1 leaves it as
        // it is; dimming takes a call with 0.
        setPath(r.path, "");
        r.rule(1);
        EXPECT_FALSE(dimmed(r.button)) << "an empty path alone does not dim";
        r.rule(0);
        EXPECT_TRUE(dimmed(r.button));
    }

    // The loop above ends with the connected flag at 1, so it is cleared here first. The start
    // button has no hex file behind it, and the connection decides.
    config.flagConnected = 0;
    uiMayStartApplication(1);
    EXPECT_TRUE(dimmed(TABPAGE_START_APPLICATION));
    config.flagConnected = 1;
    uiMayStartApplication(1);
    EXPECT_FALSE(dimmed(TABPAGE_START_APPLICATION));
}

// A commit of the path field evaluates the flash button anew. Since the attempt has already set
// the connected flag, the button becomes usable before the bootloader has answered.
TEST_F(OperatorControlsTest, CommittingTheFlashPathDuringAnAttemptUndimsItsButton)
{
    config.selectedComPort = 1;
    prepare();
    ASSERT_TRUE(operatorType(TABPAGE_FLASH_HEXFILE, "/tmp/app.hex"));
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_FLASH));  // no connection
    connectAttemptBegins();
    // The text is the same as before; what differs is the flag, so the second commit gives another
    // result than the first.
    ASSERT_TRUE(operatorType(TABPAGE_FLASH_HEXFILE, "/tmp/app.hex"));
    EXPECT_FALSE(dimmed(TABPAGE_PROGRAM_FLASH));  // before the bootloader answered
    ASSERT_TRUE(operatorType(TABPAGE_FLASH_HEXFILE, ""));
    EXPECT_STREQ(config.pathToFlashHexfile, "");
    // Committing an empty path does dim the button, unlike calling uiMayProgramFlash(1) with an
    // empty path.
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_FLASH));
}

TEST_F(OperatorControlsTest, TheSendSwitchGovernsThePreStringControls)
{
    config.flagSendPreString = 0;
    prepare();
    for (int control : {TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII, TABPAGE_PRESTRING_HEX,
                        TABPAGE_PRESTRING_WAIT})
        EXPECT_TRUE(dimmed(control)) << control;
    // operatorType reports false for a dimmed control, and the typed text must not reach config.
    EXPECT_FALSE(operatorType(TABPAGE_PRESTRING, "ignored"));
    EXPECT_STREQ(config.preString, "");

    ASSERT_TRUE(operatorPress(TABPAGE_SEND_PRESTRING));
    EXPECT_EQ(config.flagSendPreString, 1);
    for (int control : {TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII, TABPAGE_PRESTRING_HEX,
                        TABPAGE_PRESTRING_WAIT})
        EXPECT_FALSE(dimmed(control)) << control;
    // Setting the number and committing it are two separate steps here; config is checked after
    // both.
    ASSERT_TRUE(korvex::OperatorSetInt(tabMainPanelHandle, TABPAGE_PRESTRING_WAIT, 1500));
    ASSERT_TRUE(korvex::DispatchCtrlEvent(tabMainPanelHandle, TABPAGE_PRESTRING_WAIT, EVENT_COMMIT));
    EXPECT_EQ(config.milliseconds, 1500);

    ASSERT_TRUE(operatorPress(TABPAGE_SEND_PRESTRING));
    EXPECT_EQ(config.flagSendPreString, 0);
    for (int control : {TABPAGE_PRESTRING, TABPAGE_PRESTRING_ASCII, TABPAGE_PRESTRING_HEX,
                        TABPAGE_PRESTRING_WAIT})
        EXPECT_TRUE(dimmed(control)) << control;
}

// ---- Pre-string ----------------------------------------------------------------------------

class PreStringTest : public OperatorControlsTest {
protected:
    void SetUp() override
    {
        // The base SetUp has to come first, as it brings up what the lines after it change. The
        // send flag is 1 before a test calls prepare(), because the pre-string field refuses
        // typing while it is dim.
        OperatorControlsTest::SetUp();
        config.flagSendPreString = 1;
        // The fixture keeps its own share of the view it installs, so tests can read the message
        // boxes the program raised.
        view_ = std::make_shared<RecordingView>();
        korvex::InstallView(view_);
    }

    // Built from a C string, so it ends at the first zero byte of the field.
    static std::string stored() { return config.preString; }

    std::shared_ptr<RecordingView> view_;
};

// Compared as a part of the message, because the byte count in front of it varies. 511 bytes take
// 1022 digits; 512 would take 1024.
const char kTooLongForHex[] = "its hex form (two digits a byte) holds at most 511 bytes";

// Digits are read in pairs from the left and a zero byte ends the result. "0A 5FF" splits into
// "0A", " 5" and "FF", the space counting as 0. In the hex form shown back, a high digit of 0
// appears as a space, so 0D becomes " d" and reads back as the same byte.
TEST_F(PreStringTest, HexDigitsCommittedInHexFormBecomeBytes)
{
    const struct {
        const char *typed;
        std::string bytes;
        // Differs from what was typed wherever bytes were dropped or digits rewritten: "410" gives
        // 41 and a lone 0, the zero byte ends the string, and "41" is shown.
        const char *shownAgain;  // the hex form of the stored bytes
    } cases[] = {
        {"55aa0D", "\x55\xAA\x0D", "55aa d"},
        {"4142004344", "AB", "4142"},       // a zero byte ends the pre-string
        {"0A 5FF", "\x0A\x05\xFF", " a 5ff"},
        {"0a0B0c", "\x0A\x0B\x0C", " a b c"},
        {"41424", "AB\x04", "4142 4"},      // a lone last digit is a byte of its own
        {"7", "\x07", " 7"},
        {"410", "A", "41"},
        {"g1", "\x01", " 1"},               // no digit check: 'g' is 16, high half 0
        {"\xC1" "1", "\x11", "11"},         // a code of 0x80 or more takes the digit rule
        {"", "", ""},
    };
    prepare();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // The hex form is chosen before typing because the form in force at the commit decides how
        // the text is read.
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
        ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, c.typed));
        EXPECT_EQ(stored(), c.bytes);
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.typed);  // the field keeps what was typed
        // Going to text and back makes the field show the stored bytes instead of the typed
        // digits; the last check confirms that switching forms does not alter what is stored.
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_ASCII));
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.bytes);
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.shownAgain);
        EXPECT_EQ(stored(), c.bytes);
    }
}

TEST_F(PreStringTest, TextCommittedInTextFormIsStoredAsItsBytes)
{
    const struct {
        const char *typed;
        // Bytes of 0x80 and above must appear as two digits, "\x80" as 80 and not as a
        // sign-extended ffffff80. Control characters below 0x10 get a leading space: tab is " 9".
        const char *hex;
    } cases[] = {
        {"boot", "626f6f74"},
        {"\xFF", "ff"},
        {"\x80\x7F", "807f"},
        {"\x01\t\r\n", " 1 9 d a"},
        {" ", "20"},
    };
    prepare();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_ASCII));
        ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, c.typed));
        EXPECT_EQ(stored(), c.typed);
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
        // The two form flags and the two buttons must stay opposite to each other, so both of each
        // pair are checked after each switch.
        EXPECT_EQ(config.flagPreStringIsHex, 1);
        EXPECT_EQ(config.flagPreStringIsAscii, 0);
        EXPECT_EQ(intValue(TABPAGE_PRESTRING_ASCII), 0);
        EXPECT_EQ(intValue(TABPAGE_PRESTRING_HEX), 1);
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.hex);
        ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_ASCII));
        EXPECT_EQ(config.flagPreStringIsAscii, 1);
        EXPECT_EQ(config.flagPreStringIsHex, 0);
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.typed);
    }
}

TEST_F(PreStringTest, StartUpShowsThePreStringInItsForm)
{
    // 511 and 512 stand on the two sides of the limit for the hex form.
    const std::string longest(511, 'x');
    const std::string tooLong(512, 'x');
    const std::string full(1023, '\xFE');
    const struct {
        const char *what;
        int hexForm;
        std::string bytes;
        std::string shown;
        bool shownAsHex;
    } cases[] = {
        {"hex", 1, "\x55\xAA\x0D", "55aa d", true},
        {"text", 0, "boot\r", "boot\r", false},
        {"511 bytes in hex", 1, longest, [&] {
             std::string hex;
             // One "78" for each 'x', 1022 digits in all.
             for (size_t i = 0; i < longest.size(); ++i)
                 hex += "78";
             return hex;
         }(), true},
        // Too long for the hex form: shown as text, with a word why; the
        // stored form stays as the settings gave it.
        {"512 bytes", 1, tooLong, tooLong, false},
        {"1023 bytes", 1, full, full, false},
    };
    // The same view serves all cases and its list of popups is not emptied, so the expected count
    // is carried along: still 0 after the first three cases, then 1 and 2.
    size_t boxes = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        config.flagPreStringIsHex = c.hexForm;
        config.flagPreStringIsAscii = c.hexForm ? 0 : 1;
        std::snprintf(config.preString, TEXT_FIELD_SIZE, "%s", c.bytes.c_str());
        prepare();
        EXPECT_EQ(text(TABPAGE_PRESTRING), c.shown);
        EXPECT_EQ(stored(), c.bytes);
        // The flags follow the settings while the buttons below follow what the field shows. For
        // 512 bytes stored as hex, flagPreStringIsHex stays 1 although the text button is the one
        // that is on.
        EXPECT_EQ(config.flagPreStringIsHex, c.hexForm);
        EXPECT_EQ(config.flagPreStringIsAscii, c.hexForm ? 0 : 1);
        EXPECT_EQ(intValue(TABPAGE_PRESTRING_HEX), c.shownAsHex ? 1 : 0);
        EXPECT_EQ(intValue(TABPAGE_PRESTRING_ASCII), c.shownAsHex ? 0 : 1);
        // A message is due just when the settings ask for hex and the field falls back to text.
        const bool told = c.hexForm == 1 && !c.shownAsHex;
        ASSERT_EQ(view_->popups().size(), boxes + (told ? 1 : 0));
        if (told) {
            EXPECT_NE(view_->popups().back().find(kTooLongForHex), std::string::npos)
                << view_->popups().back();
            EXPECT_NE(view_->popups().back().find(std::to_string(c.bytes.size()) + " bytes"),
                      std::string::npos);
            ++boxes;
        }
    }

    // What the field shows is what a commit reads: text, not digits, while
    // the stored form stays hex.
    ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, "4142"));
    // Read as hex digits, this input would have been stored as "AB".
    EXPECT_EQ(stored(), "4142");
    EXPECT_EQ(config.flagPreStringIsHex, 1);
}

TEST_F(PreStringTest, TheHexFormIsRefusedForAPreStringTooLongForIt)
{
    prepare();
    const std::string tooLong(600, 'x');
    ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, tooLong));
    ASSERT_EQ(stored(), tooLong);
    ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
    // Unlike at start-up, a refused press leaves the flags on text as well, so flags, buttons and
    // field agree.
    EXPECT_EQ(config.flagPreStringIsAscii, 1);
    EXPECT_EQ(config.flagPreStringIsHex, 0);
    EXPECT_EQ(intValue(TABPAGE_PRESTRING_ASCII), 1);
    EXPECT_EQ(intValue(TABPAGE_PRESTRING_HEX), 0);
    EXPECT_EQ(text(TABPAGE_PRESTRING), tooLong);
    EXPECT_EQ(stored(), tooLong);
    // The refusal is explained.
    ASSERT_EQ(view_->popups().size(), 1u);
    EXPECT_EQ(view_->popups()[0],
              "korvex GUI Message|The pre-string has 600 bytes: its hex form (two digits a byte) "
              "holds at most 511 bytes, so it is shown as text.");

    // 1023 digits typed in hex form make 512 bytes: kept whole, shown as text.
    const std::string longest(511, 'A');
    // Exactly at the limit: 511 bytes are accepted and shown as 1022 digits, with no message.
    ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, longest));
    ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
    std::string digits;
    for (int i = 0; i < 511; ++i)
        digits += "41";
    EXPECT_EQ(text(TABPAGE_PRESTRING), digits);
    // The added digit has no partner and becomes the byte 04, so 1023 digits give 511 + 1 = 512
    // bytes, one more than the hex form can show again.
    ASSERT_TRUE(operatorType(TABPAGE_PRESTRING, digits + "4"));
    EXPECT_EQ(stored(), longest + "\x04");
    ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_ASCII));
    EXPECT_EQ(text(TABPAGE_PRESTRING), longest + "\x04");
    ASSERT_TRUE(operatorPress(TABPAGE_PRESTRING_HEX));
    EXPECT_EQ(config.flagPreStringIsHex, 0);
    EXPECT_EQ(text(TABPAGE_PRESTRING), longest + "\x04");
    // One message for the 600 bytes and one for the 512; the accepted switch at 511 bytes and the
    // commits between them added none.
    EXPECT_EQ(view_->popups().size(), 2u);
}

}  // namespace
