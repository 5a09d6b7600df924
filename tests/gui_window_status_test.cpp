// The main window against korvex-sim: what it shows beside the LED after each
// outcome, the Program && Start button, and nothing cut at the minimum size.
#include "main_window_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace main_window;

// ---- Beside the LED ----------------------------------------------------------------

TEST_F(WindowTest, AttemptClockThenStopThenVersionWhileConnected)
{
    openWindow({"--fault", "silent"});
    click(TABPAGE_CONNECT);
    // The clock counts the attempt's seconds; the specified texts stay.
    ASSERT_TRUE(waitUntil([] {
        return shown(TABPAGE_STATUS_DETAIL)
            .startsWith("Waiting for the bootloader: 1 s, 14 s left");
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();
    EXPECT_EQ(ledLabel(), "Status");
    EXPECT_EQ(widget<QPushButton>(tabMainPanelHandle, TABPAGE_CONNECT)->text(), "Stop Connecting");
    click(TABPAGE_CONNECT);
    ASSERT_TRUE(waitUntil([] { return ledLabel() == "Stopped"; }));
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_STATUS_DETAIL) ==
               "The attempt was stopped before a bootloader answered. Connect again when the "
               "device is ready.";
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();
    EXPECT_EQ(shown(TABPAGE_BOOTLOADER_VERSION), "");
}

TEST_F(WindowTest, VersionBesideTheLedWhileConnectedAndGoneAfterDisconnect)
{
    openWindow({"--version", "3.14"});
    connectWindow();
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_BOOTLOADER_VERSION) == "korvex bootloader version 3.14";
    })) << shown(TABPAGE_BOOTLOADER_VERSION).toStdString();
    EXPECT_EQ(shown(TABPAGE_STATUS_DETAIL), "");
    click(TABPAGE_CONNECT);
    ASSERT_TRUE(waitUntil([] { return ledLabel() == "Status"; }));
    EXPECT_TRUE(waitUntil([] { return shown(TABPAGE_BOOTLOADER_VERSION).isEmpty(); }));
}

TEST_F(WindowTest, WrongBootloaderNamesItsAnswer)
{
    openWindow({"--fault", "wrong-id"});
    click(TABPAGE_CONNECT);
    ASSERT_TRUE(waitUntil([] { return ledLabel() == "Failed"; }));
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_STATUS_DETAIL) ==
               "The device answered \"abcde\", not as a korvex bootloader does. Check that the "
               "device runs the korvex bootloader and that the baud rate is right.";
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();
}

// Each programming failure shows under the LED the log's words for it and
// what to do; one that reached the device leaves the flash incomplete.
struct FailureCase {
    const char *fault;  // "" none
    const char *file;   // HEX text; "" for no file at all
    const char *label;
    const char *reason;
    const char *remedy;
};

