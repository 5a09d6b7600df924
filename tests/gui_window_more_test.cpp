// The main window with real widgets (QT_QPA_PLATFORM=offscreen) against
// korvex-sim: what it shows beside the LED, the HEX file summaries, the time
// left of an upload, programming again when the flash file changes, the
// question before leaving a run, the log saved to a file, Browse in the
// file's folder.

#include "display/status_detail.h"
#include "flash_process.h"
#include "handlers/handlers.h"
#include "handlers/window_extras.h"
#include "panel_model.h"
#include "program_fixture.h"
#include "qt_view.h"
#include "rs232.h"
#include "sim_process.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/run_state.h"
#include "state/session.h"
#include "state/settings_file.h"
#include "syscalls.h"
#include "userint.h"
#include "utility.h"
#include "window_shape.h"

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QThread>
#include <QTimer>

#include <zlib.h>

#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

using namespace korvex;
using korvex_test::cutOrOverlapping;
using korvex_test::SimProcess;

namespace {

// How long a wait for a job's end may take before it counts as a hang: a
// guard, not a time the job must keep. On a busy machine a run takes several
// times its estimate.
constexpr int kRunEndMs = 300000;

bool waitUntil(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Runs the event loop for ms.
void pump(int ms)
{
    waitUntil([] { return false; }, ms);
}

class QtApplication : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override
    {
        InstallView(nullptr);
        app_.reset();
    }

private:
    int argc_ = 1;
    char name_[24] = "gui_window_more_test";
    char *argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

::testing::Environment *const qtApplication =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

std::string logText()
{
    uint64_t epoch = 0;
    size_t end = 0;
    return GetTextBoxTail(panelLogHandle, LOG_TEXTBOX, &epoch, 0, &end);
}

std::string ledLabel()
{
    char text[64] = "";
    GetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, text, sizeof text);
    return text;
}

// The LED's label once a programming run has ended (a guard of kRunEndMs
// against a hang); "" when it did not end.
std::string ledLabelAtRunEnd()
{
    static const char *const kEnds[] = {"Done!",     "Upload Error", "XOFF Error",
                                        "Mode Fail", "XON Error",    "File Error"};
    std::string shown;
    waitUntil(
        [&] {
            shown = ledLabel();
            for (const char *end : kEnds)
                if (shown == end)
                    return true;
            return false;
        },
        kRunEndMs);
    for (const char *end : kEnds)
        if (shown == end)
            return shown;
    return std::string();
}

int count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

template <typename T>
T *widget(int panel, int control)
{
    return dynamic_cast<T *>(QtViewControlWidget(panel, control));
}

// What a label control shows on screen.
QString shown(int control)
{
    auto *label = widget<QLabel>(tabMainPanelHandle, control);
    return label ? label->text() : QStringLiteral("<no label>");
}

// The operator's hand for the pop-ups a click opens: called with each modal
// widget that appears until the click returns.
class ModalHand {
public:
    explicit ModalHand(std::function<void(QWidget *)> act) : act_(std::move(act))
    {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            if (QWidget *modal = QApplication::activeModalWidget())
                act_(modal);
        });
        poll_.start(10);
    }

