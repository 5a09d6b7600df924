// The Qt view with real widgets (QT_QPA_PLATFORM=offscreen): it mirrors the
// panel model, also when a worker changes it, and turns operator input into
// events for the handlers.

#include "handlers/handlers.h"
#include "state/config.h"
#include "state/controls.h"
#include "panel_model.h"
#include "progressbar.h"
#include "qt_view.h"
#include "qt_widgets.h"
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

using namespace korvex;

namespace {

// ---- Handlers that record what reaches them -------------------------------------

struct Event {
    int panel;
    // Zero stands for the panel itself: testPanelCB stores 0 here, so countEvents(p, 0,
    // EVENT_CLOSE) counts the close events of a panel.
    int control;
    int event;
};

// Guards events. The handlers, both counting functions and SetUp take it before touching the
// vector, so a new access has to do the same.
std::mutex eventsMutex;
std::vector<Event> events;
// Tells testPanelCB whether to answer EVENT_CLOSE by hiding the panel. SetUp puts it back to
// false, so a test that sets it does not affect the next one.
std::atomic<bool> hideOnClose{false};

// Stands behind each control of the test resource that names "testCtrl" as its callback. It stores
// the event and nothing more, so what a test finds changed in the model is not this handler's
// doing.
int testCtrl(int panel, int control, int event, void *, int, int)
{
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back({panel, control, event});
    return 0;
}

int testPanelCB(int panel, int event, void *, int, int)
{
    {
        // The lock ends with this block, before HidePanel is called. The mutex is not recursive,
        // so an event raised from inside HidePanel and recorded here would deadlock if the lock
        // were still held.
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back({panel, 0, event});
    }
    if (event == EVENT_CLOSE && hideOnClose)
        HidePanel(panel);
    return 0;
}

int countEvents(int panel, int control, int event)
{
    std::lock_guard<std::mutex> lock(eventsMutex);
    int n = 0;
    // The comparison yields a bool, which adds 1 for a match on panel, control and event together
    // and 0 otherwise.
    for (const Event &e : events)
        n += e.panel == panel && e.control == control && e.event == event;
    return n;
}

// Events the operator caused (the test panel's timer ticks on its own).
size_t eventTotal()
{
    std::lock_guard<std::mutex> lock(eventsMutex);
    size_t n = 0;
    for (const Event &e : events)
        n += e.event != EVENT_TIMER_TICK;
    return n;
}

// A panel with one control of each kind; handlers record their events.
const char *const kTestResource = R"({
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
bool waitUntil(const std::function<bool()> &done, int ms = 5000)
{
    // The condition is tested before the clock, so one that already holds returns true without
    // running the event loop. After a false return the condition may still come true later;
    // callers that need it wrap the call in ASSERT_TRUE.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents() does not by itself carry out a deleteLater() made outside a running
        // event loop. Without this line a wait for a widget to be destroyed could run into its
        // timeout.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

// Lets every pending refresh run (one refresh gap is 15 ms).
void settle()
{
    // For checks that something does not happen, where there is no condition to wait for. 60 ms
    // covers four refresh gaps of 15 ms.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// Gives null both when the view has no widget for the control and when the widget is of another
// class, so a non-null check on the result also checks which kind of widget the view chose.
template <typename T>
T *widget(int panel, int control)
{
    return dynamic_cast<T *>(QtViewControlWidget(panel, control));
}

// sendEvent() hands the events straight to the widget and returns once they are handled. The
// widget needs no focus, the event loop need not run, and the effect can be checked on the next
// line.
void sendKey(QWidget *w, int key, const QString &text = QString())
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &release);
}

// Types `text` one character at a time, as a keyboard would.
void typeText(QWidget *w, const QString &text)
{
    // The key code is 0 because the edit fields insert the text of the event, not its key. Each
    // step sends one UTF-16 unit, which is a whole character for the texts used here.
    for (QChar c : text)
        sendKey(w, 0, QString(c));
}

// Goes through the widget's mouse handling, unlike click() on a button, so it also serves for the
// combo box, where the press itself is what the view reports.
void leftClick(QWidget *w)
{
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    // The button is named as the one that changed, but the set of held buttons is empty, because
    // after the release none is down any more.
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &release);
}

std::string modelText(int panel, int control)
{
    ControlState s;
    return GetControlState(panel, control, &s) ? s.text : std::string("<none>");
}

// -999 marks a missing control; none of the tests expects it as a value. For a list the number is
// the value of the chosen entry, not its index.
int modelInt(int panel, int control)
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
        // Respects a platform chosen from outside, for instance to watch the windows on a real
        // display. It has to come before the QApplication is constructed, which reads the variable
        // at that point.
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override
    {
        // The view goes first because its widgets must not outlive the QApplication.
        InstallView(nullptr);
        app_.reset();
    }

private:
    // QApplication keeps a reference to argc and the pointer to argv, so both have to live as long
    // as it does. As members declared before app_ they are destroyed after it.
    int argc_ = 1;
    // Twelve characters and the terminating zero make 13.
    char name_[13] = "qt_view_test";
    char *argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// gtest owns the environment.
::testing::Environment *const qtApplication =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

class QtViewTest : public ::testing::Test {
protected:
    // Runs once for the suite, so the registered names have to survive the ResetPanelModel() in
    // each test. registerGuiCallbacks() adds the program's own handlers for the tests that load
    // the real resource file.
    static void SetUpTestSuite()
    {
        RegisterCtrlCallback("testCtrl", testCtrl);
        RegisterPanelCallback("testPanelCB", testPanelCB);
        registerGuiCallbacks();
    }

    void SetUp() override
    {
        // The model is emptied before the view is installed, so the new view starts without panels
        // of an earlier test.
        ResetPanelModel();
        UseQtView();
        // Static, so that the strings stay valid after SetUp returns, whatever the call keeps of
        // them.
        static char name[] = "qt_view_test";
        static char *argv[] = {name, nullptr};
        ASSERT_NE(InitCVIRTEEx(0, argv, nullptr), 0);
        {
            // Cleared last, after the reset and the installation of the view, so that a test
            // counts from zero.
            std::lock_guard<std::mutex> lock(eventsMutex);
            events.clear();
        }
        hideOnClose = false;
    }

    void TearDown() override
    {
        // Model first, then the view with its windows, then the deletions still in the queue. With
        // the last step, widgets given to deleteLater() are gone before the next test builds its
        // own.
        ResetPanelModel();
        InstallView(nullptr);  // the view and its windows go
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetResourceDirectory("");
    }