class FailureReasons : public WindowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureReasons, ShowUnderTheLed)
{
    const FailureCase &c = GetParam();
    std::vector<std::string> args;
    if (c.fault[0])
        args = {"--fault", c.fault};
    openWindow(args);
    const std::string path = sim_.path("app.hex");
    if (c.file[0]) {
        ASSERT_TRUE(writeFileBytes(path, c.file));
    }
    typeFlashPath(path);
    connectWindow();
    click(TABPAGE_PROGRAM_FLASH);
    ASSERT_EQ(ledLabelAtRunEnd(), c.label) << logText();
    EXPECT_TRUE(waitUntil([&] {
        return shown(TABPAGE_STATUS_DETAIL).contains(QString::fromUtf8(c.reason));
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();
    const std::string detail = shown(TABPAGE_STATUS_DETAIL).toStdString();
    const size_t reason = detail.find(c.reason);
    EXPECT_NE(detail.find(c.remedy, reason), std::string::npos) << detail;
    const bool touched = std::string(c.label) != "File Error";
    EXPECT_EQ(detail.find("The flash is incomplete: the last programming failed.") !=
                  std::string::npos,
              touched)
        << detail;
    // The whole text also where the fixed area cannot show it.
    EXPECT_EQ(widget<QLabel>(tabMainPanelHandle, TABPAGE_STATUS_DETAIL)->toolTip().toStdString(),
              detail);
}

INSTANTIATE_TEST_SUITE_P(
    Programming, FailureReasons,
    ::testing::Values(
        FailureCase{"no-xoff", ":0100000055AA\n:00000001FF\n", "XOFF Error",
                    "Timeout when waiting for XOFF after command.",
                    "Reconnect; on RS-485 check the adapter's direction switching."},
        FailureCase{"refuse-mode", ":0100000055AA\n:00000001FF\n", "Mode Fail",
                    "Could not enter programming mode: pf-",
                    "Reconnect, and check that the memory (flash or EEPROM) exists on the device."},
        FailureCase{"no-answer-line=2", ":0100000055AA\n:00000001FF\n", "Upload Error",
                    "The device did not answer a record line within 1 s.",
                    "Reconnect and program again; try a lower baud rate"},
        FailureCase{"", ":0100000055AA\n:0100100055AB\n:00000001FF\n", "File Error",
                    ", line 2: checksum", "Check that it is an Intel HEX file for this device"},
        FailureCase{"", "", "File Error", "does not exist",
                    "Check the path and that you may read the file."},
        FailureCase{"", ":0100000055AA\n", "File Error", "no end record: the file is incomplete",
                    "build it again if it is incomplete."}));

// A failed run leaves the flash incomplete: the line under the LED says so
// until a run succeeds, and Start Application asks first, No by default.
TEST_F(WindowTest, AnIncompleteFlashIsRememberedAndStartAsksFirst)
{
    openWindow({"--fault", "no-xoff"});
    const std::string hex = makeFlashFile("app.hex", 64);
    typeFlashPath(hex);
    connectWindow();
    click(TABPAGE_PROGRAM_FLASH);
    ASSERT_EQ(ledLabelAtRunEnd(), "XOFF Error") << logText();
    const QString incomplete =
        QStringLiteral("The flash is incomplete: the last programming failed.");
    ASSERT_TRUE(waitUntil([&] { return shown(TABPAGE_STATUS_DETAIL).endsWith(incomplete); }))
        << shown(TABPAGE_STATUS_DETAIL).toStdString();

    QStringList asked;
    bool noIsDefault = false;
    {
        // Enter takes the default answer.
        ModalHand hand([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                asked << box->text();
                noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
                box->defaultButton()->click();
            }
        });
        click(TABPAGE_START_APPLICATION);
    }
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].toStdString(),
              "The flash is incomplete: the last programming failed. Start the application "
              "anyway?");
    EXPECT_TRUE(noIsDefault);
    pump(300);
    EXPECT_EQ(config.flagConnected.load(), 1) << "No starts nothing";
    EXPECT_FALSE(logText().find("Starting application") != std::string::npos) << logText();

    // A disconnect keeps the word; Yes starts the application.
    asked.clear();
    {
        ModalHand hand([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                asked << box->text();
                box->button(QMessageBox::Yes)->click();
            }
        });
        click(TABPAGE_START_APPLICATION);
    }
    EXPECT_EQ(asked.size(), 1);
    ASSERT_TRUE(waitUntil([] { return config.flagConnected.load() == 0; })) << logText();
    EXPECT_NE(logText().find("Starting application"), std::string::npos) << logText();
    EXPECT_TRUE(waitUntil([&] { return shown(TABPAGE_STATUS_DETAIL) == incomplete; }))
        << shown(TABPAGE_STATUS_DETAIL).toStdString();
}

// While no port is chosen the window says how to go on, and why Connect is
// dimmed; with no port at all, how ports appear.
TEST_F(WindowTest, WithoutAPortTheWindowSaysWhatToDo)
{
    openWindow({});
    auto *connect = widget<QPushButton>(tabMainPanelHandle, TABPAGE_CONNECT);
    const QString ownTip = connect->toolTip();
    EXPECT_EQ(shown(TABPAGE_STATUS_DETAIL), "");

    config.selectedComPort = 0;
    prepareSettingsPage();
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_STATUS_DETAIL) == "Choose the port in the list to connect.";
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();
    EXPECT_TRUE(waitUntil([&] { return !connect->isEnabled(); }));
    EXPECT_EQ(connect->toolTip().toStdString(), "Dimmed until a port is chosen in the list.");

    // The operator picks the port: the advice goes, Connect is usable.
    auto *list = widget<QComboBox>(tabMainPanelHandle, TABPAGE_COMPORT);
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->count(), 1);
    // The list shows the port already: a press on it chooses it.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), list->mapToGlobal(QPointF(5, 5)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list, &press);
    list->hidePopup();
    ASSERT_TRUE(waitUntil([&] { return connect->isEnabled(); }));
    EXPECT_EQ(config.selectedComPort, sim_.port());
    EXPECT_EQ(shown(TABPAGE_STATUS_DETAIL), "");
    EXPECT_EQ(connect->toolTip(), ownTip);

    // No port at all.
    QTemporaryDir none;
    setenv("KORVEX_COM_DIR", none.path().toUtf8().constData(), 1);
    config.selectedComPort = 0;
    ClearListCtrl(tabMainPanelHandle, TABPAGE_COMPORT);
    prepareSettingsPage();
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_STATUS_DETAIL)
            .startsWith("No serial port found. A port appears in "
                        "the list when its adapter is plugged in");
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();
    EXPECT_TRUE(connect->toolTip().startsWith("Dimmed: no serial port found."))
        << connect->toolTip().toStdString();
}