private:
    std::function<void(QWidget *)> act_;
    QTimer poll_;
};

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerGuiCallbacks(); }

    void SetUp() override
    {
        ResetPanelModel();
        UseQtView();
        static char name[] = "gui_window_more_test";
        static char *argv[] = {name, nullptr};
        ASSERT_NE(InitCVIRTEEx(0, argv, nullptr), 0);
        SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
        setConfigDefaults();
        setMemoryIncomplete(MEMORY_FLASH, false);
        setMemoryIncomplete(MEMORY_EEPROM, false);
        flashOrEeprom = 0;  // none chosen
        flagConnectBootloaderButtonPressed = CONNECT_BUTTON_IDLE;
        if (poolHandle <= 0) {
            ASSERT_GE(CmtNewThreadPool(1, &poolHandle), 0);
        }
    }

    void TearDown() override
    {
        // A question still open must not hold the worker's end.
        ModalHand no([](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                box->button(QMessageBox::No) ? box->button(QMessageBox::No)->click()
                                             : box->reject();
        });
        waitUntil([] { return !programmingRunActive(); }, 30000);
        CmtWaitForThreadPoolIdle(poolHandle);
        if (config.flagConnected != 0)
            CloseCom(config.selectedComPort);
        config.flagConnected = 0;
        ResetPanelModel();
        InstallView(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetResourceDirectory("");
        unsetenv("KORVEX_COM_DIR");
        // A quit asked with no loop running leaves Qt's "quit now" set, and
        // every pop-up of the next test would end at once; a loop of its own
        // takes it.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QApplication::exec();
    }

    // The simulator with `args`, the windows loaded and the settings page
    // prepared for its port at `baud`, the main window shown.
    void openWindow(const std::vector<std::string> &args, int baud = 500000)
    {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--flash-out", sim_.path("flash.bin")});
        ASSERT_TRUE(sim_.start(all)) << sim_.error();
        setenv("KORVEX_COM_DIR", sim_.comDir().c_str(), 1);
        config.selectedComPort = sim_.port();
        config.selectedBaudrate = baud;
        CopyText(config.pathToFlashHexfile, flashPath_.c_str());
        panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
        panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
        panelHelpHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP);
        ASSERT_GT(panelHandle, 0) << GetLastUiErrorText();
        ASSERT_EQ(GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle), 0);
        prepareSettingsPage();
        DisplayPanel(panelHandle);
        ASSERT_TRUE(waitUntil([] {
            QWidget *w = QtViewPanelWidget(panelHandle);
            return w && w->isVisible();
        }));
    }

    // A real click on a button of the settings page (or another panel),
    // once the view shows it usable.
    static void click(int control, int panel = 0)
    {
        if (panel == 0)
            panel = tabMainPanelHandle;
        ASSERT_TRUE(waitUntil([=] {
            auto *b = widget<QAbstractButton>(panel, control);
            return b && b->isEnabled();
        })) << "control "
            << control << " is not usable";
        widget<QAbstractButton>(panel, control)->click();
    }

    void connectWindow()
    {
        click(TABPAGE_CONNECT);
        ASSERT_TRUE(waitUntil([] { return ledLabel() == "Connected!"; })) << logText();
    }

    // The flash path typed into its field and committed with Enter.
    static void typeFlashPath(const std::string &path)
    {
        auto *line = widget<QLineEdit>(tabMainPanelHandle, TABPAGE_FLASH_HEXFILE);
        ASSERT_NE(line, nullptr);
        line->setText(QString::fromStdString(path));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(line, &press);
    }

    // An image of `bytes` random bytes from address 0, made by intelhex.
    std::string makeFlashFile(const std::string &name, int bytes, std::string *binPath = nullptr)
    {
        const std::string hex = sim_.path(name);
        const std::string bin = hex + ".bin";
        EXPECT_TRUE(makeIntelHex("random.seed(" + std::to_string(bytes) + ")\nfor a in range(" +
                                     std::to_string(bytes) +
                                     "):\n    ih[a] = random.randrange(256)",
                                 hex, bin));
        if (binPath)
            *binPath = bin;
        return hex;
    }

    SimProcess sim_;
    std::string flashPath_;
};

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

// ---- HEX file summaries --------------------------------------------------------------

TEST_F(WindowTest, FileSummaryUnderThePathAndTheEstimateInTheLog)
{
    openWindow({}, 115200);
    std::string bin;
    const std::string hex = makeFlashFile("summary.hex", 0x1234, &bin);
    typeFlashPath(hex);
    // What another program says of the image: its CRC-32 over 0 .. 0x1233.
    const std::string image = readFileBytes(bin).substr(0, 0x1234);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08lX",
                  crc32(0L, reinterpret_cast<const Bytef *>(image.data()), uInt(image.size())));
    // 0x124 data records and the end record.
    const QString expected =
        QStringLiteral("0x00000-0x01233; 4660 data bytes, 293 record lines, CRC-32 %1; "
                       "about ")
            .arg(crc);
    ASSERT_TRUE(waitUntil([&] { return shown(TABPAGE_FLASH_SUMMARY).startsWith(expected); }))
        << shown(TABPAGE_FLASH_SUMMARY).toStdString();
    EXPECT_TRUE(shown(TABPAGE_FLASH_SUMMARY).endsWith(" at 115200 baud"));
    EXPECT_EQ(shown(TABPAGE_EEPROM_SUMMARY), "");

    // A file rewritten with a fault: the line says where, once the timer looked.
    ASSERT_TRUE(writeFileBytes(hex, ":0100000055AA\n:01001000FFFF\n:00000001FF\n"));
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_FLASH_SUMMARY).startsWith("Not usable: line 2: checksum error");
    })) << shown(TABPAGE_FLASH_SUMMARY).toStdString();

    // The first half of the file, cut at a line end: no end record.
    makeFlashFile("summary.hex", 0x1234);
    const std::string whole = readFileBytes(hex);
    size_t half = 0;
    for (int lines = count(whole, "\n") / 2; lines > 0; --lines)
        half = whole.find('\n', half) + 1;
    ASSERT_TRUE(writeFileBytes(hex, whole.substr(0, half)));
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_FLASH_SUMMARY) == "Not usable: no end record: the file is incomplete";
    })) << shown(TABPAGE_FLASH_SUMMARY).toStdString();

    // Another build's bytes at 0x10..0x13 appended: programmable, and said.
    const std::string patch = sim_.path("patch.hex");
    ASSERT_TRUE(makeIntelHex(
        "old = open('" + bin + "', 'rb').read()\nfor a in range(0x10, 0x14): ih[a] = old[a] ^ 0xFF",
        patch));
    const std::string body = whole.substr(0, whole.find(":00000001FF"));
    const std::string joined = body + readFileBytes(patch);
    const auto lineOf = [&](const std::string &head) {
        const size_t at = joined.find(head);
        EXPECT_NE(at, std::string::npos) << head;
        return 1 + count(joined.substr(0, at), "\n");
    };
    const int earlier = lineOf(":10001000"), later = lineOf(":04001000");
    ASSERT_TRUE(writeFileBytes(hex, joined));
    const QString note =
        QStringLiteral(". Note: lines %1 and %2 both set 0x00010 to different values (4 such "
                       "bytes in the file): the later one is used. Were two builds merged?")
            .arg(earlier)
            .arg(later);
    EXPECT_TRUE(waitUntil([&] { return shown(TABPAGE_FLASH_SUMMARY).endsWith(note); }))
        << shown(TABPAGE_FLASH_SUMMARY).toStdString();
    EXPECT_TRUE(shown(TABPAGE_FLASH_SUMMARY).startsWith("0x00000-0x01233; 4660 data bytes, "));

    // The estimate goes to the log when the button is pressed, before the run.
    makeFlashFile("summary.hex", 0x1234);
    connectWindow();
    click(TABPAGE_PROGRAM_FLASH);
    ASSERT_EQ(ledLabelAtRunEnd(), "Done!") << logText();
    const std::string log = logText();
    const size_t estimate =
        log.find("Upload estimate: 293 record lines (4660 data bytes) in about ");
    ASSERT_NE(estimate, std::string::npos) << log;
    EXPECT_LT(estimate, log.find("Loading hex file"));
    EXPECT_NE(log.find(" at 115200 baud.\r\n", estimate), std::string::npos);
}