    // Loads the test panel from a resource file in a temporary directory and
    // shows it; returns its handle.
    int loadTestPanel(int id = 10)
    {
        // Written once per test, so a second call, as for panel 11, loads from the same file. The
        // QFile is local to this block: leaving it closes the file and flushes the text before
        // LoadPanel reads it.
        if (!dir_) {
            dir_ = std::make_unique<QTemporaryDir>();
            QFile file(dir_->filePath("test.uir"));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(kTestResource);
        }
        SetResourceDirectory(dir_->path().toStdString());
        const int panel = LoadPanel(0, "test.uir", id);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns int.
        EXPECT_GT(panel, 0) << GetLastUiErrorText();
        DisplayPanel(panel);
        // The window appears through the event loop, not within DisplayPanel. Waiting here lets a
        // test fetch its widgets as soon as it has the handle.
        EXPECT_TRUE(waitUntil([panel] {
            QWidget *w = QtViewPanelWidget(panel);
            return w && w->isVisible();
        }));
        return panel;
    }

    // Removes the directory and its content when the fixture is destroyed after the test. It is
    // null until loadTestPanel() has run, so tests that build paths from it call that first.
    std::unique_ptr<QTemporaryDir> dir_;
};

// ---- Model -> widgets ------------------------------------------------------------------

TEST_F(QtViewTest, WidgetsShowTheModelAndFollowItsChanges)
{
    const int p = loadTestPanel();
    auto *combo = widget<QComboBox>(p, 1);
    auto *led = widget<LedWidget>(p, 8);
    auto *line = widget<QLineEdit>(p, 5);
    auto *spin = widget<QSpinBox>(p, 6);
    auto *button = widget<QPushButton>(p, 7);
    ASSERT_TRUE(combo && led && line && spin && button);
    EXPECT_EQ(QtViewPanelWidget(p)->windowTitle(), "Test window");
    EXPECT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->currentText(), "COM1");
    EXPECT_EQ(spin->value(), 5);
    EXPECT_EQ(led->text(), "Status");
    EXPECT_FALSE(led->isOn());
    // The resource gives offColor as 8421504, which is 0x808080: 128 in each of red, green and
    // blue.
    EXPECT_EQ(led->currentColor(), QColor(0x80, 0x80, 0x80));

    // Index -1 appends. The list had entries 0 to 2, so COM33 becomes index 3, which the tooltip
    // and the selection below refer to; the insertion has to come first.
    InsertListItem(p, 1, -1, "COM33", 33);
    SetListItemTooltip(p, 1, 3, "/dev/ttyUSB0 FT232R 0403:6001");
    SetCtrlIndex(p, 1, 3);
    SetCtrlAttribute(p, 8, ATTR_ON_COLOR, VAL_YELLOW);
    SetCtrlAttribute(p, 8, ATTR_LABEL_TEXT, "Reading...");
    SetCtrlVal(p, 8, 1);
    SetCtrlAttribute(p, 7, ATTR_LABEL_TEXT, "Disconnect Bootloader");
    SetCtrlAttribute(p, 7, ATTR_DIMMED, 1);
    SetCtrlAttribute(p, 3, ATTR_VISIBLE, 0);
    SetCtrlVal(p, 5, "/tmp/app.hex");
    SetCtrlVal(p, 6, 77);
    // The spin box carries the last change made, so its new value shows that the earlier ones have
    // been drawn too. The checks below rely on this and do not wait; a further change belongs
    // above the one to 77.
    ASSERT_TRUE(waitUntil([&] { return spin->value() == 77; }));

    EXPECT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->currentText(), "COM33");
    EXPECT_EQ(combo->itemData(3, Qt::ToolTipRole).toString(), "/dev/ttyUSB0 FT232R 0403:6001");
    EXPECT_EQ(combo->itemData(3).toInt(), 33);
    EXPECT_TRUE(led->isOn());
    EXPECT_EQ(led->text(), "Reading...");
    EXPECT_EQ(led->currentColor(), QColor(255, 255, 0));
    EXPECT_EQ(button->text(), "Disconnect Bootloader");
    EXPECT_FALSE(button->isEnabled());
    // isHidden() tells that this widget itself was hidden; isVisible() would also be false if
    // merely its window were not shown.
    EXPECT_TRUE(widget<QRadioButton>(p, 3)->isHidden());
    EXPECT_EQ(line->text(), "/tmp/app.hex");

    // An equal text is left alone, so the operator's cursor stays where it is.
    line->setCursorPosition(4);
    // Setting an equal text leaves nothing visible to wait for, so the refresh counter has to
    // prove that the view went over the model again. A plain setText() would have moved the cursor
    // from 4 to the end.
    const unsigned long before = QtViewRefreshCount();
    SetCtrlVal(p, 5, "/tmp/app.hex");
    ASSERT_TRUE(waitUntil([&] { return QtViewRefreshCount() > before; }));
    EXPECT_EQ(line->cursorPosition(), 4);

    // The LED goes off and keeps the on-colour for the next time.
    SetCtrlVal(p, 8, 0);
    ASSERT_TRUE(waitUntil([&] { return !led->isOn(); }));
    EXPECT_EQ(led->currentColor(), QColor(0x80, 0x80, 0x80));
    SetCtrlVal(p, 8, 1);
    ASSERT_TRUE(waitUntil([&] { return led->isOn(); }));
    // The colour is not set again after the switch-off, so yellow here must come from what was
    // stored earlier.
    EXPECT_EQ(led->currentColor(), QColor(255, 255, 0));
}

