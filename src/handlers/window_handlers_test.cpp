// The handlers of the three windows and the start-up state of the settings
// page, on the real panels without widgets.

#include "app_fixture.h"

#include "display/display.h"
#include "handlers/handlers.h"
#include "panel_model.h"
#include "rs232.h"
#include "rules/availability.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#include <cstdlib>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Drives the window's handlers as an operator would and checks what they leave behind: the global
// config, the text and dimming of the controls, the connect button's state and the open port. Most
// steps dispatch an event to a control, so a dimmed control can hold its handler back. Some tests
// call a handler directly, to choose the event or to get past the dimming. The config outlives a
// handler call, so tests that set flagConnected put it back to 0 at their end.
class GuiHandlers : public AppFixture {
protected:
    void commit(int control) { DispatchCtrlEvent(tabMainPanelHandle, control, EVENT_COMMIT); }

    // Sets the field as operator input and then commits it, because the handler reads the text
    // back from the control. A failed ASSERT leaves only this helper: the commit is skipped, but
    // the calling test goes on.
    void commitText(int control, const char *value)
    {
        ASSERT_TRUE(korvex::OperatorSetText(tabMainPanelHandle, control, value));
        commit(control);
    }

    // Hides the korvex function of the same name inside the fixture, hence the qualified call.
    // commit() drops the result, so a commit that reaches no handler does not fail by itself; the
    // checks after it must notice.
    static int DispatchCtrlEvent(int panel, int control, int event)
    {
        return korvex::DispatchCtrlEvent(panel, control, event) ? 0 : -1;
    }
};

TEST_F(GuiHandlers, StartUpWithoutSettingsShowsTheDefaults)
{
    prepare();
    EXPECT_EQ(text(TABPAGE_FLASH_HEXFILE), "");
    EXPECT_EQ(text(TABPAGE_EEPROM_HEXFILE), "");
    EXPECT_EQ(intValue(TABPAGE_RS485), 0);
    EXPECT_EQ(intValue(TABPAGE_SEND_PRESTRING), 0);
    EXPECT_EQ(intValue(TABPAGE_PRESTRING_WAIT), 500);
    EXPECT_EQ(intValue(TABPAGE_PRESTRING_ASCII), 1);
    EXPECT_EQ(intValue(TABPAGE_PRESTRING_HEX), 0);
    EXPECT_EQ(intValue(TABPAGE_BAUDRATE), 12) << "19200 is entry 12 of the rate table";
    EXPECT_EQ(doubleValue(TABPAGE_PROGRESS), 0.0);
    // With no port chosen, no connection and the pre-string switched off, the controls that depend
    // on them start dimmed. The control's number is printed on failure, since the loop shares one
    // check.
    for (int control :
         {TABPAGE_CONNECT, TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM, TABPAGE_START_APPLICATION,
          TABPAGE_BAUDRATE, TABPAGE_NONSTANDARD_BAUDRATES, TABPAGE_UNUSED, TABPAGE_PRESTRING,
          TABPAGE_PRESTRING_ASCII, TABPAGE_PRESTRING_HEX, TABPAGE_PRESTRING_WAIT})
        EXPECT_TRUE(dimmed(control)) << control;
    for (int control : {TABPAGE_RS485, TABPAGE_FLASH_HEXFILE, TABPAGE_EEPROM_HEXFILE})
        EXPECT_FALSE(dimmed(control)) << control;
    EXPECT_EQ(label(TABPAGE_CONNECT), "Connect to Bootloader");
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Status");
    EXPECT_FALSE(panelVisible(panelLogHandle));
    EXPECT_FALSE(panelVisible(panelHelpHandle));
}

TEST_F(GuiHandlers, StoredSettingsReachTheSettingsPage)
{
    // The settings go into config before prepare(), because the page takes its first values from
    // there; set later, they would not reach the controls.
    config.selectedComPort = 3;
    config.flagRS485 = 1;
    config.flagNonStandardBaudrates = 1;
    config.selectedBaudrate = 250000;
    CopyText(config.pathToFlashHexfile, "/fw/app.hex");
    config.flagSendPreString = 1;
    config.flagPreStringIsAscii = 0;
    config.flagPreStringIsHex = 1;
    CopyText(config.preString, "AB\r");
    config.milliseconds = 1500;
    prepare();
    EXPECT_EQ(text(TABPAGE_FLASH_HEXFILE), "/fw/app.hex");
    EXPECT_EQ(intValue(TABPAGE_RS485), 1);
    EXPECT_EQ(intValue(TABPAGE_NONSTANDARD_BAUDRATES), 1);
    EXPECT_EQ(intValue(TABPAGE_BAUDRATE), 1) << "250000 is shown with the non-standard rates";
    // The stored bytes appear as hexadecimal pairs: A is 41, B is 42, and the carriage return is a
    // single d padded with a blank to two places.
    EXPECT_EQ(text(TABPAGE_PRESTRING), "4142 d");
    EXPECT_EQ(intValue(TABPAGE_PRESTRING_WAIT), 1500);
    EXPECT_FALSE(dimmed(TABPAGE_CONNECT));
    EXPECT_FALSE(dimmed(TABPAGE_BAUDRATE));
    EXPECT_FALSE(dimmed(TABPAGE_PRESTRING));
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_FLASH)) << "no connection yet";
}