// The window and korvex-flash run the same jobs: for connect, flash, EEPROM
// and start, the log window holds korvex-flash's log line for line, apart
// from the window's own estimate when a program button is pressed and the
// time and rate of each upload's summary.
TEST_F(WindowTest, TheLogWindowHoldsWhatKorvexFlashLogsForTheSameOperation)
{
    flashPath_ = makeFlashFile("app.hex", 0x520);
    const std::string eeprom = makeFlashFile("data.eep", 0x60);
    CopyText(config.pathToEepromHexfile, eeprom.c_str());

    SimProcess flashSim;
    ASSERT_TRUE(flashSim.start({})) << flashSim.error();
    const std::string settings = flashSim.path("empty.ini");
    ASSERT_TRUE(writeFileBytes(settings, ""));
    const korvex_test::FlashResult cli =
        korvex_test::runFlash({"-p", "COM" + std::to_string(flashSim.port()), "-b", "500000",
                               "--settings", settings, "-f", flashPath_, "-e", eeprom, "--start"},
                              flashSim.comDir());
    ASSERT_EQ(cli.status, 0) << cli.err;

    openWindow({});
    connectWindow();
    click(TABPAGE_PROGRAM_FLASH);
    ASSERT_EQ(ledLabelAtRunEnd(), "Done!") << logText();
    click(TABPAGE_PROGRAM_EEPROM);
    ASSERT_TRUE(waitUntil([] { return count(logText(), "Upload successful!") == 2; }, kRunEndMs))
        << logText();
    ASSERT_EQ(ledLabelAtRunEnd(), "Done!") << logText();
    click(TABPAGE_START_APPLICATION);
    // The log's last line comes after the LED's label.
    ASSERT_TRUE(waitUntil(
        [] { return logText().find("Disconnecting bootloader.\r\n") != std::string::npos; },
        kRunEndMs))
        << logText();
    ASSERT_TRUE(sim_.waitForEvent("start-app", 5.0));

    const auto normalised = [](std::string text, int port) {
        text = std::regex_replace(text, std::regex("\r"), "");
        text = std::regex_replace(text, std::regex("COM" + std::to_string(port) + "\\b"), "COMn");
        const auto lines = std::regex::ECMAScript | std::regex::multiline;
        text = std::regex_replace(text, std::regex("^Upload estimate: .*\n", lines), "");
        return std::regex_replace(
            text, std::regex(" in [0-9]+\\.[0-9]+ s( \\([0-9.]+ [KMG]?i?B/s\\))?\\.$", lines),
            " in N s.");
    };
    const std::string window = normalised(logText(), sim_.port());
    EXPECT_EQ(window, normalised(cli.out, flashSim.port()));
    EXPECT_NE(logText().find("Upload estimate: "), std::string::npos)
        << "the window's own line is no longer there to leave out";
}

// ---- Time left during an upload, and all records at the end ---------------------------