TEST_F(QtViewTest, BurstOfWorkerUpdatesIsCoalescedAndEndsOnTheLastValue)
{
    const int p = loadTestPanel();
    // After the conversion the slide's stack shows the progress bar as its current page. The test
    // waits for that before the worker starts, so the counted refreshes do not include the
    // changeover.
    ProgressBar_ConvertFromSlide(p, 9);
    auto *stack = widget<QStackedWidget>(p, 9);
    ASSERT_NE(stack, nullptr);
    auto *bar = stack->findChild<QProgressBar *>();
    auto *led = widget<LedWidget>(p, 8);
    ASSERT_TRUE(waitUntil([&] { return stack->currentWidget() == bar; }));

    // As many updates as a full flash image of 0xB8000 bytes in 16-byte lines.
    constexpr int kUpdates = 47104;
    // Taken before the worker starts, so the difference at the end covers the whole burst. The
    // update count is 0xB8000 / 16 = 753664 / 16 = 47104.
    const unsigned long before = QtViewRefreshCount();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 1; i <= kUpdates; ++i) {
            // Runs up to half of the bar: the last step gives 100.0 * 47104 / 47104 * 0.5 = 50,
            // the value expected at the end. A refresh that dropped the last update would leave
            // the bar short of it.
            ProgressBar_SetPercentage(p, 9, 100.0 * i / kUpdates * 0.5, "");
            // 47104 / 500 gives 94 pauses of at least 1 ms each, so the burst spans several
            // refresh gaps of 15 ms instead of falling into a single one.
            if (i % 500 == 0)  // spread over some refreshes, as a serial line would
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The changes to the LED and the log come after the last percentage, as at the end of a
        // real run. They show that different controls changed in one burst all reach the screen.
        SetCtrlAttribute(p, 8, ATTR_ON_COLOR, VAL_GREEN);
        SetCtrlAttribute(p, 8, ATTR_LABEL_TEXT, "Done!");
        SetCtrlVal(p, 8, 1);
        SetCtrlVal(p, 10, "+\r\nUpload successful!\r\n");
        done = true;
    });
    // The UI thread keeps running its loop meanwhile, as in the program.
    waitUntil([&] { return done.load(); }, 60000);
    worker.join();
    // The flag says that the worker has made its calls, not that the widgets show them; that takes
    // one more refresh, which this wait allows for.
    ASSERT_TRUE(waitUntil([&] { return led->text() == "Done!"; }));

    EXPECT_EQ(bar->value(), 50);
    EXPECT_TRUE(led->isOn());
    EXPECT_EQ(led->currentColor(), QColor(0, 255, 0));
    EXPECT_EQ(widget<QPlainTextEdit>(p, 10)->toPlainText(), "+\nUpload successful!\n");
    const unsigned long refreshes = QtViewRefreshCount() - before;
    EXPECT_GE(refreshes, 1u);
    // The limit is 47104 / 100 = 471. One refresh per update would exceed it a hundredfold, while
    // a refresh per 15 ms gap stays far below it unless the run takes about seven seconds.
    EXPECT_LT(refreshes, static_cast<unsigned long>(kUpdates / 100)) << refreshes << " refreshes";
}

TEST_F(QtViewTest, TextBoxAppendsOnlyNewTextAndRedrawsAfterAReset)
{
    const int p = loadTestPanel();
    auto *box = widget<QPlainTextEdit>(p, 10);
    ASSERT_NE(box, nullptr);

    InsertTextBoxLine(p, 10, -1, "Trying to open port COM3 with 19200 baud...");
    SetCtrlVal(p, 10, "Connected!\r\n");
    SetCtrlVal(p, 10, "half a line\r");  // the "\n" comes with the next text
    // The wait makes the "\r" and the following "\n" reach the box in different refreshes. The
    // view has to remember the open "\r", or the pair would show as two line breaks instead of
    // one.
    ASSERT_TRUE(waitUntil([&] { return box->toPlainText().contains("half a line"); }));
    SetCtrlVal(p, 10, "\nlone\rcarriage return\r\n");
    ASSERT_TRUE(waitUntil([&] { return box->toPlainText().contains("carriage"); }));
    // Each kind of line end comes out as one "\n": the one InsertTextBoxLine adds, "\r\n" in one
    // piece, "\r\n" split over two calls, and the lone "\r" after "lone".
    EXPECT_EQ(box->toPlainText(),
              "Trying to open port COM3 with 19200 baud...\nConnected!\nhalf a line\nlone\n"
              "carriage return\n");

    // Bytes that are not UTF-8 show one character per byte.
    SetCtrlVal(p, 10, "reply \xfe\xff\r\n");
    // 0xFE and 0xFF do not occur in valid UTF-8. Read as Latin-1 they give two characters, so no
    // byte of a device's reply is lost or merged in the log.
    ASSERT_TRUE(waitUntil([&] { return box->toPlainText().endsWith(QString::fromLatin1("reply \xfe\xff\n")); }));

    // Enough lines to scroll: the box follows the end.
    std::thread worker([p] {
        for (int i = 0; i < 200; ++i)
            SetCtrlVal(p, 10, "line of the log\r\n");
    });
    // The join comes before the event loop runs again, so SetCtrlVal must return without waiting
    // for the UI thread; otherwise this would hang.
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return box->toPlainText().count("line of the log") == 200; }));
    QScrollBar *scroll = box->verticalScrollBar();
    // Makes the next check mean something: if the text fitted the box, value and maximum would
    // both be 0 and equal without any scrolling.
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());

    ResetTextBox(p, 10, "");
    // Waiting for the empty box puts the clear and the next text into separate refreshes. The text
    // then has to be appended to an empty box, with nothing of the old log coming back.
    ASSERT_TRUE(waitUntil([&] { return box->toPlainText().isEmpty(); }));
    SetCtrlVal(p, 10, "after the clear\r\n");
    ASSERT_TRUE(waitUntil([&] { return box->toPlainText() == "after the clear\n"; }));
}

// ---- Operator -> model -> handlers ---------------------------------------------------

