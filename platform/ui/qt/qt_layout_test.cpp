// The program's own resource file through the Qt view (QT_QPA_PLATFORM=
// offscreen): its windows, controls and handlers, and the layout's tab order.

#include "qt_view_fixture.h"

namespace {

using namespace korvex_test;

// ---- The program's own resource file -----------------------------------------------------

struct Expected {
    // The number under which GetControlState() finds the control on the tab page.
    int number;
    CtrlKind kind;
    const char *handler;  // "" for none
};

// Loads the main, log and help panels and compares the model first, through GetPanelState() and
// GetControlState(), then the widgets made from it. A control renumbered, or a handler renamed, in
// the resource file alone fails here.
TEST_F(QtViewTest, ResourceFileHoldsTheWindowsAndControlsOfTheProgram)
{
    SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
    const int main = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    const int log = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
    const int help = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP);
    // A valid handle is positive; on failure the message carries the text of the last UI error.
    ASSERT_GT(main, 0) << GetLastUiErrorText();
    ASSERT_GT(log, 0) << GetLastUiErrorText();
    ASSERT_GT(help, 0) << GetLastUiErrorText();
    // The test does not count on the widgets being there as soon as LoadPanel() returns, so it
    // waits for them.
    ASSERT_TRUE(waitUntil([=] { return QtViewPanelWidget(main) && QtViewPanelWidget(help); }));

    PanelState state;
    ASSERT_TRUE(GetPanelState(main, &state));
    EXPECT_EQ(state.title, "korvex GUI");
    EXPECT_EQ(state.callbackName, "panelCB");
    ASSERT_TRUE(GetPanelState(log, &state));
    EXPECT_EQ(state.callbackName, "panelLogCB");
    ASSERT_TRUE(GetPanelState(help, &state));
    EXPECT_EQ(state.callbackName, "panelHelpCB");

    ControlState c;
    ASSERT_TRUE(GetControlState(main, MAIN_TAB, &c));
    EXPECT_EQ(c.kind, CTRL_TAB);
    EXPECT_EQ(c.callbackName, "tabs");
    EXPECT_GE(c.pages.size(), 2u);
    int page = 0;
    // Controls on a tab page belong to the page's own panel, so the checks below need this handle
    // and not `main`. The call returns 0 on success and writes the handle to `page`.
    ASSERT_EQ(GetPanelHandleFromTabPage(main, MAIN_TAB, 0, &page), 0);

    const std::vector<Expected> numbered = {
        {TABPAGE_COMPORT, CTRL_LIST, "selectComPort"},
        {TABPAGE_BAUDRATE, CTRL_LIST, "selectInitialBaudrate"},
        {TABPAGE_SEND_PRESTRING, CTRL_SWITCH, "toggleSendPreString"},
        {TABPAGE_RS485, CTRL_SWITCH, "useHalfDuplexRS485"},
        {TABPAGE_NONSTANDARD_BAUDRATES, CTRL_SWITCH, "toggleNonStandardBaudrates"},
        {TABPAGE_FLASH_HEXFILE, CTRL_STRING, "stringFlashHexfile"},
        {TABPAGE_PRESTRING, CTRL_STRING, "stringPreString"},
        {TABPAGE_EEPROM_HEXFILE, CTRL_STRING, "stringEepromHexfile"},
        {TABPAGE_CONNECT, CTRL_BUTTON, "buttonConnectBootloader"},
        {TABPAGE_PROGRAM_FLASH, CTRL_BUTTON, "buttonProgramFlash"},
        {TABPAGE_PROGRAM_EEPROM, CTRL_BUTTON, "buttonProgramEeprom"},
        {TABPAGE_START_APPLICATION, CTRL_BUTTON, "buttonStartApplication"},
        {TABPAGE_STATUS_LED, CTRL_LED, "ledConnectBootloader"},
        {TABPAGE_PROGRESS, CTRL_SLIDE, ""},
        {TABPAGE_PRESTRING_ASCII, CTRL_RADIO, "buttonPreStringAscii"},
        {TABPAGE_PRESTRING_HEX, CTRL_RADIO, "buttonPreStringHex"},
        {TABPAGE_PRESTRING_WAIT, CTRL_NUMERIC, "preStringWaitMilliseconds"},
    };
    for (const Expected &e : numbered) {
        // An ASSERT, because after a failed read `c` could not be trusted for the comparisons
        // below. Those are EXPECTs, so one run reports every control that differs, by number.
        ASSERT_TRUE(GetControlState(page, e.number, &c)) << "control " << e.number;
        EXPECT_EQ(c.kind, e.kind) << "control " << e.number;
        EXPECT_EQ(c.callbackName, e.handler) << "control " << e.number;
        EXPECT_NE(QtViewControlWidget(page, e.number), nullptr) << "control " << e.number;
    }
    // The control must exist in the file and be dimmed.
    ASSERT_TRUE(GetControlState(page, TABPAGE_UNUSED, &c));
    EXPECT_TRUE(c.dimmed);