TEST_F(WindowTest, UploadShowsTimeLeftAndEndsWithAllRecords)
{
    openWindow({"--baud", "19200"}, 19200);
    const std::string hex = makeFlashFile("slow.hex", 120 * 16);
    typeFlashPath(hex);
    connectWindow();
    auto *stack = widget<QStackedWidget>(tabMainPanelHandle, TABPAGE_PROGRESS);
    ASSERT_NE(stack, nullptr);
    auto *bar = stack->findChild<QProgressBar *>();
    ASSERT_NE(bar, nullptr);
    click(TABPAGE_PROGRAM_FLASH);
    QStringList seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (seen.isEmpty() || seen.last() != bar->text())
                seen << bar->text();
            return ledLabel() == "Done!";
        },
        30000));
    pump(100);
    bool timeLeft = false;
    for (const QString &text : seen)
        timeLeft = timeLeft || (text.contains(" of 121 records, ") && text.endsWith(" s left)"));
    EXPECT_TRUE(timeLeft) << seen.join(" | ").toStdString();
    EXPECT_EQ(bar->text(), "100 %  (121 of 121 records)");
}

// A device that goes away in the middle of an upload ends the connection in
// the window: the connect button offers a new connection, programming and
// starting are dimmed, the port list is usable again, the bar's clock stops,
// and the line under the LED names the port; the LED keeps "Upload Error".
TEST_F(WindowTest, ADeviceGoneDuringAnUploadEndsTheConnection)
{
    openWindow({"--baud", "19200", "--fault", "vanish-at-line=80"}, 19200);
    const std::string hex = makeFlashFile("vanish.hex", 200 * 16);
    typeFlashPath(hex);
    connectWindow();
    auto *stack = widget<QStackedWidget>(tabMainPanelHandle, TABPAGE_PROGRESS);
    ASSERT_NE(stack, nullptr);
    auto *bar = stack->findChild<QProgressBar *>();
    ASSERT_NE(bar, nullptr);
    click(TABPAGE_PROGRAM_FLASH);
    // The bar tells the time left before the device goes.
    EXPECT_TRUE(waitUntil([&] { return bar->text().endsWith(" s left)"); }, kRunEndMs))
        << bar->text().toStdString();
    ASSERT_EQ(ledLabelAtRunEnd(), "Upload Error") << logText();
    const std::string gone = "COM" + std::to_string(sim_.port()) + " (" + sim_.comPath() +
                             ") disappeared: check the cable and the adapter, then connect again. "
                             "Wait for the port to come back in the list. The flash is "
                             "incomplete: the last programming failed.";
    EXPECT_TRUE(waitUntil([&] { return shown(TABPAGE_STATUS_DETAIL).toStdString() == gone; }))
        << shown(TABPAGE_STATUS_DETAIL).toStdString();
    pump(200);

    EXPECT_EQ(ledLabel(), "Upload Error");
    EXPECT_EQ(config.flagConnected.load(), 0);
    EXPECT_EQ(widget<QPushButton>(tabMainPanelHandle, TABPAGE_CONNECT)->text().toStdString(),
              "Connect to Bootloader");
    EXPECT_TRUE(widget<QWidget>(tabMainPanelHandle, TABPAGE_CONNECT)->isEnabled());
    for (int control : {TABPAGE_PROGRAM_FLASH, TABPAGE_START_APPLICATION})
        EXPECT_FALSE(widget<QWidget>(tabMainPanelHandle, control)->isEnabled())
            << "control " << control;
    EXPECT_TRUE(widget<QWidget>(tabMainPanelHandle, TABPAGE_COMPORT)->isEnabled());
    EXPECT_EQ(shown(TABPAGE_BOOTLOADER_VERSION).toStdString(), "");
    EXPECT_FALSE(bar->text().contains(QStringLiteral("left"))) << bar->text().toStdString();
    EXPECT_EQ(shown(TABPAGE_STATUS_DETAIL).toStdString(), gone);
}

// ---- Leaving during a run ---------------------------------------------------------------

TEST_F(WindowTest, ExitDuringARunAsksAndNoLetsTheRunFinish)
{
    openWindow({"--baud", "19200"}, 19200);
    std::string bin;
    const std::string hex = makeFlashFile("exit.hex", 80 * 16, &bin);
    typeFlashPath(hex);
    connectWindow();

    // No run: Exit asks nothing. Closing the window is asked like Exit.
    click(TABPAGE_PROGRAM_FLASH);
    ASSERT_TRUE(waitUntil([] { return ledLabel() == "Uploading"; }));
    QStringList asked;
    {
        ModalHand hand([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                asked << box->windowTitle() + "|" + box->text();
                box->button(QMessageBox::No)->click();
            }
        });
        click(34);  // Exit
        QtViewPanelWidget(panelHandle)->close();
    }
    ASSERT_EQ(asked.size(), 2);
    for (const QString &question : asked)
        EXPECT_EQ(question,
                  "korvex GUI Message|The upload is not finished: the device will be left "
                  "without complete firmware. Exit anyway?");
    ASSERT_EQ(ledLabelAtRunEnd(), "Done!") << logText();
    EXPECT_GE(GetInQLen(config.selectedComPort), 0) << "the port was closed";
    EXPECT_TRUE(waitUntil(
        [&] {
            return readFileBytes(sim_.path("flash.bin")).substr(0, 80 * 16) ==
                   readFileBytes(bin).substr(0, 80 * 16);
        },
        5000));

    // After the run nothing is asked; "Yes" during a run ends it.
    click(TABPAGE_PROGRAM_FLASH);
    ASSERT_TRUE(waitUntil([] { return ledLabel() == "Uploading"; }));
    asked.clear();
    {
        ModalHand hand([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                asked << box->text();
                box->button(QMessageBox::Yes)->click();
            }
        });
        click(34);
    }
    EXPECT_EQ(asked.size(), 1);
    EXPECT_TRUE(waitUntil([] { return GetInQLen(config.selectedComPort) < 0; }));
    ASSERT_EQ(ledLabelAtRunEnd(), "Upload Error") << logText();
}