TEST_F(QtViewTest, OperatorInputReachesTheHandlers)
{
    const int p = loadTestPanel();
    auto *combo = widget<QComboBox>(p, 1);
    auto *check = widget<QCheckBox>(p, 2);
    auto *radio = widget<QRadioButton>(p, 3);
    auto *spin = widget<QSpinBox>(p, 6);
    auto *button = widget<QPushButton>(p, 7);
    ASSERT_TRUE(combo && check && radio && spin && button);

    // List: a choice stores the index and delivers EVENT_VAL_CHANGED; a
    // press on the list delivers EVENT_LEFT_CLICK even without a change.
    sendKey(combo, Qt::Key_Down);
    // One step down from COM1, index 0 and value 1, is COM3, index 1 and value 3. The 3 shows that
    // the model gives the value of the entry.
    EXPECT_EQ(modelInt(p, 1), 3);
    EXPECT_EQ(countEvents(p, 1, EVENT_VAL_CHANGED), 1);
    leftClick(combo);
    // The press has opened the list of entries. It is closed again so that the popup does not stay
    // open over the rest of the test.
    combo->hidePopup();
    EXPECT_EQ(countEvents(p, 1, EVENT_LEFT_CLICK), 1);
    EXPECT_EQ(countEvents(p, 1, EVENT_VAL_CHANGED), 1);

    // Switch: each click stores the new state and commits.
    check->click();
    EXPECT_EQ(modelInt(p, 2), 1);
    check->click();
    EXPECT_EQ(modelInt(p, 2), 0);
    EXPECT_EQ(countEvents(p, 2, EVENT_COMMIT), 2);

    // Radio: a click selects it, also when it is already selected.
    radio->click();
    // The second click does not change the checked state, so QRadioButton emits clicked() but not
    // toggled(). Two commits are expected, which a view listening to toggled() would not deliver.
    radio->click();
    EXPECT_EQ(modelInt(p, 3), 1);
    EXPECT_EQ(countEvents(p, 3, EVENT_COMMIT), 2);
    ASSERT_TRUE(waitUntil([&] { return radio->isChecked(); }));

    // Numeric field: the typed number, committed with Enter.
    spin->selectAll();
    typeText(spin, "42");
    EXPECT_EQ(countEvents(p, 6, EVENT_COMMIT), 0);  // nothing while typing
    sendKey(spin, Qt::Key_Return);
    EXPECT_EQ(modelInt(p, 6), 42);
    EXPECT_EQ(countEvents(p, 6, EVENT_COMMIT), 1);

    button->click();
    EXPECT_EQ(countEvents(p, 7, EVENT_COMMIT), 1);

    // A button on a tab page reaches its handler with the page's panel.
    int page = 0;
    // A tab page is a panel with its own handle. Number 2 exists twice here, as the switch on the
    // window and as the button on the page, and the handle is what keeps the two apart.
    ASSERT_EQ(GetPanelHandleFromTabPage(p, 12, 0, &page), 0);
    auto *pageButton = widget<QPushButton>(page, 2);
    ASSERT_NE(pageButton, nullptr);
    pageButton->click();
    EXPECT_EQ(countEvents(page, 2, EVENT_COMMIT), 1);
    EXPECT_EQ(widget<QTabWidget>(p, 12)->tabText(1), "Second");

    // The timer ticks on its own.
    ASSERT_TRUE(waitUntil([&] { return countEvents(p, 11, EVENT_TIMER_TICK) >= 2; }));
}

TEST_F(QtViewTest, StringFieldsCommitOnceAndKeepTheirByteCapacity)
{
    const int p = loadTestPanel();
    auto *bytes = widget<QLineEdit>(p, 4);  // 8 bytes, one byte per character
    auto *path = widget<QLineEdit>(p, 5);   // 40 bytes of UTF-8
    ASSERT_TRUE(bytes && path);

    struct Case {
        QLineEdit *field;
        int control;
        QString typed;
        // The expected bytes in the field's own encoding: an e with an acute accent is the single
        // byte 0xE9 in control 4, which is Latin-1, and the two bytes 0xC3 0xA9 in control 5,
        // which is UTF-8.
        std::string stored;
    };
    // The last case shows that the limit counts bytes: twenty accented letters already fill 40
    // bytes, so the "a" is refused as the 41st although it is just the 21st character. The
    // literals with "\x9f" are split before the "e" because a hex escape would otherwise take that
    // letter as a further digit.
    const std::vector<Case> cases = {
        {bytes, 4, "boot", "boot"},
        {bytes, 4, "0123456789", "01234567"},                    // cut at 8 bytes
        {bytes, 4, QString::fromUtf8("\xc3\xa9\xe2\x82\xac!"), "\xe9!"},  // no byte for the euro sign
        {path, 5, QString::fromUtf8("/tmp/gr\xc3\xbc\xc3\x9f" "e.hex"), "/tmp/gr\xc3\xbc\xc3\x9f" "e.hex"},
        {path, 5, QString(45, 'a'), std::string(40, 'a')},
        {path, 5, QString(20, QChar(0xe9)) + "a", QString(20, QChar(0xe9)).toUtf8().toStdString()},
    };
    for (const Case &c : cases) {
        c.field->clear();
        typeText(c.field, c.typed);
        // Counted after the typing, so the difference below belongs to the Return key alone.
        // QLineEdit answers Return with both returnPressed() and editingFinished(), yet one commit
        // is expected.
        const int commits = countEvents(p, c.control, EVENT_COMMIT);
        sendKey(c.field, Qt::Key_Return);
        EXPECT_EQ(modelText(p, c.control), c.stored) << c.typed.toStdString();
        EXPECT_EQ(countEvents(p, c.control, EVENT_COMMIT), commits + 1) << c.typed.toStdString();
    }

    // Leaving a field commits only what the operator changed.
    const int commits = countEvents(p, 5, EVENT_COMMIT);
    // Stands for the loss of focus, which makes QLineEdit emit this signal. The text was committed
    // with Return just before, so there is nothing new to report.
    emit path->editingFinished();
    EXPECT_EQ(countEvents(p, 5, EVENT_COMMIT), commits);
    // The field is full at 40 bytes after the last case. Without the selection the "x" would not
    // fit, nothing would change and no commit would follow.
    path->selectAll();
    typeText(path, "x");
    emit path->editingFinished();
    EXPECT_EQ(countEvents(p, 5, EVENT_COMMIT), commits + 1);
}

TEST_F(QtViewTest, DimmedControlIgnoresTheOperator)
{
    const int p = loadTestPanel();
    auto *button = widget<QPushButton>(p, 7);
    auto *combo = widget<QComboBox>(p, 1);
    auto *check = widget<QCheckBox>(p, 2);
    auto *line = widget<QLineEdit>(p, 4);
    ASSERT_TRUE(button && combo && check && line);
    SetCtrlVal(p, 4, "kept");
    // Lets the view catch up before the worker starts, so that the widgets below are behind the
    // model in their dimmed state only.
    ASSERT_TRUE(waitUntil([&] { return line->text() == "kept"; }));

    // A worker dims them; before the view has caught up, the widgets still
    // look usable, but the model refuses what the operator does.
    std::thread worker([p] {
        for (int control : {1, 2, 4, 7})
            SetCtrlAttribute(p, control, ATTR_DIMMED, 1);
    });
    // The join does not run the event loop, so no refresh can come in between. The next line
    // asserts that the button still looks enabled, without which the clicks would not test the
    // model's refusal.
    worker.join();
    ASSERT_TRUE(button->isEnabled());
    button->click();
    check->click();
    sendKey(combo, Qt::Key_Down);
    line->selectAll();
    typeText(line, "new");
    sendKey(line, Qt::Key_Return);
    // eventTotal() leaves out timer ticks, as the panel's timer runs during the test and would
    // make the count unpredictable.
    EXPECT_EQ(eventTotal(), 0u);
    EXPECT_EQ(modelInt(p, 2), 0);
    // The value of COM1, not index 1: the key press moved the combo box on screen but not the
    // selection in the model.
    EXPECT_EQ(modelInt(p, 1), 1);
    EXPECT_EQ(modelText(p, 4), "kept");

    // Then the widgets are disabled and show the model's values again.
    ASSERT_TRUE(waitUntil([&] { return !button->isEnabled() && line->text() == "kept"; }));
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_FALSE(check->isChecked());
    EXPECT_EQ(combo->currentText(), "COM1");
    leftClick(button);
    leftClick(combo);
    leftClick(check);
    EXPECT_EQ(eventTotal(), 0u);

    SetCtrlAttribute(p, 7, ATTR_DIMMED, 0);
    ASSERT_TRUE(waitUntil([&] { return button->isEnabled(); }));
    // Real mouse events show that the button works again for the operator, and the count of 1 that
    // none of the earlier clicks was kept and delivered late.
    leftClick(button);
    EXPECT_EQ(countEvents(p, 7, EVENT_COMMIT), 1);
}

