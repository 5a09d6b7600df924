// The main window with real widgets (QT_QPA_PLATFORM=offscreen) against
// korvex-sim, for the window's test programs (each includes it once): one
// QApplication per program, the window loaded per test with the simulator's
// port chosen, and helpers that read what the window shows and act as an
// operator would.
#pragma once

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

namespace main_window {

using namespace korvex;
using korvex_test::cutOrOverlapping;
using korvex_test::SimProcess;

// How long a wait for a job's end may take before it counts as a hang: a
// guard, not a time the job must keep. On a busy machine a run takes several
// times its estimate.
constexpr int kRunEndMs = 300000;

inline bool waitUntil(const std::function<bool()> &done, int ms = 10000)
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
inline void pump(int ms)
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
    char name_[24] = "korvex_gui_test";
    char *argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment *const qtApplication =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

inline std::string logText()
{
    uint64_t epoch = 0;
    size_t end = 0;
    return GetTextBoxTail(panelLogHandle, LOG_TEXTBOX, &epoch, 0, &end);
}

inline std::string ledLabel()
{
    char text[64] = "";
    GetCtrlAttribute(tabMainPanelHandle, TABPAGE_STATUS_LED, ATTR_LABEL_TEXT, text, sizeof text);
    return text;
}

// The LED's label once a programming run has ended (a guard of kRunEndMs
// against a hang); "" when it did not end.
inline std::string ledLabelAtRunEnd()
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

inline int count(const std::string &text, const std::string &part)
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
inline QString shown(int control)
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
        static char name[] = "korvex_gui_test";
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

}  // namespace main_window