TEST_F(WindowTest, ExitWithoutARunAsksNothing)
{
    openWindow({});
    connectWindow();
    QStringList asked;
    {
        ModalHand hand([&](QWidget *modal) {
            asked << modal->windowTitle();
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                box->reject();
        });
        click(34);
        pump(100);
    }
    EXPECT_TRUE(asked.isEmpty()) << asked.join(",").toStdString();
    EXPECT_LT(GetInQLen(config.selectedComPort), 0) << "Exit closes the open port";
}

// ---- Programming again when the flash file changes ------------------------------------------

TEST_F(WindowTest, ProgramsAgainOnceTheChangedFileIsCompletelyWritten)
{
    openWindow({});
    std::string firstBin, secondBin;
    const std::string hex = makeFlashFile("watched.hex", 0x200, &firstBin);
    typeFlashPath(hex);
    auto *box = widget<QCheckBox>(tabMainPanelHandle, TABPAGE_PROGRAM_ON_CHANGE);
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isEnabled()) << "usable only while connected";
    connectWindow();
    const std::string settingsOff = sim_.path("off.ini"), settingsOn = sim_.path("on.ini");
    readSettingsFile(sim_.path("none.ini").c_str());  // no file: config stays
    ASSERT_GE(writeSettingsFile(settingsOff.c_str()), 0);
    click(TABPAGE_PROGRAM_ON_CHANGE);
    pump(800);  // the timer takes what stands now: nothing is programmed for it
    EXPECT_EQ(count(logText(), "Upload successful!"), 0);
    // The switch is no setting: the file written with it on is the same.
    ASSERT_GE(writeSettingsFile(settingsOn.c_str()), 0);
    EXPECT_EQ(readFileBytes(settingsOn), readFileBytes(settingsOff));
    discardSettingsFile();

    // Half written, without its end record: no run, however long it stands.
    const std::string next = makeFlashFile("next.hex", 0x300, &secondBin);
    const std::string text = readFileBytes(next);
    const size_t endRecord = text.find(":00000001FF");
    ASSERT_NE(endRecord, std::string::npos);
    ASSERT_TRUE(writeFileBytes(hex, text.substr(0, endRecord)));
    pump(2500);
    EXPECT_EQ(count(logText(), "Upload successful!"), 0) << logText();

    // Completed: programmed once, with the new content.
    ASSERT_TRUE(writeFileBytes(hex, text));
    ASSERT_TRUE(waitUntil([] { return count(logText(), "Upload successful!") == 1; }, kRunEndMs))
        << logText();
    EXPECT_EQ(count(logText(), "The flash file changed: programming it again."), 1);
    EXPECT_TRUE(waitUntil(
        [&] {
            return readFileBytes(sim_.path("flash.bin")).substr(0, 0x300) ==
                   readFileBytes(secondBin).substr(0, 0x300);
        },
        5000));
    pump(2000);
    EXPECT_EQ(count(logText(), "Upload successful!"), 1)
        << "an unchanged file is not programmed again";

    // A disconnect ends it; the next connection starts with it off.
    click(TABPAGE_CONNECT);
    ASSERT_TRUE(waitUntil([] { return ledLabel() == "Status"; }));
    EXPECT_TRUE(waitUntil([&] { return !box->isEnabled() && !box->isChecked(); }));
    connectWindow();
    EXPECT_TRUE(waitUntil([&] { return box->isEnabled(); }));
    EXPECT_FALSE(box->isChecked());
}

// ---- The options page ---------------------------------------------------------------------

// A text typed into a field of the options page and committed with Enter.
void typeOption(int control, const std::string &text)
{
    auto *line = widget<QLineEdit>(tabOptionsPanelHandle, control);
    ASSERT_NE(line, nullptr) << "control " << control;
    line->setText(QString::fromStdString(text));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(line, &press);
}