TEST_F(QtViewTest, DroppedFileFillsThePathFieldAndCommitsIt)
{
    const int p = loadTestPanel();
    auto *path = widget<QLineEdit>(p, 5);
    auto *other = widget<QLineEdit>(p, 4);
    ASSERT_TRUE(path && other);
    // The file is not created; the field is given a path and does not need the content. The name
    // adds 11 bytes with its slash, as the umlaut takes two in UTF-8, and the whole path has to
    // fit the 40 bytes of the field.
    const QString file = QDir(dir_->path()).filePath(QString::fromUtf8("fl\xc3\xa4sh.hex"));

    auto drop = [](QWidget *target, const QList<QUrl> &urls) {
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        // Sent even when the enter event was refused, so the checks after a refusal also cover a
        // drop that arrives regardless. The result tells only whether the enter event was
        // accepted.
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        return enter.isAccepted();
    };

    // Not a local file: refused.
    EXPECT_FALSE(drop(path, {QUrl("https://example.com/app.hex")}));
    EXPECT_EQ(countEvents(p, 5, EVENT_COMMIT), 0);

    // Of two dropped files the first one counts, and there is a single commit.
    EXPECT_TRUE(drop(path, {QUrl::fromLocalFile(file), QUrl::fromLocalFile("/tmp/second.hex")}));
    EXPECT_EQ(path->text(), file);
    EXPECT_EQ(modelText(p, 5), file.toUtf8().toStdString());
    EXPECT_EQ(countEvents(p, 5, EVENT_COMMIT), 1);

    // A path longer than the field's capacity is not cut short: refused,
    // with a word why.
    QString told;
    QTimer answer;
    // Plays the operator. A modal box runs its own event loop in which this timer still fires, so
    // the box is read and closed even if the code that opened it is waiting for the answer.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            told = box->text();
            box->accept();
        }
    });
    answer.start(10);
    // The path has 5 + 60 + 4 = 69 bytes. The enter event is still accepted, since the file is a
    // local one; the refusal comes with the drop itself.
    EXPECT_TRUE(drop(path, {QUrl::fromLocalFile("/tmp/" + QString(60, 'x') + ".hex")}));
    EXPECT_EQ(modelText(p, 5), file.toUtf8().toStdString());
    EXPECT_EQ(countEvents(p, 5, EVENT_COMMIT), 1);
    ASSERT_TRUE(waitUntil([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told, "The path of the dropped file is longer than 40 bytes, the most this field "
                    "holds. The field stays as it was.");
    answer.stop();

    // A field that takes no files commits nothing on a drop.
    drop(other, {QUrl::fromLocalFile(file)});
    EXPECT_EQ(countEvents(p, 4, EVENT_COMMIT), 0);
}

// ---- Windows ----------------------------------------------------------------------------

TEST_F(QtViewTest, CloseBoxDeliversEventCloseAndTheHandlerDecides)
{
    const int p = loadTestPanel();
    QWidget *window = QtViewPanelWidget(p);
    ASSERT_NE(window, nullptr);

    // The handler ignores it: the window stays.
    window->close();
    EXPECT_EQ(countEvents(p, 0, EVENT_CLOSE), 1);
    // Gives a late refresh time to hide the window before the check that it is still there.
    settle();
    EXPECT_TRUE(window->isVisible());

    // The handler hides the panel: the window goes, and comes back as it was.
    hideOnClose = true;
    window->close();
    EXPECT_EQ(countEvents(p, 0, EVENT_CLOSE), 2);
    ASSERT_TRUE(waitUntil([&] { return !window->isVisible(); }));
    PanelState state;
    ASSERT_TRUE(GetPanelState(p, &state));
    EXPECT_FALSE(state.visible);
    DisplayPanel(p);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    // The same widget as before: hiding and showing a panel must not rebuild its window, or
    // pointers to its controls would dangle.
    EXPECT_EQ(QtViewPanelWidget(p), window);

    // A panel without a handler simply hides.
    const int plain = loadTestPanel(11);
    QWidget *plainWindow = QtViewPanelWidget(plain);
    plainWindow->close();
    ASSERT_TRUE(waitUntil([&] { return !plainWindow->isVisible(); }));
    ASSERT_TRUE(GetPanelState(plain, &state));
    EXPECT_FALSE(state.visible);
}

TEST_F(QtViewTest, DiscardedPanelTakesItsWindowAndPagesAlong)
{
    const int p = loadTestPanel();
    int page = 0;
    ASSERT_EQ(GetPanelHandleFromTabPage(p, 12, 0, &page), 0);
    // A QPointer becomes null when its object is destroyed, so the test can see the deletion
    // without touching a dead window.
    QPointer<QWidget> window = QtViewPanelWidget(p);
    ASSERT_NE(QtViewControlWidget(page, 2), nullptr);

    // A worker keeps changing a control while the panel goes.
    std::atomic<bool> stop{false};
    // The worker goes on using the handle after the panel is gone, as a running job might when its
    // window closes. Calls with the stale handle have to return without harm.
    std::thread worker([&] {
        while (!stop)
            ProgressBar_SetPercentage(p, 9, 10.0, "");
    });
    DiscardPanel(p);
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    stop = true;
    worker.join();
    // Runs refreshes the worker may have asked for just before it stopped; they must not bring
    // back widgets for the discarded panel.
    settle();
    EXPECT_EQ(QtViewPanelWidget(p), nullptr);
    EXPECT_EQ(QtViewControlWidget(p, 7), nullptr);
    EXPECT_EQ(QtViewControlWidget(page, 2), nullptr);
}

// ---- Event loop and pop-ups -----------------------------------------------------------

// Runs the event loop, calling `tick` every 10 ms; gives up after `ms`.
int runLoop(const std::function<void()> &tick, int ms = 5000)
{
    // Both timers are local and end with this function, so neither the tick nor the guard reaches
    // into a later loop. They also fire while a modal box is open, which is how the tests answer
    // one.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, tick);
    poll.start(10);
    QTimer guard;
    guard.setSingleShot(true);
    // -1 differs from the results the tests quit with, so a loop that had to be stopped shows up
    // where the result is compared.
    QObject::connect(&guard, &QTimer::timeout, [] { QuitUserInterface(-1); });
    guard.start(ms);
    return RunUserInterface();
}

TEST_F(QtViewTest, QuitFromAWorkerEndsTheLoopWithItsResult)
{
    loadTestPanel();
    std::thread worker([] {
        // Gives the loop time to start, so that the quit meets a running loop; the quit that comes
        // before it is tested next.
        QThread::msleep(50);
        QuitUserInterface(7);
    });
    EXPECT_EQ(runLoop([] {}), 7);
    worker.join();
}

// A quit that comes while a box shown at start-up (before the loop runs) is
// open closes the box, and the loop then ends as soon as it starts; it does
// not end a later loop.
TEST_F(QtViewTest, AQuitWhileAStartUpBoxIsOpenEndsTheLoopAtOnce)
{
    loadTestPanel();
    bool asked = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!asked && qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            asked = true;
            // The join holds up the UI thread inside a timer callback. QuitUserInterface must
            // therefore not wait for the UI thread, or both would block here.
            std::thread([] { QuitUserInterface(5); }).join();  // as the signal thread does
        }
    });
    poll.start(10);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        // Closes the box as well as quitting, so the test ends with a failure and not a hang if
        // the quit does not close the box.
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->accept();
        QuitUserInterface(-1);
    });
    guard.start(3000);
    // Called on the UI thread, so it returns once the box is closed. Nothing accepts the box
    // before the guard does after 3 s; the quit has to close it.
    MessagePopup("korvex GUI Message", "shown at start-up");
    EXPECT_TRUE(asked);
    // The loop starts after the quit and must still return its 5.
    EXPECT_EQ(RunUserInterface(), 5);
    // Stopped before the next loop, which the guard could otherwise end with -1.
    guard.stop();
    poll.stop();

    // 7 and not 5: the first quit was used up by the loop before.
    EXPECT_EQ(runLoop([] { QuitUserInterface(7); }), 7);
}