    // Start-up values that come from the resource file.
    ASSERT_TRUE(GetControlState(page, TABPAGE_STATUS_LED, &c));
    EXPECT_EQ(c.label, "Status");
    EXPECT_EQ(c.intValue, 0);
    ASSERT_TRUE(GetControlState(page, TABPAGE_CONNECT, &c));
    EXPECT_EQ(c.label, "Connect to Bootloader");
    // These actions must be dimmed as loaded, before any handler has had a chance to change them.
    for (int dimmed : {TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM, TABPAGE_START_APPLICATION}) {
        ASSERT_TRUE(GetControlState(page, dimmed, &c));
        EXPECT_TRUE(c.dimmed) << "control " << dimmed;
    }
    ASSERT_TRUE(GetControlState(page, TABPAGE_PRESTRING_WAIT, &c));
    EXPECT_EQ(c.minimum, 0);
    EXPECT_EQ(c.maximum, 60000);
    for (int field : {TABPAGE_FLASH_HEXFILE, TABPAGE_EEPROM_HEXFILE, TABPAGE_PRESTRING}) {
        ASSERT_TRUE(GetControlState(page, field, &c));
        // One less than the buffer size leaves a byte for the terminating null, so a full field
        // still fits its buffer.
        EXPECT_EQ(c.maxLength, TEXT_FIELD_SIZE - 1) << "control " << field;
    }

    // The controls reached through their handlers, and the timer.
    std::set<std::string> handlers;
    // Set only when the loop finds the timer. Without the flag a missing timer would pass
    // unnoticed, since its interval would never be compared.
    bool timer = false;
    PanelState pageState;
    ASSERT_TRUE(GetPanelState(page, &pageState));
    // Visits each control of the page, the timer included, so a control added to the file without
    // a tooltip fails here.
    for (int number : pageState.controls) {
        ASSERT_TRUE(GetControlState(page, number, &c));
        EXPECT_FALSE(c.tooltip.empty()) << "control " << number << " has no tooltip";
        if (c.kind == CTRL_BUTTON)
            handlers.insert(c.callbackName);
        if (c.kind == CTRL_TIMER && c.callbackName == "timer2secs") {
            timer = true;
            EXPECT_DOUBLE_EQ(c.interval, 2.0);
        }
    }
    // Checks only that these handlers are among those collected; further buttons on the page are
    // allowed. Each missing one is reported by its name.
    for (const char *h :
         {"buttonExit", "buttonShowCommunicationLog", "buttonHelp", "buttonSelectFlashHexfile",
          "buttonSelectEepromHexfile", "buttonReadEeprom"})
        EXPECT_TRUE(handlers.count(h)) << h;
    EXPECT_TRUE(timer);

    ASSERT_TRUE(GetControlState(log, LOG_TEXTBOX, &c));
    EXPECT_EQ(c.kind, CTRL_TEXTBOX);
    EXPECT_EQ(c.callbackName, "textCommunicationLog");
    ASSERT_TRUE(GetPanelState(log, &state));
    std::set<std::string> logButtons;
    for (int number : state.controls)
        if (GetControlState(log, number, &c) && c.kind == CTRL_BUTTON)
            logButtons.insert(c.callbackName);
    // Here the whole set is compared, so an extra button handler fails as well as a missing one.
    // The set drops duplicates: two buttons with the same handler would count as one.
    EXPECT_EQ(logButtons,
              std::set<std::string>({"buttonCloseCommunicationLog", "buttonClearCommunicationLog",
                                     "buttonSaveCommunicationLog"}));