// What a shell command printed (python3, the linker).
std::string outputOf(const std::string &command)
{
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A raw binary placed where the options page says, with a CRC-32 that
// Python's zlib agrees with, reaches the device's memory there; the summary
// line says first that the file needs an address, then where it goes. An ELF
// file whose EEPROM segment lies outside the memory is programmed without it,
// and the window says so as korvex-flash does.
TEST_F(WindowTest, OptionsPlaceARawBinaryStoreItsCrcAndTellWhatAnElfLeavesOut)
{
    openWindow({}, 115200);
    const std::string bin = sim_.path("app.bin");
    std::string bytes;
    for (int k = 0; k < 0x300; ++k)
        bytes += static_cast<char>((k * 37 + 11) & 0xFF);
    ASSERT_TRUE(writeFileBytes(bin, bytes));
    typeFlashPath(bin);
    EXPECT_TRUE(waitUntil([] {
        return shown(TABPAGE_FLASH_SUMMARY) ==
               "Raw binary: an address is needed, where it goes (Options: Flash raw binary at)";
    })) << shown(TABPAGE_FLASH_SUMMARY).toStdString();

    typeOption(OPTIONS_FLASH_BINARY, "0x4000");
    typeOption(OPTIONS_FLASH_CRC, " 0x4300 ");
    // The CRC-32 of every byte below 0x4300 as the device gets them: 0xFF
    // where the file sets nothing.
    const std::string crc = outputOf(
        "python3 -c \"import sys, zlib; "
        "print('%08X' % zlib.crc32(b'\\xff' * 0x4000 + open(sys.argv[1], 'rb').read()))\" '" +
        bin + "'");
    ASSERT_EQ(crc.size(), 8u) << crc;
    EXPECT_TRUE(waitUntil([&] {
        return shown(TABPAGE_FLASH_SUMMARY)
            .startsWith("raw binary: 0x04000-0x04303; 772 data bytes, ");
    })) << shown(TABPAGE_FLASH_SUMMARY).toStdString();
    EXPECT_TRUE(shown(TABPAGE_FLASH_SUMMARY)
                    .contains(QString::fromStdString(" with CRC-32 " + crc + " stored at 0x04300")))
        << shown(TABPAGE_FLASH_SUMMARY).toStdString();
    EXPECT_EQ(deviceOptions.flashCrc32At, "0x4300") << "kept without the spaces";

    connectWindow();
    click(TABPAGE_PROGRAM_FLASH);
    ASSERT_EQ(ledLabelAtRunEnd(), "Done!") << logText();
    std::string stored;
    for (int k = 0; k < 4; ++k)
        stored += static_cast<char>(std::stoul(crc.substr(6 - 2 * k, 2), nullptr, 16));
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string memory = readFileBytes(sim_.path("flash.bin"));
            return memory.size() >= 0x4304 && memory.substr(0x4000, 0x300) == bytes &&
                   memory.substr(0x4300, 4) == stored;
        },
        5000));
    const std::string told = "flash: CRC-32 0x" + crc + " stored at 0x04300; the image sent has ";
    EXPECT_NE(logText().find(told), std::string::npos) << logText();
    EXPECT_TRUE(waitUntil([&] {
        return shown(TABPAGE_STATUS_DETAIL).contains(QString::fromStdString(told));
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();

    // An ELF file: code at 0x200, EEPROM contents at 0x810000 (outside the
    // memory), as a linker lays them out for such a device. It carries its
    // own addresses: the raw binary's is not for it. No CRC-32 now.
    typeOption(OPTIONS_FLASH_CRC, "");
    const std::string in = "cd '" + sim_.path("") + "' && ";
    ASSERT_TRUE(writeFileBytes(sim_.path("code.bin"), bytes.substr(0, 0x100)));
    ASSERT_TRUE(writeFileBytes(sim_.path("ee.bin"), std::string(0x10, '\x42')));
    ASSERT_TRUE(writeFileBytes(sim_.path("fw.ld"), "SECTIONS {\n"
                                                   "  .text 0x200 : { code.o(.data) }\n"
                                                   "  .eeprom 0x810000 : { ee.o(.data) }\n"
                                                   "  /DISCARD/ : { *(.note*) *(.comment) }\n"
                                                   "}\n"));
    ASSERT_EQ(std::system((in + "ld -m elf_i386 -r -b binary code.bin -o code.o && "
                                "ld -m elf_i386 -r -b binary ee.bin -o ee.o && "
                                "ld -m elf_i386 -N -T fw.ld code.o ee.o -o fw.elf")
                              .c_str()),
              0);
    const std::string elf = sim_.path("fw.elf");
    typeFlashPath(elf);
    EXPECT_TRUE(waitUntil([] { return shown(TABPAGE_FLASH_SUMMARY).startsWith("ELF: 0x00200-"); }))
        << shown(TABPAGE_FLASH_SUMMARY).toStdString();
    click(TABPAGE_PROGRAM_FLASH);
    ASSERT_TRUE(waitUntil([] { return count(logText(), "Upload successful!") == 2; }, kRunEndMs))
        << logText();
    ASSERT_EQ(ledLabelAtRunEnd(), "Done!") << logText();
    // korvex-flash names it on stderr after its own name; the window, in its log.
    const std::string leftOut = "lies outside the memory (0x0\xE2\x80\x93"
                                "0xB7FFF): left out";
    const std::string log = logText();
    const size_t line = log.find(elf + ": segment ");
    ASSERT_NE(line, std::string::npos) << log;
    const size_t words = log.find(leftOut, line);
    ASSERT_NE(words, std::string::npos) << log;
    EXPECT_EQ(log.find_first_of("\r\n", line), words + leftOut.size()) << "one line" << log;
    EXPECT_LT(line, log.find("Uploading hex file to bootloader:", line));
    EXPECT_EQ(count(log, "stored at 0x04300"), 1) << "the CRC-32 was cleared";
    EXPECT_TRUE(waitUntil([&] {
        return shown(TABPAGE_STATUS_DETAIL).contains(QString::fromStdString(leftOut));
    })) << shown(TABPAGE_STATUS_DETAIL).toStdString();
    EXPECT_EQ(readFileBytes(sim_.path("flash.bin")).substr(0x200, 0x100), bytes.substr(0, 0x100));
}

// The modem-line calls of a reset, as the system saw them.
std::mutex gLineMutex;
std::vector<std::pair<unsigned long, int>> gLineCalls;

int recordingIoctl(int fd, unsigned long request, void *argument)
{
    if (request != TIOCMBIS && request != TIOCMBIC)
        return SystemCalls().ioctl.real(fd, request, argument);
    std::lock_guard<std::mutex> lock(gLineMutex);
    gLineCalls.emplace_back(request, *static_cast<int *>(argument));
    return 0;  // as an adapter with the lines does
}

// A stored reset that cannot be used is named and ignored: the connection
// goes on without it. One chosen on the options page reaches the modem lines
// before the connection, as korvex-flash --reset does.
TEST_F(WindowTest, TheResetOfTheOptionsPageReachesTheModemLines)
{
    deviceOptions.reset = "pulse";
    openWindow({}, 115200);
    const std::string why = "Reset: 'pulse' is not dtr, rts, dtr-rts or steps like ";
    auto *note = widget<QLabel>(tabOptionsPanelHandle, OPTIONS_NOTE);
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(waitUntil([&] { return note->text().startsWith(QString::fromStdString(why)); }))
        << note->text().toStdString();
    EXPECT_TRUE(note->text().endsWith("; no reset is done.")) << note->text().toStdString();
    EXPECT_NE(logText().find("Settings: " + why), std::string::npos) << logText();
    auto *sequence = widget<QLineEdit>(tabOptionsPanelHandle, OPTIONS_RESET_SEQUENCE);
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->text(), "pulse") << "shown as stored";

    gLineCalls.clear();
    SystemCalls().ioctl = recordingIoctl;
    connectWindow();
    click(TABPAGE_CONNECT);
    ASSERT_TRUE(waitUntil([] { return ledLabel() == "Status"; }));
    {
        std::lock_guard<std::mutex> lock(gLineMutex);
        EXPECT_TRUE(gLineCalls.empty());
    }

    auto *reset = widget<QComboBox>(tabOptionsPanelHandle, OPTIONS_RESET);
    ASSERT_NE(reset, nullptr);
    reset->setCurrentIndex(1);
    emit reset->activated(1);
    EXPECT_TRUE(waitUntil([] { return deviceOptions.reset == "dtr"; }));
    EXPECT_TRUE(waitUntil([&] { return note->text().isEmpty() && !sequence->isEnabled(); }));
    connectWindow();
    ResetSystemCalls();
    std::lock_guard<std::mutex> lock(gLineMutex);
    const std::vector<std::pair<unsigned long, int>> dtrPulse = {{TIOCMBIS, TIOCM_DTR},
                                                                 {TIOCMBIC, TIOCM_DTR}};
    EXPECT_EQ(gLineCalls, dtrPulse);
}

// RTS as the direction of an RS-485 adapter, switched on the options page:
// a pseudo-terminal has no RS-485 mode of its own, so RTS is asserted before
// each write and released after it, as korvex-flash --rs485-rts does.
TEST_F(WindowTest, TheRtsSwitchOfTheOptionsPageFramesEveryWrite)
{
    openWindow({}, 115200);
    auto *rts = widget<QAbstractButton>(tabOptionsPanelHandle, OPTIONS_RS485_RTS);
    ASSERT_NE(rts, nullptr);
    rts->click();
    EXPECT_TRUE(waitUntil([] { return deviceOptions.rs485Rts == "1"; }));

    gLineCalls.clear();
    SystemCalls().ioctl = recordingIoctl;
    connectWindow();
    ResetSystemCalls();
    std::lock_guard<std::mutex> lock(gLineMutex);
    // Released when switched on, then asserted and released around each write.
    ASSERT_GE(gLineCalls.size(), 3u);
    ASSERT_EQ(gLineCalls.size() % 2, 1u);
    for (std::size_t i = 0; i < gLineCalls.size(); ++i)
        EXPECT_EQ(gLineCalls[i],
                  (std::pair<unsigned long, int>{i % 2 ? TIOCMBIS : TIOCMBIC, TIOCM_RTS}))
            << "call " << i;
}

// ---- The log to a file; Browse where the file is ------------------------------------------------

TEST_F(WindowTest, LogWindowSavesItsTextToAFile)
{
    openWindow({"--version", "9.9"});
    connectWindow();
    DisplayPanel(panelLogHandle);
    const std::string target = sim_.path("saved-log.txt");
    QString title;
    {
        ModalHand hand([&](QWidget *modal) {
            if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
                title = dialog->windowTitle();
                auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
                ASSERT_NE(name, nullptr);
                name->setText(QString::fromStdString(target));
                QMetaObject::invokeMethod(dialog, "accept");
            }
        });
        click(LOG_SAVE, panelLogHandle);
    }
    EXPECT_EQ(title, "Save Communication Log");
    const std::string saved = readFileBytes(target);
    EXPECT_EQ(saved, logText());
    EXPECT_NE(saved.find("Found korvex bootloader version 9.9"), std::string::npos) << saved;
}