TEST_F(QtViewTest, MessagePopupFromAWorkerWaitsForTheOperator)
{
    loadTestPanel();
    std::atomic<bool> returned{false};
    // The call blocks the worker until the box is answered, so the flag turns true after the
    // operator's answer and not before.
    std::thread worker([&] {
        MessagePopup("korvex GUI Message", "Port COM7 cannot be opened.");
        returned = true;
    });
    QString title, text;
    bool quitting = false;
    const int result = runLoop([&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            box->accept();
        }
        // The loop ends once the worker has come back, which proves that accepting the box
        // released it. The second flag keeps later ticks from quitting again.
        if (returned && !quitting) {
            quitting = true;
            QuitUserInterface(0);
        }
    });
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(returned);
    EXPECT_EQ(title, "korvex GUI Message");
    EXPECT_EQ(text, "Port COM7 cannot be opened.");
}

TEST_F(QtViewTest, MessagePopupFromAWorkerReturnsWhenTheLoopEnds)
{
    loadTestPanel();
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        MessagePopup("korvex GUI Message", "nobody answers this one");
        returned = true;
    });
    bool quitting = false;
    // The box stays open; the loop ends underneath it.
    runLoop([&] {
        // An active box shows that the worker is inside MessagePopup, so the quit is sure to come
        // while it waits for an answer.
        if (qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) && !quitting) {
            quitting = true;
            QuitUserInterface(0);
        }
    });
    EXPECT_TRUE(quitting);
    QElapsedTimer timer;
    timer.start();
    // Sleeps without processing events on purpose: the loop has ended, so the worker must be
    // released without the UI thread's help. After 5 s the check below reports the failure.
    while (!returned && timer.elapsed() < 5000)
        QThread::msleep(5);
    EXPECT_TRUE(returned);
    worker.join();

    // Once the loop has ended, a worker's message returns at once.
    std::atomic<bool> late{false};
    std::thread lateWorker([&] {
        MessagePopup("korvex GUI Message", "after the end");
        late = true;
    });
    // No event loop runs here, so a message that waited for an answer would keep this join from
    // returning.
    lateWorker.join();
    EXPECT_TRUE(late);
}

// A message at exit, after the event loop, still reaches the operator; a quit
// (a signal, a second Exit) closes it as it would end the loop.
TEST_F(QtViewTest, MessagePopupAfterTheLoopIsShownAndAQuitClosesIt)
{
    loadTestPanel();
    EXPECT_EQ(runLoop([] { QuitUserInterface(0); }), 0);

    QString title, text;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            // The empty title marks the first tick that sees the box. It quits without accepting
            // the box, so that the quit is what has to close it.
            if (title.isEmpty()) {
                title = box->windowTitle();
                text = box->text();
                QuitUserInterface(0);
            }
        }
    });
    poll.start(10);
    QTimer guard;  // a box that never closes must not hang the test
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QWidget *box = QApplication::activeModalWidget())
            box->close();
    });
    guard.start(5000);
    MessagePopup("korvex GUI Message", "The settings could not be saved.");
    EXPECT_EQ(title, "korvex GUI Message");
    EXPECT_EQ(text, "The settings could not be saved.");
    // A single-shot timer is no longer active once it has fired, so an active guard means that the
    // box went before the 5 s were over.
    EXPECT_TRUE(guard.isActive()) << "only the guard closed the box";
    poll.stop();
    // The quit is still pending for later loops; a run of the main loop clears it.
    runLoop([] { QuitUserInterface(0); });
}