    // The widgets the view made of them.
    EXPECT_NE(widget<QComboBox>(page, TABPAGE_COMPORT), nullptr);
    // The model's kind must have led to the matching Qt class: a switch to a check box, a radio
    // control to a radio button.
    EXPECT_NE(widget<QCheckBox>(page, TABPAGE_RS485), nullptr);
    EXPECT_NE(widget<QRadioButton>(page, TABPAGE_PRESTRING_HEX), nullptr);
    EXPECT_NE(widget<LedWidget>(page, TABPAGE_STATUS_LED), nullptr);
    auto *spin = widget<QSpinBox>(page, TABPAGE_PRESTRING_WAIT);
    ASSERT_NE(spin, nullptr);
    // A QSpinBox starts with a maximum of 99, so 60000 shows that the range from the file reached
    // the widget.
    EXPECT_EQ(spin->maximum(), 60000);
    EXPECT_NE(widget<QPlainTextEdit>(log, LOG_TEXTBOX), nullptr);
    // Found by its type, as the first text browser anywhere below the help panel's widget.
    auto *browser = QtViewPanelWidget(help)->findChild<QTextBrowser *>();
    ASSERT_NE(browser, nullptr);
    // Plain text leaves out any markup, so a topic such as "Program & Start" is compared with the
    // characters the reader sees. The comparison is case-sensitive.
    const QString helpText = browser->toPlainText();
    for (const char *topic :
         {"ttyUSB", "COM(33+", "COM97", "KORVEX_COM_DIR", "Non-standard rates", "RS-485",
          "Pre-string", "Hex", "Stop Connecting", "Disconnect Bootloader", "Program Flash",
          "Program EEPROM", "Start Application", "Program & Start", "No Port", "Timeout",
          "Upload Error", "Communication Log", "korvex_gui.ini"})
        EXPECT_TRUE(helpText.contains(QLatin1String(topic))) << topic;
}

// Checks the tab order that QtView::buildContent() sets up: it records Qt's focus chain from the
// first control on, then looks up each expected control and requires that the positions never go
// back.
TEST_F(QtViewTest, TabOrderOfTheSettingsPageFollowsItsLayout)
{
    SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
    const int main = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    ASSERT_GT(main, 0) << GetLastUiErrorText();
    int page = 0;
    ASSERT_EQ(GetPanelHandleFromTabPage(main, MAIN_TAB, 0, &page), 0);
    DisplayPanel(main);
    // Goes on only when the window is really visible, not just created.
    ASSERT_TRUE(waitUntil([main] {
        QWidget *w = QtViewPanelWidget(main);
        return w && w->isVisible();
    }));

    // Connection, pre-string, files, bootloader actions, then the bottom row.
    const std::vector<int> order = {2,  3,  6,  5,  4,  10, 20, 21, 22, 8, 30,
                                    11, 31, 13, 46, 14, 16, 17, 32, 33, 34};
    std::vector<QWidget *> chain;
    QWidget *start = QtViewControlWidget(page, order.front());
    ASSERT_NE(start, nullptr);
    QWidget *w = start;
    // The focus chain is a ring, so the walk ends when it is back at `start`. The test comes after
    // the body because `w` equals `start` at first, and a plain while loop would record nothing.
    // The limit of 1000 ends a walk that never gets back.
    do {
        chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w && w != start && chain.size() < 1000);
    size_t last = 0;
    for (int number : order) {
        QWidget *target = QtViewControlWidget(page, number);
        ASSERT_NE(target, nullptr) << number;
        // A widget with a focus proxy is skipped when the tab order is set, so its proxy is the
        // one to look for in the chain.
        if (target->focusProxy())
            target = target->focusProxy();
        const auto at = std::find(chain.begin(), chain.end(), target);
        ASSERT_NE(at, chain.end()) << "control " << number << " is not in the focus chain";
        const size_t position = static_cast<size_t>(at - chain.begin());
        // Other widgets may lie between two controls, and two controls may share one proxy, hence
        // not strictly greater: positions 0, 4, 4, 9 pass, while 0, 4, 3 fails at the third.
        EXPECT_GE(position, last) << "control " << number << " out of order";
        last = position;
    }
}

}  // namespace