TEST_F(WindowTest, BrowseOpensInTheFolderOfTheCurrentFile)
{
    openWindow({});
    const std::string hex = makeFlashFile("where.hex", 16);
    typeFlashPath(hex);
    QString opened;
    {
        ModalHand hand([&](QWidget *modal) {
            if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
                opened = dialog->directory().absolutePath();
                dialog->reject();
            }
        });
        click(30);  // Browse... beside the flash path
    }
    EXPECT_EQ(opened, QString::fromStdString(sim_.workDir()));
    EXPECT_EQ(folderOfPath(hex.c_str()), sim_.workDir());
    EXPECT_EQ(folderOfPath(""), "");
    EXPECT_EQ(folderOfPath("/no/such/folder/app.hex"), "");
}

}  // namespace

namespace {

// When a rewritten file counts as completely written: its last record, behind
// any white space, is the end record.
TEST(HexFileComplete, OnlyWhenTheLastRecordIsTheEndRecord)
{
    QTemporaryDir dir;
    const struct {
        const char *content;  // nullptr: no file
        bool complete;
    } cases[] = {
        {":0100000055AA\n:00000001FF\n", true},
        {":0100000055AA\r\n:00000001ff\r\n\r\n", true},
        {":00000001FF", true},
        {":0100000055AA\n", false},
        {":0100000055AA\n:00000001F", false},
        {":00000001FF\n:0100000055AA\n", false},
        {":0100000055AA\n:00000001FFx\n", false},
        {"", false},
        {nullptr, false},
    };
    int k = 0;
    for (const auto &c : cases) {
        const std::string path = dir.filePath(QString::number(++k) + ".hex").toStdString();
        if (c.content) {
            ASSERT_TRUE(writeFileBytes(path, c.content));
        }
        EXPECT_EQ(hexFileComplete(path.c_str()), c.complete) << (c.content ? c.content : "none");
    }
}

}  // namespace