// The EEPROM's run names what it sent as EEPROM data; another file clears
// what the line said of the last one, the LED keeps its outcome.
TEST_F(WindowTest, TheEepromRunSaysEepromDataAndANewFileClearsTheLine)
{
    openWindow({});
    const std::string eeprom = makeFlashFile("data.eep", 32);
    CopyText(config.pathToEepromHexfile, eeprom.c_str());
    SetCtrlVal(tabMainPanelHandle, TABPAGE_EEPROM_HEXFILE, eeprom.c_str());
    connectWindow();
    click(TABPAGE_PROGRAM_EEPROM);
    ASSERT_EQ(ledLabelAtRunEnd(), "Done!") << logText();
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_STATUS_DETAIL).startsWith("Sent 32 bytes of EEPROM data in ");
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();
    // The log keeps its words.
    EXPECT_NE(logText().find("Sent 32 bytes of firmware in "), std::string::npos) << logText();

    typeFlashPath(makeFlashFile("other.hex", 16));
    EXPECT_TRUE(waitUntil([] { return shown(TABPAGE_STATUS_DETAIL).isEmpty(); }))
        << shown(TABPAGE_STATUS_DETAIL).toStdString();
    EXPECT_EQ(ledLabel(), "Done!");
}

// ---- Program && Start ------------------------------------------------------------------

bool modelDimmed(int control)
{
    int dimmedValue = -1;
    GetCtrlAttribute(tabMainPanelHandle, control, ATTR_DIMMED, &dimmedValue);
    return dimmedValue != 0;
}

// One press connects, programs the flash and then the EEPROM, and starts the
// application; nothing offers a stop meanwhile. The device holds both
// images, and the line under the LED says that all went through.
TEST_F(WindowTest, ProgramAndStartProgramsBothMemoriesThenStarts)
{
    std::string flashBin;
    std::string eepromBin;
    flashPath_ = makeFlashFile("app.hex", 700, &flashBin);
    const std::string eeprom = makeFlashFile("data.eep", 90, &eepromBin);
    CopyText(config.pathToEepromHexfile, eeprom.c_str());
    // The pre-string's wait holds the attempt open for a look at it.
    config.flagSendPreString = 1;
    CopyText(config.preString, "boot");
    config.milliseconds = 400;
    openWindow({"--eeprom-out", sim_.path("eeprom.bin")});
    auto *button = widget<QPushButton>(tabMainPanelHandle, TABPAGE_PROGRAM_AND_START);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Program && Start");

    click(TABPAGE_PROGRAM_AND_START);
    ASSERT_TRUE(waitUntil([] {
        return logText().find("Waiting 400 milliseconds.") != std::string::npos;
    })) << logText();
    EXPECT_TRUE(modelDimmed(TABPAGE_CONNECT)) << "the connect button would stop the attempt";
    EXPECT_TRUE(modelDimmed(TABPAGE_PROGRAM_AND_START));

    const QString done =
        QStringLiteral("The flash and the EEPROM were programmed and the application started.");
    ASSERT_TRUE(waitUntil([&] { return shown(TABPAGE_STATUS_DETAIL) == done; }, kRunEndMs))
        << shown(TABPAGE_STATUS_DETAIL).toStdString() << "\n"
        << logText();
    EXPECT_EQ(config.flagConnected.load(), 0);
    ASSERT_TRUE(sim_.waitForEvent("start-app", 5.0));
    const double flashAt = sim_.eventTime("mode flash");
    const double eepromAt = sim_.eventTime("mode eeprom");
    EXPECT_GE(flashAt, 0.0);
    EXPECT_GT(eepromAt, flashAt);
    EXPECT_GT(sim_.eventTime("start-app"), eepromAt);
    const std::string flashImage = readFileBytes(flashBin);
    const std::string eepromImage = readFileBytes(eepromBin);
    ASSERT_GE(flashImage.size(), 700u);
    ASSERT_GE(eepromImage.size(), 90u);
    EXPECT_EQ(readFileBytes(sim_.path("flash.bin")).substr(0, 700), flashImage.substr(0, 700));
    EXPECT_EQ(readFileBytes(sim_.path("eeprom.bin")).substr(0, 90), eepromImage.substr(0, 90));
    EXPECT_EQ(ledLabel(), "Status");
    EXPECT_TRUE(waitUntil([&] { return button->isEnabled(); }));
    auto *connect = widget<QPushButton>(tabMainPanelHandle, TABPAGE_CONNECT);
    EXPECT_TRUE(waitUntil([&] { return connect->isEnabled(); }));
    EXPECT_EQ(connect->text(), "Connect to Bootloader");
}