TEST_F(QtViewTest, FileSelectPopupOffersTheTypesAndKeepsTheBufferOnCancel)
{
    loadTestPanel();
    const QString file = QDir(dir_->path()).filePath("app.hex");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(":00000001FF\n");
    }
    QStringList filters;
    bool accept = true;
    QTimer poll;
    // Serves the three calls below in turn; the accept flag decides whether the operator picks the
    // file or cancels.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        filters = dialog->nameFilters();
        if (accept) {
            // Typed into the name field, as selectFile() leaves a focused field alone.
            auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(file);
            // accept() is a protected slot of QFileDialog, so it is invoked by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        } else {
            dialog->reject();
        }
    });
    poll.start(10);

    char path[1024] = "previous.hex";
    int result = FileSelectPopup("", "*.hex", "*.hex;*.a43", "Select Flash Hexfile", VAL_SAVE_BUTTON,
                                 0, 0, 1, 1, path, sizeof path);
    EXPECT_EQ(result, VAL_EXISTING_FILE_SELECTED);
    // The buffer holds the path in the local 8-bit encoding, so it is converted back before the
    // comparison.
    EXPECT_EQ(QString::fromLocal8Bit(path), file);
    EXPECT_EQ(filters, QStringList({"HEX files (*.hex *.a43)", "All files (*)"}));

    // A path that the buffer cannot hold is not cut short: refused, the buffer kept.
    char small[8] = "old.hex";
    // "old.hex" fills the 8 bytes exactly with its terminating zero, and the chosen path is longer
    // because it contains the directory.
    result = FileSelectPopup("", "*.hex", "*.hex;*.a43", "Select Flash Hexfile", VAL_SAVE_BUTTON,
                             0, 0, 1, 1, small, sizeof small);
    EXPECT_EQ(result, UIE_PATH_TOO_LONG);
    EXPECT_STREQ(small, "old.hex");

    accept = false;
    result = FileSelectPopup("", "*.hex;*.eep", "*.hex;*.a43;*.eep", "Select Eeprom Hexfile",
                             VAL_SAVE_BUTTON, 0, 0, 1, 1, path, sizeof path);
    EXPECT_EQ(result, VAL_NO_FILE_SELECTED);
    // The buffer still holds the file from the first call; neither the refused choice nor this
    // cancel has written to it.
    EXPECT_EQ(QString::fromLocal8Bit(path), file);
    EXPECT_EQ(filters, QStringList({"HEX files (*.hex *.a43 *.eep)", "All files (*)"}));
}

// The Browse buttons with a file whose path the path fields cannot hold: the
// old path stays, and the operator is told why.
TEST_F(QtViewTest, BrowsingToAPathTooLongForTheFieldKeepsTheOldPath)
{
    loadTestPanel();  // the temporary directory
    QString deep = dir_->path();
    // Each turn adds 201 bytes, in names of 200 because common file systems limit one name to 255.
    // Starting from 24 bytes, for example, five turns give 1029, more than a field of 1024 holds.
    while (deep.toLocal8Bit().size() <= TEXT_FIELD_SIZE)
        deep += "/" + QString(200, 'd');
    ASSERT_TRUE(QDir().mkpath(deep));
    const QString longFile = deep + "/app.hex";
    {
        QFile f(longFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(":00000001FF\n");
    }

    SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
    // panelHandle and tabMainPanelHandle are the program's own variables. They are set here
    // because the handlers called below belong to the program and not to the test.
    panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    ASSERT_GT(panelHandle, 0) << GetLastUiErrorText();
    ASSERT_EQ(GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle), 0);
    DisplayPanel(panelHandle);
    ASSERT_TRUE(waitUntil([] {
        QWidget *w = QtViewPanelWidget(panelHandle);
        return w && w->isVisible();
    }));

    QStringList told;
    QTimer operatorHand;
    // Answers two windows in a row: the file dialog gets the long path, and the message that
    // follows is written down and accepted.
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            // Typed into the name field, as selectFile() leaves a focused field alone.
            auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(longFile);
            QMetaObject::invokeMethod(dialog, "accept");
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            told << box->windowTitle() + "|" + box->text();
            box->accept();
        }
    });
    operatorHand.start(10);

    const struct {
        int field;
        // Points into config itself, so the check after the handler looks at the very buffer that
        // the program keeps the path in.
        char *path;
        int (*handler)(int, int, int, void *, int, int);
    } browse[] = {
        {TABPAGE_FLASH_HEXFILE, config.pathToFlashHexfile, buttonSelectFlashHexfile},
        {TABPAGE_EEPROM_HEXFILE, config.pathToEepromHexfile, buttonSelectEepromHexfile},
    };
    for (const auto &b : browse) {
        SCOPED_TRACE(b.field);
        told.clear();
        // The old path is put into both places that hold it, the configuration and the control,
        // since the handler could change either.
        CopyText(b.path, TEXT_FIELD_SIZE, "/old/app.hex");
        SetCtrlVal(tabMainPanelHandle, b.field, b.path);
        // Returns after the dialog and the message have been answered by the timer, so the results
        // can be checked without a wait.
        b.handler(tabMainPanelHandle, 0, EVENT_COMMIT, nullptr, 0, 0);
        EXPECT_STREQ(b.path, "/old/app.hex");
        EXPECT_EQ(modelText(tabMainPanelHandle, b.field), "/old/app.hex");
        // An ASSERT, because the next line reads the first entry. Exactly one message also rules
        // out that the operator is told twice.
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0], "korvex GUI Message|The path of the chosen file is longer than 1023 "
                           "bytes, the most a path field holds. The path stays as it was.");
    }
}

// ---- The program's own resource file -----------------------------------------------------

struct Expected {
    int number;
    CtrlKind kind;
    const char *handler;  // "" for none
};