TEST_F(GuiHandlers, PathFieldsFollowTheirRules)
{
    prepare();
    config.selectedComPort = 3;
    // Not connected: a path alone does not undim the program button.
    commitText(TABPAGE_FLASH_HEXFILE, "/fw/app.hex");
    EXPECT_STREQ(config.pathToFlashHexfile, "/fw/app.hex");
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_FLASH));
    // Connected: committing a path undims it, clearing it dims it again.
    config.flagConnected = 1;
    // A non-empty path passes 1 to the field's rule and an empty one passes 0, which is why
    // clearing the field dims the button although the connection stays.
    commitText(TABPAGE_FLASH_HEXFILE, "/fw/app2.hex");
    EXPECT_FALSE(dimmed(TABPAGE_PROGRAM_FLASH));
    commitText(TABPAGE_FLASH_HEXFILE, "");
    EXPECT_STREQ(config.pathToFlashHexfile, "");
    EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_FLASH));
    commitText(TABPAGE_EEPROM_HEXFILE, "/fw/data.eep");
    EXPECT_STREQ(config.pathToEepromHexfile, "/fw/data.eep");
    EXPECT_FALSE(dimmed(TABPAGE_PROGRAM_EEPROM));
    config.flagConnected = 0;
}

TEST_F(GuiHandlers, ALongPathIsCutToItsField)
{
    prepare();
    const std::string longPath(1500, 'p');
    commitText(TABPAGE_FLASH_HEXFILE, longPath.c_str());
    // Of the 1500 characters 1023 remain, as the last byte of the field is kept for the
    // terminating zero.
    EXPECT_EQ(std::string(config.pathToFlashHexfile), longPath.substr(0, 1023));
}

TEST_F(GuiHandlers, SwitchesFlipTheirFlagsWhateverTheyShow)
{
    prepare();
    SetCtrlVal(tabMainPanelHandle, TABPAGE_RS485, 1);
    // The handler never reads the control: it turns 0 into 1 and any other value into 0. So 7
    // becomes 0 on the first commit and 1 on the second, whatever the switch shows.
    config.flagRS485 = 7;
    commit(TABPAGE_RS485);
    EXPECT_EQ(config.flagRS485, 0);
    commit(TABPAGE_RS485);
    EXPECT_EQ(config.flagRS485, 1);
    commit(TABPAGE_SEND_PRESTRING);
    EXPECT_EQ(config.flagSendPreString, 1);
    EXPECT_FALSE(dimmed(TABPAGE_PRESTRING));
    commit(TABPAGE_SEND_PRESTRING);
    EXPECT_TRUE(dimmed(TABPAGE_PRESTRING_WAIT));
}