// A failure in the middle ends the job there: the line under the LED says
// why and what to do, as after the program button; the EEPROM is not
// programmed and the application not started; the connection stays open.
TEST_F(WindowTest, ProgramAndStartStopsAtTheFirstFailureWithItsRemedy)
{
    flashPath_ = makeFlashFile("app.hex", 256);
    CopyText(config.pathToEepromHexfile, makeFlashFile("data.eep", 32).c_str());
    openWindow({"--fault", "no-answer-line=3"});
    click(TABPAGE_PROGRAM_AND_START);
    ASSERT_EQ(ledLabelAtRunEnd(), "Upload Error") << logText();
    ASSERT_TRUE(waitUntil([] { return !modelDimmed(TABPAGE_PROGRAM_AND_START); }))
        << "the job did not end";
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_STATUS_DETAIL).contains(QStringLiteral("within 1 s."));
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();
    const std::string detail = shown(TABPAGE_STATUS_DETAIL).toStdString();
    const size_t reason = detail.find("The device did not answer a record line within 1 s.");
    EXPECT_NE(reason, std::string::npos) << detail;
    EXPECT_NE(detail.find("Reconnect and program again; try a lower baud rate", reason),
              std::string::npos)
        << detail;
    EXPECT_NE(detail.find("The flash is incomplete: the last programming failed."),
              std::string::npos)
        << detail;
    pump(200);
    EXPECT_LT(sim_.eventTime("mode eeprom"), 0.0) << "the EEPROM was programmed";
    EXPECT_LT(sim_.eventTime("start-app"), 0.0) << "the application was started";
    EXPECT_EQ(logText().find("Starting application"), std::string::npos) << logText();
    EXPECT_EQ(config.flagConnected.load(), 1);
    for (int control : {TABPAGE_CONNECT, TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM,
                        TABPAGE_START_APPLICATION})
        EXPECT_FALSE(modelDimmed(control)) << control;
    // The EEPROM alone would start over the incomplete flash: asked first,
    // and No runs nothing.
    typeFlashPath("");
    QStringList asked;
    {
        ModalHand hand([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                asked << box->text();
                box->button(QMessageBox::No)->click();
            }
        });
        click(TABPAGE_PROGRAM_AND_START);
    }
    EXPECT_EQ(asked, QStringList{QStringLiteral("The flash is incomplete: the last programming "
                                                "failed. Start the application anyway?")});
    pump(200);
    EXPECT_EQ(config.flagConnected.load(), 1);
    EXPECT_LT(sim_.eventTime("mode eeprom"), 0.0);
}

// ---- The window's shape -------------------------------------------------------------------
//
// At its minimum size the main window cuts no text: every caption, button,
// switch, group title and tab shows its whole text on one line; a label that
// wraps shows every word whole and all its lines; the line under the LED
// keeps its fixed lines and elides the rest. Run once per QT_SCALE_FACTOR
// (read when the QApplication starts): ctest runs it at 1, 1.5 and 2.

TEST_F(WindowTest, NothingIsCutAtTheMinimumSize)
{
    // The longest texts each place shows.
    std::string flashBin;
    flashPath_ = makeFlashFile("firmware-with-a-rather-long-name.hex", 0x2345, &flashBin);
    CopyText(config.pathToEepromHexfile, sim_.path("missing.eep").c_str());
    openWindow({"--version", std::string(64, 'v')}, 2400);
    QWidget *window = QtViewPanelWidget(panelHandle);
    ASSERT_NE(window, nullptr);
    connectWindow();
    SetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, "Upload Error");
    statusDetail("COM9 (/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0) "
                 "disappeared: check the cable and the adapter, then connect again. The flash is "
                 "incomplete: the last programming failed. The EEPROM is incomplete: the last "
                 "programming failed.");
    pump(200);

    // The factor that ctest asked for is the one the window is drawn at.
    if (const char *scale = std::getenv("QT_SCALE_FACTOR")) {
        EXPECT_DOUBLE_EQ(window->devicePixelRatioF(), std::atof(scale));
    }
    // The least height follows the width (text that wraps): shrink until
    // the window stands at its minimum.
    for (int i = 0; i < 4 && window->size() != window->minimumSize(); ++i) {
        window->resize(window->minimumSize());
        pump(100);
    }
    const QSize minimum = window->minimumSize();
    ASSERT_EQ(window->size(), minimum);
    ASSERT_GE(minimum.width(), window->minimumSizeHint().width());
    RecordProperty("minimum", QStringLiteral("%1x%2 at scale %3")
                                  .arg(minimum.width())
                                  .arg(minimum.height())
                                  .arg(window->devicePixelRatioF())
                                  .toStdString());
    const QStringList cut = cutOrOverlapping(window);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