TEST_F(QtViewTest, ResourceFileHoldsTheWindowsAndControlsOfTheProgram)
{
    SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
    const int main = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    const int log = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
    const int help = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP);
    ASSERT_GT(main, 0) << GetLastUiErrorText();
    ASSERT_GT(log, 0) << GetLastUiErrorText();
    ASSERT_GT(help, 0) << GetLastUiErrorText();
    // No DisplayPanel here: the view makes the widgets of a panel that is loaded but not shown, so
    // they can be examined without opening windows.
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
        // The numbers belong to the panel of the first tab page, not to the main window, hence the
        // page handle. A changed number in the resource shows up as a wrong kind or handler.
        ASSERT_TRUE(GetControlState(page, e.number, &c)) << "control " << e.number;
        EXPECT_EQ(c.kind, e.kind) << "control " << e.number;
        EXPECT_EQ(c.callbackName, e.handler) << "control " << e.number;
        EXPECT_NE(QtViewControlWidget(page, e.number), nullptr) << "control " << e.number;
    }
    ASSERT_TRUE(GetControlState(page, TABPAGE_UNUSED, &c));
    EXPECT_TRUE(c.dimmed);

    // Start-up values that come from the resource file.
    ASSERT_TRUE(GetControlState(page, TABPAGE_STATUS_LED, &c));
    EXPECT_EQ(c.label, "Status");
    EXPECT_EQ(c.intValue, 0);
    ASSERT_TRUE(GetControlState(page, TABPAGE_CONNECT, &c));
    EXPECT_EQ(c.label, "Connect to Bootloader");
    for (int dimmed : {TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM, TABPAGE_START_APPLICATION}) {
        ASSERT_TRUE(GetControlState(page, dimmed, &c));
        EXPECT_TRUE(c.dimmed) << "control " << dimmed;
    }
    ASSERT_TRUE(GetControlState(page, TABPAGE_PRESTRING_WAIT, &c));
    EXPECT_EQ(c.minimum, 0);
    EXPECT_EQ(c.maximum, 60000);
    for (int field : {TABPAGE_FLASH_HEXFILE, TABPAGE_EEPROM_HEXFILE, TABPAGE_PRESTRING}) {
        ASSERT_TRUE(GetControlState(page, field, &c));
        // One byte of the field size is left for the terminating zero of the text.
        EXPECT_EQ(c.maxLength, TEXT_FIELD_SIZE - 1) << "control " << field;
    }

    // The controls reached through their handlers, and the timer.
    std::set<std::string> handlers;
    bool timer = false;
    PanelState pageState;
    ASSERT_TRUE(GetPanelState(page, &pageState));
    for (int number : pageState.controls) {
        ASSERT_TRUE(GetControlState(page, number, &c));
        // Holds for each control of the page, so a new one in the resource needs a tooltip too.
        EXPECT_FALSE(c.tooltip.empty()) << "control " << number << " has no tooltip";
        if (c.kind == CTRL_BUTTON)
            handlers.insert(c.callbackName);
        if (c.kind == CTRL_TIMER && c.callbackName == "timer2secs") {
            timer = true;
            EXPECT_DOUBLE_EQ(c.interval, 2.0);
        }
    }
    for (const char *h : {"buttonExit", "buttonShowCommunicationLog", "buttonHelp",
                          "buttonSelectFlashHexfile", "buttonSelectEepromHexfile", "buttonReadEeprom"})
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
    // Compared as a whole set, unlike the page's buttons above: an additional button with another
    // handler in the log window makes this fail.
    EXPECT_EQ(logButtons, std::set<std::string>({"buttonCloseCommunicationLog",
                                                 "buttonClearCommunicationLog"}));

    // The widgets the view made of them.
    EXPECT_NE(widget<QComboBox>(page, TABPAGE_COMPORT), nullptr);
    EXPECT_NE(widget<QCheckBox>(page, TABPAGE_RS485), nullptr);
    EXPECT_NE(widget<QRadioButton>(page, TABPAGE_PRESTRING_HEX), nullptr);
    EXPECT_NE(widget<LedWidget>(page, TABPAGE_STATUS_LED), nullptr);
    auto *spin = widget<QSpinBox>(page, TABPAGE_PRESTRING_WAIT);
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->maximum(), 60000);
    EXPECT_NE(widget<QPlainTextEdit>(log, LOG_TEXTBOX), nullptr);
    auto *browser = QtViewPanelWidget(help)->findChild<QTextBrowser *>();
    ASSERT_NE(browser, nullptr);
    const QString helpText = browser->toPlainText();
    // Words that the help has to mention, searched with regard to case in the text as displayed,
    // without its markup. Renaming a button or a message in the program calls for the same change
    // in the help and here.
    for (const char *topic : {"ttyUSB", "COM(33+", "COM97", "KORVEX_COM_DIR", "Non-standard rates",
                              "RS-485", "Pre-string", "Hex", "Stop Connecting",
                              "Disconnect Bootloader", "Program Flash", "Program EEPROM",
                              "Start Application", "No Port", "Timeout", "Upload Error",
                              "Communication Log", "korvex_gui.ini"})
        EXPECT_TRUE(helpText.contains(QLatin1String(topic))) << topic;
}

TEST_F(QtViewTest, TabOrderOfTheSettingsPageFollowsItsLayout)
{
    SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
    const int main = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
    ASSERT_GT(main, 0) << GetLastUiErrorText();
    int page = 0;
    ASSERT_EQ(GetPanelHandleFromTabPage(main, MAIN_TAB, 0, &page), 0);
    DisplayPanel(main);
    ASSERT_TRUE(waitUntil([main] {
        QWidget *w = QtViewPanelWidget(main);
        return w && w->isVisible();
    }));

    // Connection, pre-string, files, bootloader actions, then the bottom row.
    const std::vector<int> order = {2, 3, 6, 5, 4, 10, 20, 21, 22, 8, 30, 11, 31, 13, 14, 16, 17, 32, 33, 34};
    std::vector<QWidget *> chain;
    QWidget *start = QtViewControlWidget(page, order.front());
    ASSERT_NE(start, nullptr);
    QWidget *w = start;
    // The focus chain is a ring, so the walk ends when it comes back to the first control. The
    // limit of 1000 stops it if the ring should not lead back there.
    do {
        chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w && w != start && chain.size() < 1000);
    size_t last = 0;
    for (int number : order) {
        QWidget *target = QtViewControlWidget(page, number);
        ASSERT_NE(target, nullptr) << number;
        // A widget with a focus proxy passes the focus on, so the proxy's place in the chain is
        // the one that counts.
        if (target->focusProxy())
            target = target->focusProxy();
        const auto at = std::find(chain.begin(), chain.end(), target);
        ASSERT_NE(at, chain.end()) << "control " << number << " is not in the focus chain";
        const size_t position = static_cast<size_t>(at - chain.begin());
        // Compares positions and not neighbours, so other widgets may stand between two controls:
        // positions 0, 1, 4 pass, while 0, 4, 1 fail at the third. Equal positions pass as well,
        // for controls that share a proxy.
        EXPECT_GE(position, last) << "control " << number << " out of order";
        last = position;
    }
}

}  // namespace