TEST_F(GuiHandlers, LogWindowKeepsItsTextWhileHiddenUntilCleared)
{
    prepare();
    logAppendText("before\r\n");
    // The show button sits on the settings page or on the main window.
    bool shown = false;
    for (int panel : {tabMainPanelHandle, panelHandle}) {
        korvex::PanelState state;
        korvex::GetPanelState(panel, &state);
        for (int control : state.controls) {
            korvex::ControlState c;
            korvex::GetControlState(panel, control, &c);
            // The button is found by its callback's name, so the test holds wherever the resource
            // file places it.
            if (c.callbackName == "buttonShowCommunicationLog")
                shown = korvex::DispatchCtrlEvent(panel, control, EVENT_COMMIT);
        }
    }
    ASSERT_TRUE(shown);
    EXPECT_TRUE(panelVisible(panelLogHandle));
    korvex::DispatchPanelEvent(panelLogHandle, EVENT_CLOSE);
    EXPECT_FALSE(panelVisible(panelLogHandle));
    logAppendLine("while hidden");
    // logAppendText keeps the text's own line end, while logAppendLine adds a bare newline.
    EXPECT_EQ(logText(), "before\r\nwhile hidden\n");
    DisplayPanel(panelLogHandle);
    EXPECT_EQ(logText(), "before\r\nwhile hidden\n");
    buttonClearCommunicationLog(panelLogHandle, 0, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_EQ(logText(), "");
    korvex::DispatchPanelEvent(panelHelpHandle, EVENT_CLOSE);
    EXPECT_FALSE(panelVisible(panelHelpHandle));
}

// The scheduling handlers only set their globals and queue the job; the
// pool here is held busy so nothing of the job runs during the checks.
TEST_F(GuiHandlers, ConnectButtonSchedulesOnceThenAsksToStop)
{
    prepare();
    // Static, so that the lambda can use it without a capture and still convert to a plain
    // function pointer. It is set again below because a static keeps its value when the test is
    // repeated.
    static std::atomic<bool> release{false};
    release = false;
    CmtScheduleThreadPoolFunction(
        poolHandle,
        [](void *) {
            while (!release)
                Delay(0.001);
            return 0;
        },
        nullptr, nullptr);
    commit(TABPAGE_CONNECT);  // dimmed: no port chosen
    EXPECT_EQ(flagConnectBootloaderButtonPressed, CONNECT_BUTTON_IDLE);
    config.selectedComPort = 3;
    // Writing config runs no handler, so the rule is applied by hand to undim the button.
    uiMayConnectBootloader(1);
    commit(TABPAGE_CONNECT);
    EXPECT_EQ(flagConnectBootloaderButtonPressed, CONNECT_BUTTON_RUN_SCHEDULED);
    commit(TABPAGE_CONNECT);
    EXPECT_EQ(flagConnectBootloaderButtonPressed, CONNECT_BUTTON_STOP_ASKED);
    commit(TABPAGE_CONNECT);
    EXPECT_EQ(flagConnectBootloaderButtonPressed, CONNECT_BUTTON_STOP_ASKED);
    // The job will find the stop request; let it go with no port behind it.
    config.selectedComPort = 250;
    // Must come before the wait, or the job holding the pool would never end.
    release = true;
    waitForWorker();
    EXPECT_EQ(flagConnectBootloaderButtonPressed, CONNECT_BUTTON_IDLE)
        << "every connect run ends by resetting it";
}

TEST_F(GuiHandlers, ProgramButtonsSayWhichMemory)
{
    prepare();
    static std::atomic<bool> release{false};
    release = false;
    CmtScheduleThreadPoolFunction(
        poolHandle,
        [](void *) {
            while (!release)
                Delay(0.001);
            return 0;
        },
        nullptr, nullptr);
    // Called directly, because without a connection the program buttons are dimmed. The handler
    // sets flashOrEeprom before it queues the job, so the value can be checked while the pool is
    // held.
    buttonProgramEeprom(tabMainPanelHandle, TABPAGE_PROGRAM_EEPROM, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_EQ(flashOrEeprom, MEMORY_EEPROM);
    buttonProgramFlash(tabMainPanelHandle, TABPAGE_PROGRAM_FLASH, EVENT_VAL_CHANGED, nullptr, 0, 0);
    EXPECT_EQ(flashOrEeprom, MEMORY_EEPROM) << "other events are ignored";
    buttonProgramFlash(tabMainPanelHandle, TABPAGE_PROGRAM_FLASH, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_EQ(flashOrEeprom, MEMORY_FLASH);
    // The queued runs find no connection; they must end without harm.
    release = true;
    waitForWorker();
}

TEST_F(GuiHandlers, TimerLeavesThePortListAloneWhileConnected)
{
    prepare();
    // A marker entry at the end of the list: a refill clears the list first and would lose it.
    InsertListItem(tabMainPanelHandle, TABPAGE_COMPORT, -1, "COM99", 99);
    config.flagConnected = 1;
    timer2secs(tabMainPanelHandle, 0, EVENT_TIMER_TICK, nullptr, 0, 0);
    int count = 0;
    GetNumListItems(tabMainPanelHandle, TABPAGE_COMPORT, &count);
    EXPECT_GE(count, 1);
    char first[16];
    GetLabelFromIndex(tabMainPanelHandle, TABPAGE_COMPORT, count - 1, first, sizeof first);
    EXPECT_STREQ(first, "COM99");
    config.flagConnected = 0;
}

// Both ways out close a port that is open (or being opened) first.
class ExitPaths : public GuiHandlers, public ::testing::WithParamInterface<bool> {};

TEST_P(ExitPaths, CloseAnOpenPortAndEndTheLoop)
{
    const bool byCloseBox = GetParam();
    prepare();
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/korvex-exit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    // Port 5 is looked up as com5 in the folder named by KORVEX_COM_DIR, so this link makes it
    // open the pseudo-terminal.
    ASSERT_EQ(symlink(name, (std::string(pattern) + "/com5").c_str()), 0);
    setenv("KORVEX_COM_DIR", pattern, 1);
    config.selectedComPort = 5;
    ASSERT_GE(OpenComConfig(5, "", 19200, 0, 8, 1, 512, 44), 0);
    // exitProgram closes the port only when this flag is not 0, and takes its number from
    // selectedComPort.
    config.flagConnected = 1;

    // The loop blocks until QuitUserInterface(0), whose argument it returns, so it needs a thread
    // of its own.
    std::thread loop([] { EXPECT_EQ(RunUserInterface(), 0); });
    // Gives the loop time to start before the quit arrives.
    Delay(0.05);
    if (byCloseBox)
        korvex::DispatchPanelEvent(panelHandle, EVENT_CLOSE);
    else
        buttonExit(tabMainPanelHandle, 0, EVENT_COMMIT, nullptr, 0, 0);
    loop.join();
    EXPECT_LT(GetInQLen(5), 0) << "the port was closed";
    EXPECT_EQ(config.flagConnected, 1) << "the flag keeps its value";

    config.flagConnected = 0;
    unsetenv("KORVEX_COM_DIR");
    // The master end stays open until here, so that the terminal exists for as long as the port
    // uses it.
    close(master);
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(ButtonAndCloseBox, ExitPaths, ::testing::Values(false, true));

}  // namespace
