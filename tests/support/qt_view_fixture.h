// The Qt view's test fixture: one QApplication per test program, a view
// installed per test, a test panel with one control of each kind whose
// handlers record their events, and helpers that drive the event loop and
// the widgets as an operator would. For the Qt view's test programs only
// (each includes it once).
#pragma once

#include "handlers/handlers.h"
#include "panel_model.h"
#include "progressbar.h"
#include "qt_view.h"
#include "qt_widgets.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvex_test {

using namespace korvex;

// ---- Handlers that record what reaches them -------------------------------------

struct Event {
    int panel;
    int control;
    int event;
};

inline std::mutex eventsMutex;
inline std::vector<Event> events;
inline std::atomic<bool> hideOnClose{false};

inline int testCtrl(int panel, int control, int event, void *, int, int)
{
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back({panel, control, event});
    return 0;
}

inline int testPanelCB(int panel, int event, void *, int, int)
{
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back({panel, 0, event});
    }
    if (event == EVENT_CLOSE && hideOnClose)
        HidePanel(panel);
    return 0;
}

inline int countEvents(int panel, int control, int event)
{
    std::lock_guard<std::mutex> lock(eventsMutex);
    int n = 0;
    for (const Event &e : events)
        n += e.panel == panel && e.control == control && e.event == event;
    return n;
}

// Events the operator caused (the test panel's timer ticks on its own).
inline size_t eventTotal()
{
    std::lock_guard<std::mutex> lock(eventsMutex);
    size_t n = 0;
    for (const Event &e : events)
        n += e.event != EVENT_TIMER_TICK;
    return n;
}

// A panel with one control of each kind; handlers record their events.
inline const char *const kTestResource = R"({
  "panels": [
    {
      "id": 10, "title": "Test window", "callback": "testPanelCB",
      "controls": [
        {"number": 1, "kind": "list", "callback": "testCtrl", "label": "List",
         "entries": [{"label": "COM1", "value": 1}, {"label": "COM3", "value": 3},
                     {"label": "COM7", "value": 7}]},
        {"number": 2, "kind": "switch", "callback": "testCtrl", "label": "Switch"},
        {"number": 3, "kind": "radio", "callback": "testCtrl", "label": "Radio"},
        {"number": 4, "kind": "string", "callback": "testCtrl", "label": "Bytes",
         "maxLength": 8, "encoding": "latin1"},
        {"number": 5, "kind": "string", "callback": "testCtrl", "label": "Path",
         "maxLength": 40, "acceptsDrops": true},
        {"number": 6, "kind": "numeric", "callback": "testCtrl", "label": "Number",
         "min": 0, "max": 100, "value": 5},
        {"number": 7, "kind": "button", "callback": "testCtrl", "label": "Press"},
        {"number": 8, "kind": "led", "label": "Status", "offColor": 8421504},
        {"number": 9, "kind": "slide", "label": "Progress"},
        {"number": 10, "kind": "textbox", "label": "Log"},
        {"number": 11, "kind": "timer", "callback": "testCtrl", "interval": 0.02},
        {"number": 12, "kind": "tab", "pages": [
          {"title": "First", "controls": [
            {"number": 2, "kind": "button", "callback": "testCtrl", "label": "On a page"}]},
          {"title": "Second", "controls": []}]}
      ],
      "layout": {"type": "vbox", "items": [
        {"type": "form", "items": [1, 4, 5, 6]},
        {"type": "hbox", "items": [2, 3, 7, 8]}, 9, 10, 12]}
    },
    {"id": 11, "title": "No handler", "controls": [
       {"number": 1, "kind": "button", "label": "Nothing"}]}
  ]
})";

// ---- Helpers ------------------------------------------------------------------------

// Runs the event loop until `done` holds or `ms` have passed.
inline bool waitUntil(const std::function<bool()> &done, int ms = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A quit asked with no loop running leaves Qt's "quit now" set, and
        // every pop-up of the next test would end at once; a loop of its own
        // takes it.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QApplication::exec();
        QThread::msleep(1);
    }
    return true;
}

// Lets every pending refresh run (one refresh gap is 15 ms).
inline void settle()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

template <typename T>
T *widget(int panel, int control)
{
    return dynamic_cast<T *>(QtViewControlWidget(panel, control));
}

inline void sendKey(QWidget *w, int key, const QString &text = QString())
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &release);
}

// Types `text` one character at a time, as a keyboard would.
inline void typeText(QWidget *w, const QString &text)
{
    for (QChar c : text)
        sendKey(w, 0, QString(c));
}

inline void leftClick(QWidget *w)
{
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &release);
}

inline std::string modelText(int panel, int control)
{
    ControlState s;
    return GetControlState(panel, control, &s) ? s.text : std::string("<none>");
}

inline int modelInt(int panel, int control)
{
    ControlState s;
    return GetControlState(panel, control, &s) ? s.intValue : -999;
}

// One QApplication for all tests, gone before the program's exit handlers
// run (Qt's own globals are destroyed there).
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
    char name_[13] = "qt_view_test";
    char *argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// gtest owns the environment.
inline ::testing::Environment *const qtApplication =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

class QtViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterCtrlCallback("testCtrl", testCtrl);
        RegisterPanelCallback("testPanelCB", testPanelCB);
        registerGuiCallbacks();
    }

    void SetUp() override
    {
        ResetPanelModel();
        UseQtView();
        static char name[] = "qt_view_test";
        static char *argv[] = {name, nullptr};
        ASSERT_NE(InitCVIRTEEx(0, argv, nullptr), 0);
        {
            std::lock_guard<std::mutex> lock(eventsMutex);
            events.clear();
        }
        hideOnClose = false;
    }

    void TearDown() override
    {
        ResetPanelModel();
        InstallView(nullptr);  // the view and its windows go
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetResourceDirectory("");
    }

    // Loads the test panel from a resource file in a temporary directory and
    // shows it; returns its handle.
    int loadTestPanel(int id = 10)
    {
        if (!dir_) {
            dir_ = std::make_unique<QTemporaryDir>();
            QFile file(dir_->filePath("test.uir"));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(kTestResource);
        }
        SetResourceDirectory(dir_->path().toStdString());
        const int panel = LoadPanel(0, "test.uir", id);
        EXPECT_GT(panel, 0) << GetLastUiErrorText();
        DisplayPanel(panel);
        EXPECT_TRUE(waitUntil([panel] {
            QWidget *w = QtViewPanelWidget(panel);
            return w && w->isVisible();
        }));
        return panel;
    }

    std::unique_ptr<QTemporaryDir> dir_;
};

// Runs the event loop, calling `tick` every 10 ms; gives up after `ms`.
inline int runLoop(const std::function<void()> &tick, int ms = 5000)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, tick);
    poll.start(10);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QuitUserInterface(-1); });
    guard.start(ms);
    return RunUserInterface();
}

}  // namespace korvex_test