namespace {

// A file of another format, as srec_cat writes it: the summary line names the
// format (Intel HEX alone goes unnamed), and the file counts as completely
// written when it reads whole.
TEST(FileSummary, OtherFormatsAreNamedAndCompleteWhenTheyReadWhole)
{
    QTemporaryDir dir;
    const std::string bin = dir.filePath("app.bin").toStdString();
    const std::string srec = dir.filePath("app.srec").toStdString();
    ASSERT_TRUE(writeFileBytes(bin, std::string(256, '\x5A')));
    ASSERT_EQ(std::system(("srec_cat '" + bin + "' -binary -offset 0x100 -o '" + srec +
                           "' -motorola --address-length=3")
                              .c_str()),
              0);
    const std::string line = hexFileSummaryLine(srec.c_str(), 115200);
    EXPECT_EQ(
        line.rfind("Motorola S-record: 0x00100-0x001FF; 256 data bytes, 33 record lines, ", 0), 0u)
        << line;
    EXPECT_TRUE(hexFileComplete(srec.c_str()));

    // Cut inside a record, as a build still writing leaves it.
    const std::string text = readFileBytes(srec);
    const std::string cut = dir.filePath("cut.srec").toStdString();
    ASSERT_TRUE(writeFileBytes(cut, text.substr(0, text.find('\n', text.size() / 2) + 5)));
    EXPECT_FALSE(hexFileComplete(cut.c_str()));
    EXPECT_EQ(hexFileSummaryLine(cut.c_str(), 115200).rfind("Not usable: line ", 0), 0u)
        << hexFileSummaryLine(cut.c_str(), 115200);
}

}  // namespace
