// The production station's window with real widgets (QT_QPA_PLATFORM=offscreen):
// what a tile shows of a slot's snapshot, the job made of the main window's
// settings, the refusals of Start, the main window locked while a station
// runs, and the window's shape with 2 and 8 slots.

#include "display/status_detail.h"
#include "flash_process.h"
#include "handlers/handlers.h"
#include "handlers/station_window.h"
#include "handlers/window_extras.h"
#include "panel_model.h"
#include "ports.h"
#include "program_fixture.h"
#include "qt_chart.h"
#include "qt_view.h"
#include "qt_widgets.h"
#include "rs232.h"
#include "rules/availability.h"
#include "sim_process.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/run_state.h"
#include "userint.h"
#include "utility.h"
#include "window_shape.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace korvex;
using korvex_test::SimProcess;

namespace {

// Tests the condition before the clock, so a condition that holds already returns at once, and
// gives false once more than `ms` have passed. The widgets change only while Qt delivers events,
// and this thread is the one that delivers them: a plain sleep would wait for a change that cannot
// come.
bool waitUntil(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        // Handles events for up to 5 ms; the 1 ms sleep after it leaves the processor to the
        // worker processes and the pool's threads instead of spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Lets `ms` of events pass without a condition. It stands before checks that something did not
// change or is hidden, where there may be no event to wait for.
void pump(int ms)
{
    waitUntil([] { return false; }, ms);
}

// The one QApplication of the whole run. Google Test calls SetUp before the first test and
// TearDown after the last, so the tests share it and the fixture sets up just the view and the
// panel model anew.
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Has to come before the QApplication, whose constructor picks the platform plugin. A
        // value that is already set wins, so the tests can also be watched on a real display.
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override
    {
        // The view goes while the application still exists, because Qt widgets must not outlive
        // it.
        InstallView(nullptr);
        app_.reset();
    }

private:
    // QApplication keeps a reference to argc and the pointer to argv for as long as it lives, so
    // both are members rather than locals of SetUp. They are declared before app_, and members are
    // destroyed in reverse order, so they also outlast it.
    int argc_ = 1;
    char name_[20] = "gui_station_test";
    char *argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

::testing::Environment *const qtApplication =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

// Null when the control has no widget or one of another type. Tests that dereference the result at
// once count on the station window being open.
template <typename T>
T *widget(int panel, int control)
{
    return dynamic_cast<T *>(QtViewControlWidget(panel, control));
}

// Gives a text even without a label, so a wait can poll it before the widget is there, and a
// failed check prints something readable instead of crashing.
QString shownText(int control)
{
    auto *label = widget<QLabel>(panelStationHandle, control);
    return label ? label->text() : QStringLiteral("<no label>");
}

// The bar is a child inside the control's widget, hence the second lookup; null when either of
// them is missing.
QProgressBar *progressBar(int slot)
{
    QWidget *w = widget<QWidget>(panelStationHandle, stationTileControl(slot, TILE_PROGRESS));
    return w ? w->findChild<QProgressBar *>() : nullptr;
}

// Asks the panel model, not the widget, so no event has to be delivered first. A control that the
// model does not know also gives false.
bool modelDimmed(int panel, int control)
{
    ControlState s;
    return GetControlState(panel, control, &s) && s.dimmed;
}

// The CRC-32 as eight upper-case hex digits with leading zeros, the form the window and its
// messages use. The nine characters "123456789" give CBF43926.
std::string crcOf(const std::string &bytes)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX",
                  crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), uInt(bytes.size())));
    return text;
}

// Opens the real windows on a fresh panel model and view for each test. The program keeps its
// state in globals (config, the panel handles, the thread pool), so SetUp sets what a test relies
// on and TearDown takes back what a test may have changed; whatever a test alters beyond that it
// has to restore itself.
class StationWindowTest : public ::testing::Test {
protected:
    // Runs once per suite, not per test. StationShape inherits it and is a suite of its own, so
    // the registration is repeated within one process.
    static void SetUpTestSuite() { registerGuiCallbacks(); }

    void SetUp() override
    {
        ResetPanelModel();
        UseQtView();
        // Static, so the pointers stay valid after SetUp has returned.
        static char name[] = "gui_station_test";
        static char *argv[] = {name, nullptr};
        ASSERT_NE(InitCVIRTEEx(0, argv, nullptr), 0);
        SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
        // The settings are global: without this a test would start with the firmware paths and the
        // port of the test before it.
        setConfigDefaults();
        setMemoryIncomplete(MEMORY_FLASH, false);
        setMemoryIncomplete(MEMORY_EEPROM, false);
        flagConnectBootloaderButtonPressed = CONNECT_BUTTON_IDLE;
        // The pool is made by the first test and kept for the later ones; TearDown only waits
        // until it is idle. A handle above 0 means that it exists.
        if (poolHandle <= 0) {
            ASSERT_GE(CmtNewThreadPool(1, &poolHandle), 0);
        }
        ASSERT_TRUE(dir_.isValid());
    }

    // The order matters: the station ends first, since its workers use ports and files below dir_,
    // and the pool must be idle before the port is closed and the model is dropped. The folder
    // itself goes later, with the fixture object.
    void TearDown() override
    {
        endStation();
        // A test's clock holds a reference to a local variable of the test's body, which has ended
        // by now, so it must not stay installed for the next test.
        setStationClock(nullptr);
        uiLockSettings(0);
        CmtWaitForThreadPoolIdle(poolHandle);
        // Only a connection marked as open is closed. A test that sets flagConnected without
        // opening a port therefore has to clear it before it ends.
        if (config.flagConnected != 0)
            CloseCom(config.selectedComPort);
        config.flagConnected = 0;
        ResetPanelModel();
        // With the old handle gone, the check in openStation that the handle is above 0 proves
        // that this test's click opened the window.
        panelStationHandle = 0;
        InstallView(nullptr);
        // An object given to deleteLater() dies only when its DeferredDelete event is delivered.
        // No event loop runs between two tests, so those events are delivered by hand here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetResourceDirectory("");
        // The next test must not look for its ports in a folder that is deleted together with this
        // fixture.
        unsetenv("KORVEX_COM_DIR");
        // The zero timer ends the exec() below as soon as the loop runs, so what is still queued
        // is handled here and not in the middle of the next test.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QApplication::exec();
    }

    // The main window shown, and the station window opened by its button.
    void openStation()
    {
        panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
        panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
        panelHelpHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_HELP);
        ASSERT_GT(panelHandle, 0) << GetLastUiErrorText();
        // The main window's settings sit on a tab page with a panel handle of its own. It has to
        // be known before the click below, which looks up the station button on that page.
        ASSERT_EQ(GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle), 0);
        prepareSettingsPage();
        DisplayPanel(panelHandle);
        // A child widget counts as visible only when its window is shown, and click() waits for
        // visible buttons, so the window has to be up first.
        ASSERT_TRUE(waitUntil([] {
            QWidget *w = QtViewPanelWidget(panelHandle);
            return w && w->isVisible();
        }));
        // Goes through the button's own handler, which sets panelStationHandle; loading the panel
        // directly would leave that path untested.
        click(TABPAGE_STATION, tabMainPanelHandle);
        ASSERT_GT(panelStationHandle, 0);
        ASSERT_TRUE(waitUntil([] {
            QWidget *w = QtViewPanelWidget(panelStationHandle);
            return w && w->isVisible();
        }));
    }

    // A real click, once the view shows the button usable.
    static void click(int control, int panel = 0)
    {
        // 0 stands for the station's panel, whose handle is known only once the window is open.
        if (panel == 0)
            panel = panelStationHandle;
        // QAbstractButton::click() does nothing on a disabled button, so without this wait a click
        // that comes too early would be lost in silence. A failed ASSERT leaves just this helper;
        // the calling test goes on and fails at its next check.
        ASSERT_TRUE(waitUntil([=] {
            auto *b = widget<QAbstractButton>(panel, control);
            return b && b->isEnabled() && b->isVisible();
        })) << "control "
            << control << " is not usable";
        widget<QAbstractButton>(panel, control)->click();
    }

    static void typeInto(int control, const std::string &text)
    {
        // setText() alone changes the line without ending the entry. The Return key that follows
        // ends it as an operator would, and sendEvent() delivers it before it returns, so the
        // caller can press Start right away.
        auto *line = widget<QLineEdit>(panelStationHandle, control);
        ASSERT_NE(line, nullptr);
        ASSERT_TRUE(waitUntil([line] { return line->isEnabled(); })) << "control " << control;
        line->setText(QString::fromStdString(text));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(line, &press);
    }

    // The simulators' ports as COM1, COM2 ... of a port folder of the test's
    // own (KORVEX_COM_DIR, which the workers inherit); the ports' names.
    std::string publish(const std::vector<SimProcess *> &sims)
    {
        const std::string folder = path("com");
        QDir().mkpath(QString::fromStdString(folder));
        std::string names;
        // Slots and ports count from 1: two simulators become the links com1 and com2, and the
        // text returned is "COM1 COM2", ready to be typed into the ports field.
        for (size_t k = 0; k < sims.size(); ++k) {
            const std::string link = folder + "/com" + std::to_string(k + 1);
            EXPECT_EQ(::symlink(sims[k]->device().c_str(), link.c_str()), 0) << link;
            names += (k ? " COM" : "COM") + std::to_string(k + 1);
        }
        // A worker gets the environment as it is when it starts, so this has to be set before
        // Start is pressed.
        setenv("KORVEX_COM_DIR", folder.c_str(), 1);
        return names;
    }

    // Builds a path in the test's own folder and creates nothing, so it also serves for files that
    // are meant to be missing.
    std::string path(const std::string &name) const
    {
        return QDir(dir_.path()).filePath(QString::fromStdString(name)).toStdString();
    }

    // An image of `bytes` random bytes from 0, made by intelhex; *image: its bytes.
    std::string makeFlashFile(const std::string &name, int bytes, std::string *image = nullptr)
    {
        const std::string hex = path(name);
        // The size is also the seed: the same size gives the same bytes in every run, and two
        // sizes give two unrelated images, even for one file name.
        EXPECT_TRUE(makeIntelHex("random.seed(" + std::to_string(bytes) + ")\nfor a in range(" +
                                     std::to_string(bytes) +
                                     "):\n    ih[a] = random.randrange(256)",
                                 hex, hex + ".bin"));
        // Keeps at most `bytes` bytes, so a binary file that goes on behind the image does not
        // change the CRC-32 that the tests expect.
        if (image)
            *image = readFileBytes(hex + ".bin").substr(0, bytes);
        return hex;
    }

    // Deleted with its contents when the fixture object is destroyed, which comes after TearDown
    // has ended the station.
    QTemporaryDir dir_;
};

// ---- A tile draws a slot's snapshot --------------------------------------------------------

struct TileCase {
    const char *what;
    SlotStatus status;
    const char *unit;    // the tile's first line
    const char *result;  // the LED's label
    bool lit;
    int colour;  // when lit
    const char *detail;
    bool nextUsable;
    int percent;  // the bar; -1: as it was
};

// A snapshot with the four fields that every case needs; the others keep the defaults of
// SlotStatus. Unit 0 means that no unit has begun, and the tile's first line then names no unit:
// "Slot 1: COM3".
SlotStatus slot(int number, const char *port, int unit, const char *phase)
{
    SlotStatus s;
    s.slot = number;
    s.port = port;
    s.unit = unit;
    s.phase = phase;
    return s;
}

// The order is part of the test. The cases are shown one after the other on the same three tiles,
// so each also shows that nothing of the earlier one stays. The test further uses cases 1
// (programming) and 5 (waiting for the operator) by their index, so a new case belongs at the end.
std::vector<TileCase> tileCases()
{
    std::vector<TileCase> cases;
    cases.push_back({"waiting for its first unit", slot(1, "COM3", 0, "waiting"), "Slot 1: COM3",
                     "Waiting", false, 0, "Waiting for the next unit.", false, -1});
    // The one case with a serial number, which joins the first line after the unit. The 12.4
    // seconds left are not compared in the loop but later, in the bar's own text.
    SlotStatus busy = slot(2, "/dev/ttyUSB1", 2, "programming flash");
    busy.percent = 40;
    busy.secondsLeft = 12.4;
    busy.hasSerial = true;
    busy.serial = 1005;
    cases.push_back({"programming", busy, "Slot 2: /dev/ttyUSB1, unit 2, serial 1005", "Running",
                     true, VAL_YELLOW, "Programming the flash.", false, 40});
    // The phase is "waiting" as in the first case, but a result is there: the LED keeps PASS and
    // only the detail line says that the slot waits.
    SlotStatus pass = slot(3, "COM5", 4, "waiting");
    pass.last = SlotStatus::Result::Pass;
    pass.percent = 100;
    cases.push_back({"passed", pass, "Slot 3: COM5, unit 4", "PASS", true, VAL_GREEN,
                     "Waiting for the next unit.", false, 100});
    // The detail line is the reason and the remedy, joined by one space.
    SlotStatus fail = slot(1, "COM3", 1, "waiting");
    fail.last = SlotStatus::Result::Fail;
    fail.reason = "COM3 disappeared during the upload.";
    fail.remedy = "Check the cable and the adapter, then program the unit again.";
    cases.push_back({"failed", fail, "Slot 1: COM3, unit 1", "FAIL", true, VAL_RED,
                     "COM3 disappeared during the upload. Check the cable and the adapter, then "
                     "program the unit again.",
                     false, -1});
    // The next unit begins: the FAIL goes, the bar starts again.
    cases.push_back({"the next unit after a failure", slot(1, "COM3", 2, "connecting"),
                     "Slot 1: COM3, unit 2", "Running", true, VAL_YELLOW,
                     "Connecting to the bootloader.", false, 0});
    // Differs from the passed case in a single flag, and that flag is what makes Next unit usable
    // and changes the detail line.
    SlotStatus asking = pass;
    asking.waitingForOperator = true;
    cases.push_back({"waiting for the operator", asking, "Slot 3: COM5, unit 4", "PASS", true,
                     VAL_GREEN, "Connect the next unit, then press Next unit.", true, -1});
    // Interrupted without a result: the LED is unlit and says "Ended". The next case is
    // interrupted too, but has the result Fail, so there FAIL stays lit.
    SlotStatus broken = slot(2, "/dev/ttyUSB1", 3, "ended");
    broken.interrupted = true;
    cases.push_back({"ended in the middle of a unit", broken, "Slot 2: /dev/ttyUSB1, unit 3",
                     "Ended", false, 0, "Ended in the middle of a unit: that unit is incomplete.",
                     false, -1});
    // Stopped under way: the unit counts as failed, but the port's words
    // for the closing are not the reason.
    SlotStatus cut = fail;
    cut.phase = "ended";
    cut.interrupted = true;
    cut.reason = "uploadHexLine -> port error: the port was closed.";
    cases.push_back(
        {"stopped in the middle of a unit", cut, "Slot 1: COM3, unit 1", "FAIL", true, VAL_RED,
         "Stopped in the middle of the unit: it is incomplete. Program it again.", false, -1});
    // No unit and no result, just an exit status other than 0: the LED is lit red with the word
    // "Ended", and the detail line gives the status.
    SlotStatus refused = slot(3, "COM9", 0, "ended");
    refused.exitStatus = 64;
    cases.push_back({"a worker that ended by itself", refused, "Slot 3: COM9", "Ended", true,
                     VAL_RED, "The slot's worker ended with exit status 64.", false, -1});
    // The counterpart with exit status 0: a normal end leaves the PASS of the last unit on the LED
    // and adds nothing to "Ended."
    SlotStatus stopped = pass;
    stopped.phase = "ended";
    stopped.exitStatus = 0;
    cases.push_back({"stopped after a pass", stopped, "Slot 3: COM5, unit 4", "PASS", true,
                     VAL_GREEN, "Ended.", false, -1});
    return cases;
}

// Feeds snapshots straight to the tiles, without workers or ports, and reads the result back from
// the widgets. After the table come the things that need a sequence: the Next unit button, the
// number of tiles shown and the large type.
TEST_F(StationWindowTest, ATileShowsItsSlotsSnapshotAndPassOrFailStaysUntilTheNextUnit)
{
    openStation();
    showStationTiles(3, true);
    for (const TileCase &c : tileCases()) {
        SCOPED_TRACE(c.what);
        showSlotStatus(c.status);
        const int n = c.status.slot;
        // The detail line is the one thing waited for; the other parts of the tile are then
        // compared at once, so they have to be drawn no later than the detail.
        ASSERT_TRUE(waitUntil([&] {
            return shownText(stationTileControl(n, TILE_DETAIL)) == QString::fromUtf8(c.detail);
        })) << shownText(stationTileControl(n, TILE_DETAIL)).toStdString();
        EXPECT_EQ(shownText(stationTileControl(n, TILE_UNIT)).toStdString(), c.unit);
        auto *led = widget<LedWidget>(panelStationHandle, stationTileControl(n, TILE_RESULT));
        ASSERT_NE(led, nullptr);
        EXPECT_EQ(led->text().toStdString(), c.result);
        EXPECT_EQ(led->isOn(), c.lit);
        // An unlit LED has no expected colour, so the table's 0 is not compared.
        if (c.lit) {
            EXPECT_EQ(led->currentColor(), colorFromRgb(c.colour));
        }
        QProgressBar *bar = progressBar(n);
        ASSERT_NE(bar, nullptr);
        if (c.percent >= 0) {
            EXPECT_EQ(bar->value(), c.percent);
        }
        EXPECT_EQ(
            widget<QPushButton>(panelStationHandle, stationTileControl(n, TILE_NEXT))->isEnabled(),
            c.nextUsable);
    }
    // One press is one unit: Next unit stays dimmed while the slot, told,
    // still waits, and is usable again once it waits after its next unit.
    SlotStatus waiting = tileCases()[5].status;
    // Traced through: the slot waits after unit 4 and the button is usable; the click dims it; the
    // same snapshot with unit 4 comes again and it stays dimmed; with unit 5 it is usable again. A
    // second press in between would otherwise announce a unit that is not there.
    showSlotStatus(waiting);
    click(stationTileControl(3, TILE_NEXT));
    showSlotStatus(waiting);
    // The button must stay dimmed, so there is no change to wait for; the pause gives a wrong
    // redraw the time to show itself.
    pump(50);
    EXPECT_FALSE(
        widget<QPushButton>(panelStationHandle, stationTileControl(3, TILE_NEXT))->isEnabled());
    // The higher unit number is what tells the tile that its press has been used up.
    waiting.unit = 5;
    showSlotStatus(waiting);
    EXPECT_TRUE(waitUntil([] {
        return widget<QPushButton>(panelStationHandle, stationTileControl(3, TILE_NEXT))
            ->isEnabled();
    }));

    // The time left stands in the bar while a unit is programmed.
    SlotStatus busy = tileCases()[1].status;
    showSlotStatus(busy);
    // The 12.4 seconds of the snapshot are shown in whole seconds.
    EXPECT_TRUE(waitUntil([&] { return progressBar(2)->format().startsWith("12 s left"); }));
    // Only the slots of the job have tiles; Next unit only where the operator announces units.
    for (int n = 1; n <= STATION_TILES; ++n) {
        EXPECT_EQ(
            widget<QWidget>(panelStationHandle, stationTileControl(n, TILE_RESULT))->isVisible(),
            n <= 3)
            << n;
    }
    // Fewer tiles and no operator: tile 3 has to disappear although it was in use, and Next unit
    // has to go from the tiles that stay.
    showStationTiles(2, false);
    pump(50);
    EXPECT_FALSE(
        widget<QWidget>(panelStationHandle, stationTileControl(1, TILE_NEXT))->isVisible());
    EXPECT_FALSE(
        widget<QWidget>(panelStationHandle, stationTileControl(3, TILE_UNIT))->isVisible());

    // PASS and FAIL, and the counters, are drawn large ("large" in the resource
    // file): bold, twice the size of the window's other text, on one line.
    const QFont normal = widget<QLabel>(panelStationHandle, STATION_MESSAGE)->font();
    // The LED draws its text with a label inside it, so the font is read from that child.
    const QFont result = widget<LedWidget>(panelStationHandle, stationTileControl(1, TILE_RESULT))
                             ->findChild<QLabel *>()
                             ->font();
    auto *counters = widget<QLabel>(panelStationHandle, STATION_COUNTERS);
    for (const QFont &font : {result, counters->font()}) {
        EXPECT_TRUE(font.bold());
        EXPECT_DOUBLE_EQ(font.pointSizeF(), 2 * normal.pointSizeF());
    }
    EXPECT_FALSE(normal.bold());
    EXPECT_FALSE(counters->wordWrap());

    // The three numbers are the units done, the failed ones and the total, in this order.
    showStationTotals({7, 2, 9});
    EXPECT_TRUE(
        waitUntil([] { return shownText(STATION_COUNTERS) == "Done 7   Failed 2   Total 9"; }));
}

// ---- The run as it goes
// ---------------------------------------------------------------------------

ChartWidget *chart(int slot)
{
    return widget<ChartWidget>(panelStationHandle, stationTileControl(slot, TILE_CHART));
}

// A unit's end as the station tells it.
void unitEnds(int slot, double seconds, const char *result = "done", int attempts = 1)
{
    // A line of JSON like those the workers write, handed over without any worker. Only the slot,
    // the seconds, the attempts and the result vary; the unit number stays 1, so the figures have
    // to count the events and not the numbers in them.
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"event\":\"unit\",\"slot\":%d,\"unit\":1,\"port\":\"COM3\",\"bootloader\":"
                  "\"1.0\",\"bytes\":768,\"seconds\":%.2f,\"attempts\":%d,\"result\":\"%s\"}",
                  slot, seconds, attempts, result);
    stationRunEvent(line);
}

// Replaces the clock and the workers, so that a run of hours is played in moments with figures
// known beforehand: first the plain count, then a slow slot that catches up, an hour without
// units, and last the end of the run and a new start.
TEST_F(StationWindowTest, TheRunsFiguresFollowItsUnitsAndMarkASlowSlot)
{
    openStation();
    showStationTiles(4, false);
    double now = 5000;
    // The clock reads the local variable by reference, so adding to `now` is what makes time pass;
    // nothing sleeps.
    setStationClock([&now] { return now; });
    startRunFigures();
    showRunFigures(false);
    EXPECT_TRUE(waitUntil([] { return shownText(STATION_RATE) == "Units per hour: none yet"; }))
        << shownText(STATION_RATE).toStdString();
    EXPECT_EQ(shownText(STATION_YIELD).toStdString(), "First-pass yield: none yet");

    // Slots 1 to 3 take 30 s a unit, slot 4 takes 50 s; one unit of slot 2
    // fails, one of slot 3 passes only when programmed again. What is not a
    // unit's end counts for nothing.
    for (int round = 0; round < 10; ++round) {
        // 10 rounds of 4 slots, each 10 s after the last, make 40 units in 400 s. The 50 s of slot
        // 4 are what its events report and do not move the clock.
        for (int slot = 1; slot <= 4; ++slot) {
            now += 10;
            // This one failure and the one retry below are the two units that miss the first-pass
            // yield.
            const bool failed = slot == 2 && round == 4;
            const bool retried = slot == 3 && round == 6;
            unitEnds(slot, slot == 4 ? 50 : 30, failed ? "programming failed" : "done",
                     retried ? 2 : 1);
        }
        // After the first round each slot has a single unit, which has a wording of its own:
        // "median of 1 unit".
        if (round == 0) {
            showRunFigures(true);
            EXPECT_TRUE(waitUntil([] {
                return shownText(stationTileControl(1, TILE_CYCLE)) ==
                       "Cycle 30.00 s (median of 1 unit)";
            })) << shownText(stationTileControl(1, TILE_CYCLE)).toStdString();
        }
    }
    // Broken JSON, missing fields, a slot given as text, negative seconds, slot 0, a number too
    // large for a double (1e999), another kind of event and a list. Had one of them been counted,
    // the 40 units expected below would be wrong.
    for (const char *notAUnit :
         {"", "not json", "{\"event\":\"unit\"}", "{\"event\":\"unit\",\"slot\":\"1\"}",
          "{\"event\":\"unit\",\"slot\":1,\"seconds\":-3,\"result\":\"done\"}",
          "{\"event\":\"unit\",\"slot\":0,\"seconds\":3,\"result\":\"done\"}",
          "{\"event\":\"unit\",\"slot\":1,\"seconds\":1e999,\"result\":\"done\"}",
          "{\"event\":\"progress\",\"slot\":1,\"seconds\":3,\"result\":\"done\"}", "[1,2]"})
        stationRunEvent(notAUnit);
    unitEnds(1, 2, "interrupted");  // Stop in the middle: no unit of the line's

    // 40 units in 400 s; 38 at their first attempt.
    showRunFigures(true);
    // 40 units in 400 s are 40 * 3600 / 400 = 360 an hour, and the 400 s are shown as 6 full
    // minutes. While the run is younger than an hour, the rate covers the time since its start.
    EXPECT_TRUE(waitUntil([] {
        return shownText(STATION_RATE) == "Units per hour: 360 since the start (6 min)";
    })) << shownText(STATION_RATE).toStdString();
    // 40 units less the failed one and the retried one leave 38, and 38 / 40 is 95.0 %.
    EXPECT_EQ(shownText(STATION_YIELD).toStdString(), "First-pass yield: 95.0 % (38 of 40)");
    for (int slot = 1; slot <= 4; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const bool slow = slot == 4;
        // The median of slot 4 is 50 s. Over all slots 30 of the 40 times are 30 s, so the common
        // median is 30 s and slot 4 alone is marked.
        EXPECT_EQ(shownText(stationTileControl(slot, TILE_CYCLE)).toStdString(),
                  slow ? "SLOW: cycle 50.00 s, all slots 30.00 s"
                       : "Cycle 30.00 s (median of the last 10)");
        ASSERT_NE(chart(slot), nullptr);
        EXPECT_TRUE(chart(slot)->isVisible());
        // Ten values for slots 2 and 3 as well: the failed and the retried unit have their place
        // in the chart.
        EXPECT_EQ(chart(slot)->values(), std::vector<double>(10, slow ? 50 : 30));
        EXPECT_EQ(chart(slot)->color(), colorFromRgb(slow ? VAL_RED : 0x3399CC));
        // The slowest time, 50 s, is the top of every chart, including those of the 30 s slots;
        // with a scale of its own each chart would look the same.
        EXPECT_DOUBLE_EQ(chart(slot)->top(), 50);  // one scale for all
    }
    EXPECT_FALSE(chart(5)->isVisible());

    // Slot 4 catches up: its last 10 decide.
    for (int k = 0; k < 10; ++k) {
        // Slot 4 now has ten times of 50 s and ten of 31 s. The last ten give a median of 31 s,
        // close to the others; all twenty together would give 40.5 s and keep the mark.
        now += 10;
        unitEnds(4, 31);
    }
    showRunFigures(true);
    EXPECT_TRUE(waitUntil([] {
        return shownText(stationTileControl(4, TILE_CYCLE)) ==
               "Cycle 31.00 s (median of the last 10)";
    })) << shownText(stationTileControl(4, TILE_CYCLE)).toStdString();
    EXPECT_EQ(chart(4)->color(), colorFromRgb(0x3399CC));
    // The chart still shows all twenty units, although just the last ten decide the median.
    EXPECT_EQ(chart(4)->values().size(), 20u);

    // Time passes without a unit: within a second the rate is drawn again.
    now += 3600 + 500;
    showRunFigures(true);
    EXPECT_TRUE(waitUntil([] {
        return shownText(STATION_RATE) == "Units per hour: 0 over the last hour";
    })) << shownText(STATION_RATE).toStdString();

    // An ended run keeps the figures of its end; a new run starts from none.
    unitEnds(1, 30);
    // A failed unit counts in the rate, which becomes 2, but not in the yield: 40 + 10 + 2 = 52
    // units, of which 38 + 10 + 1 = 49 passed at their first attempt, or 94.2 %.
    unitEnds(2, 30, "programming failed", 3);
    // From here the figures stand still. Without it the 7200 s added below would push both units
    // out of the last hour and the rate would fall to 0.
    endRunFigures();
    now += 7200;
    showRunFigures(true);
    EXPECT_TRUE(waitUntil([] {
        return shownText(STATION_RATE) == "Units per hour: 2 over the last hour";
    })) << shownText(STATION_RATE).toStdString();
    EXPECT_EQ(shownText(STATION_YIELD).toStdString(), "First-pass yield: 94.2 % (49 of 52)");
    // Clears the yield, the charts and the cycle texts; the tiles themselves stay as they are.
    startRunFigures();
    showRunFigures(true);
    EXPECT_TRUE(waitUntil([] { return shownText(STATION_YIELD) == "First-pass yield: none yet"; }));
    EXPECT_TRUE(chart(1)->values().empty());
    EXPECT_EQ(shownText(stationTileControl(1, TILE_CYCLE)), "");
}

// ---- The job of the main window's settings ----------------------------------------------------

TEST_F(StationWindowTest, TheMainWindowsSettingsBecomeTheWorkersOptions)
{
    std::string flashImage, eepromImage;
    const std::string flash = makeFlashFile("app.hex", 0x345, &flashImage);
    const std::string eeprom = makeFlashFile("data.eep", 0x40, &eepromImage);
    const std::string raw = path("raw.bin");
    // 64 + 16 = 80 bytes, or 0x50. Placed at 0x4000 by the third case, the file ends just before
    // 0x4050, the address where that case puts the CRC-32.
    ASSERT_TRUE(writeFileBytes(raw, std::string(64, '\x5a') + std::string(16, '\x00')));

    // `set` changes the global settings, which the loop has put back to their defaults before. An
    // empty `files` means that the file list is not compared, not that it has to be empty.
    struct Case {
        const char *what;
        std::function<void()> set;
        std::string ports;
        int next;
        std::vector<std::string> ports_expected;
        std::vector<std::string> arguments;
        std::vector<std::string> files;  // memory: path, CRC-32
    };
    const std::vector<Case> cases = {
        {"flash alone, the main window's port",
         [&] {
             // The ports field of this case is empty, so the port of the main window becomes the
             // only slot, COM7.
             config.selectedComPort = 7;
             config.selectedBaudrate = 115200;
             CopyText(config.pathToFlashHexfile, flash.c_str());
         },
         "",
         NEXT_ANSWER,
         {"COM7"},
         {"--no-settings", "-b", "115200", "--no-rs485", "--no-prestring", "-f", flash, "--next",
          "answer"},
         {"flash: " + flash + " " + crcOf(flashImage)}},
        {"RS-485, a pre-string and its wait, both files, ports of its own",
         [&] {
             // Still a port in the main window, but the ports field is filled: COM7 must not
             // appear among the slots. The field mixes commas and repeated blanks, which have to
             // separate the names without making empty ones.
             config.selectedComPort = 7;
             config.selectedBaudrate = 57600;
             config.flagRS485 = 1;
             config.flagSendPreString = 1;
             // Passed on as the hex digits 41 42 0d, so the carriage return needs no quoting on
             // the worker's command line.
             CopyText(config.preString, "AB\r");
             config.milliseconds = 300;
             CopyText(config.pathToFlashHexfile, flash.c_str());
             CopyText(config.pathToEepromHexfile, eeprom.c_str());
             // Numbers that no port has are refused; a path not there yet waits.
             InstallSerialPortSource([] {
                 return std::vector<SerialPortInfo>{{3, "COM3", "/dev/null", ""},
                                                    {4, "COM4", "/dev/zero", ""}};
             });
         },
         " COM3,COM4  /dev/ttyUSB0 ",
         NEXT_ENTER,
         {"COM3", "COM4", "/dev/ttyUSB0"},
         {"--no-settings", "-b", "57600", "--rs485", "--prestring-hex", "41420d", "--wait", "300",
          "-f", flash, "-e", eeprom, "--next", "enter"},
         {"flash: " + flash + " " + crcOf(flashImage),
          "eeprom: " + eeprom + " " + crcOf(eepromImage)}},
        {"the Options page: a reset, RTS, a CRC-32 in the image, a raw binary's address",
         [&] {
             config.selectedComPort = 2;
             config.selectedBaudrate = 9600;
             CopyText(config.pathToFlashHexfile, raw.c_str());
             deviceOptions.reset = "dtr";
             deviceOptions.rs485Rts = "1";
             // Becomes the suffix "@0x4000" of the file name, since a raw binary does not say
             // where it belongs.
             deviceOptions.flashBinaryAt = "0x4000";
             deviceOptions.flashCrc32At = "0x4050";
             deviceOptions.crc32Overwrite = "1";
         },
         "",
         NEXT_PORT,
         {"COM2"},
         {"--no-settings", "-b", "9600", "--no-rs485", "--no-prestring", "--reset", "dtr",
          "--rs485-rts", "-f", raw + "@0x4000", "--crc32-at", "0x4050", "--crc32-overwrite",
          "--next", "port"},
         {}},
        {"a USB identity without a serial number: every adapter of its kind, as --loop takes it",
         [&] {
             config.selectedBaudrate = 115200;
             CopyText(config.pathToFlashHexfile, flash.c_str());
             InstallSerialPortSource([] {
                 std::vector<SerialPortInfo> ports;
                 // Two adapters of the same kind, one without a serial number. That one can be
                 // named only by its device path, while the other gets its full identity with the
                 // serial number; COM35 has no USB numbers and is a slot because the field names
                 // it.
                 const auto usb = [&](int number, const char *device, const char *serial) {
                     SerialPortInfo port{number, "COM" + std::to_string(number), device, ""};
                     port.usbVendorId = "0403";
                     port.usbProductId = "6001";
                     port.usbSerial = serial;
                     ports.push_back(port);
                 };
                 usb(33, "/dev/ttyUSB0", "");
                 usb(34, "/dev/ttyUSB1", "A5");
                 ports.push_back({35, "COM35", "/dev/ttyACM0", ""});
                 return ports;
             });
         },
         "usb:0403:6001 COM35",
         NEXT_ANSWER,
         {"/dev/ttyUSB0", "usb:0403:6001:A5", "COM35"},
         {"--no-settings", "-b", "115200", "--no-rs485", "--no-prestring", "-f", flash, "--next",
          "answer"},
         {}},
        {"an option that cannot be used is left out, as the window ignores it",
         [&] {
             config.selectedComPort = 2;
             config.selectedBaudrate = 9600;
             CopyText(config.pathToFlashHexfile, flash.c_str());
             deviceOptions.reset = "sideways";
         },
         "",
         NEXT_ANSWER,
         {"COM2"},
         {"--no-settings", "-b", "9600", "--no-rs485", "--no-prestring", "-f", flash, "--next",
          "answer"},
         {"flash: " + flash + " " + crcOf(flashImage)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both the settings and the device options are global, so one case's reset or pre-string
        // would otherwise show up in the arguments of the next.
        setConfigDefaults();
        deviceOptions = DeviceOptions{};
        c.set();
        StationJob job;
        std::string message;
        const bool made = stationJobFromSettings(c.ports, c.next, &job, &message);
        // Taken out before the ASSERT, which leaves the test on a failure and would otherwise
        // leave the made-up ports to the tests after it.
        InstallSerialPortSource(nullptr);
        ASSERT_TRUE(made) << message;
        EXPECT_EQ(job.name, "current settings");
        EXPECT_EQ(job.ports, c.ports_expected);
        EXPECT_EQ(job.runArguments, c.arguments);
        EXPECT_EQ(job.nextEnter, c.next == NEXT_ENTER);
        if (!c.files.empty()) {
            std::vector<std::string> files;
            for (const StationJob::File &f : job.files) {
                char crc[16];
                // The same format as crcOf(), so both sides can be compared as text.
                std::snprintf(crc, sizeof crc, "%08X", unsigned(f.crc32));
                files.push_back(f.memory + ": " + f.path + " " + crc);
            }
            EXPECT_EQ(files, c.files);
        }
    }
    // The last case leaves an unusable reset here, and the options are shared by the tests that
    // follow.
    deviceOptions = DeviceOptions{};
}

// ---- Start refuses what cannot run ---------------------------------------------------------

TEST_F(StationWindowTest, StartRefusesWhatCannotRunAndLeavesTheMainWindowAsItWas)
{
    const std::string flash = makeFlashFile("app.hex", 0x100);
    const std::string broken = path("broken.hex");
    ASSERT_TRUE(writeFileBytes(broken, ":0100000055AA\n:0100100055AB\n:00000001FF\n"));
    struct Case {
        const char *what;
        std::function<void()> set;
        std::string jobFile;
        std::string ports;
        std::string message;  // the beginning of what the window says
    };
    // The cases run in this order in one open window, and the loop resets just the connection and
    // the pre-string flag. Everything else carries over: the main window's port stays 0 after the
    // first case, which is why the later ones fill the ports field or name a job file.
    const std::vector<Case> cases = {
        {"no port at all", [] { config.selectedComPort = 0; }, "", "",
         "No port: name the slots' ports"},
        {"no firmware file", [] { config.pathToFlashHexfile[0] = '\0'; }, "", "COM3",
         "No firmware file: name the flash or the EEPROM file"},
        {"a flash file with a fault", [&] { CopyText(config.pathToFlashHexfile, broken.c_str()); },
         "", "COM3", "The flash file " + broken + " cannot be used: line 2: checksum"},
        {"a missing flash file",
         [&] { CopyText(config.pathToFlashHexfile, path("gone.hex").c_str()); }, "", "COM3",
         "The flash file " + path("gone.hex") + " cannot be used: "},
        {"a pre-string with the next unit told by its answer",
         [&] {
             // The file is a good one here, so that the pre-string is the only thing left to
             // refuse. The sign of the next unit is not touched and keeps the window's own first
             // choice.
             CopyText(config.pathToFlashHexfile, flash.c_str());
             config.flagSendPreString = 1;
             CopyText(config.preString, "reboot\r");
         },
         "", "COM3",
         "With a pre-string a bootloader answers at once again, from the unit just programmed"},
        {"a job file that is not there", [] {}, path("gone.job"), "",
         "job file " + path("gone.job") + ": the file does not exist"},
        {"a port named twice", [&] { CopyText(config.pathToFlashHexfile, flash.c_str()); }, "",
         "COM3 3", "COM3 names the same port as COM3: each port is one slot"},
        {"a port text of no form", [&] { CopyText(config.pathToFlashHexfile, flash.c_str()); }, "",
         "COM3 usb:0403", "'usb:0403' is not a USB identity"},
        {"more ports than tiles",
         [&] {
             CopyText(config.pathToFlashHexfile, flash.c_str());
             // Ports that are there: a number that no port has is refused first.
             InstallSerialPortSource([] {
                 std::vector<SerialPortInfo> ports;
                 // One port more than the window has tiles for.
                 for (int k = 1; k <= 9; ++k)
                     ports.push_back({k, "COM" + std::to_string(k), "/dev/null", ""});
                 return ports;
             });
         },
         "", "COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8 COM9",
         "The job names 9 ports; the window shows at most 8 slots."},
        {"the main window holds a connection",
         [&] {
             // Removes the nine made-up ports of the case before.
             InstallSerialPortSource(nullptr);
             CopyText(config.pathToFlashHexfile, flash.c_str());
             // Only marks the main window as connected; no port is opened.
             config.flagConnected = 1;
         },
         "", "COM3", "The main window is connected or busy: disconnect it first"},
    };
    openStation();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config.flagConnected = 0;
        config.flagSendPreString = 0;
        c.set();
        // An empty text is typed as well, because it clears what the case before has left in the
        // field.
        typeInto(STATION_JOB_FILE, c.jobFile);
        typeInto(STATION_PORTS, c.ports);
        click(STATION_START);
        ASSERT_TRUE(waitUntil([&] {
            return shownText(STATION_MESSAGE).startsWith(QString::fromStdString(c.message));
        })) << shownText(STATION_MESSAGE).toStdString();
        // The refusal has to leave no half-started state: nothing runs, nothing is locked, and
        // Start and Stop are as they were before the click.
        EXPECT_FALSE(stationRunning());
        EXPECT_FALSE(uiSettingsLocked());
        EXPECT_FALSE(modelDimmed(panelStationHandle, STATION_START));
        EXPECT_TRUE(modelDimmed(panelStationHandle, STATION_STOP));
        EXPECT_FALSE(modelDimmed(tabMainPanelHandle, TABPAGE_FLASH_HEXFILE));
        EXPECT_FALSE(modelDimmed(tabMainPanelHandle, TABPAGE_RS485));
    }
    // The last case left the mark set, and TearDown would take it for an open port and close one
    // that was never opened.
    config.flagConnected = 0;
}

// ---- Against korvex-sim devices ----------------------------------------------------------
//
// The station's workers are korvex-flash processes on the simulators'
// ports. Each slot's tile ends in PASS or FAIL; the main window is locked
// while they run, Exit asks, and Stop ends it all.

// The operator's hand for the pop-ups a click opens.
class ModalHand {
public:
    // A message box opened by a click runs an event loop of its own, and click() does not return
    // until the box is answered. The timer still fires inside that loop, so this object has to
    // exist before the click. `act_` is called about every 10 ms while a modal window is open, so
    // it must bear being called more than once.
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
    // Being a member, the timer and its connection end with the object; the connected function
    // uses `this` and cannot be called afterwards.
    QTimer poll_;
};

// The control of `panel` served by the handler `name`; -1 when none is.
int controlWithHandler(int panel, const char *name)
{
    // Finds a button by what it calls, so the test needs no constant for it. The first match
    // counts; with -1 the click that follows fails with a message.
    PanelState state;
    if (!GetPanelState(panel, &state))
        return -1;
    for (int control : state.controls) {
        ControlState c;
        if (GetControlState(panel, control, &c) && c.callbackName == name)
            return control;
    }
    return -1;
}

// Returns a text even without an LED, so a wait can poll it from the start.
QString ledText(int slot)
{
    auto *led = widget<LedWidget>(panelStationHandle, stationTileControl(slot, TILE_RESULT));
    return led ? led->text() : QStringLiteral("<no LED>");
}

// Runs the whole path with real korvex-flash workers: the job from the settings, two units at
// once, the locked main window, a refused exit, one more unit on the first slot, and Stop.
TEST_F(StationWindowTest, TwoDevicesPassWhileTheMainWindowIsLockedAndStopEndsThem)
{
    std::string image;
    const std::string hex = makeFlashFile("app.hex", 0x300, &image);
    SimProcess devices[2];
    for (SimProcess &sim : devices) {
        ASSERT_TRUE(sim.start({"--flash-out", sim.path("flash.bin")})) << sim.error();
    }
    // Comes before the window is opened and Start is pressed, since it sets the port folder that
    // the workers inherit.
    const std::string ports = publish({&devices[0], &devices[1]});
    config.selectedComPort = 1;  // the main window's own port, usable again after the station
    config.selectedBaudrate = 115200;
    CopyText(config.pathToFlashHexfile, hex.c_str());
    openStation();
    typeInto(STATION_PORTS, ports);
    // With this sign a slot stops after its unit until Next unit is pressed. The results and
    // counters therefore stand still while they are checked, although the simulators stay
    // connected.
    SetCtrlIndex(panelStationHandle, STATION_NEXT_SIGN, NEXT_ENTER);
    click(STATION_START);
    // Real processes and an upload take longer than a redraw, hence 30 s in place of the usual 10.
    ASSERT_TRUE(waitUntil([] { return ledText(1) == "PASS" && ledText(2) == "PASS"; }, 30000))
        << ledText(1).toStdString() << " " << ledText(2).toStdString() << " "
        << shownText(STATION_MESSAGE).toStdString();
    EXPECT_TRUE(waitUntil([] {
        return shownText(STATION_COUNTERS) == "Done 2   Failed 0   Total 2";
    })) << shownText(STATION_COUNTERS).toStdString();
    // Just the 0x300 bytes of the image are compared; what the dump holds behind them does not
    // matter here.
    for (SimProcess &sim : devices)
        EXPECT_EQ(readFileBytes(sim.path("flash.bin")).substr(0, image.size()), image);
    EXPECT_EQ(shownText(stationTileControl(1, TILE_UNIT)).toStdString(), "Slot 1: COM1, unit 1");
    EXPECT_TRUE(
        shownText(STATION_FLASH_FILE)
            .startsWith(QStringLiteral("CRC-32 %1, ").arg(QString::fromStdString(crcOf(image)))))
        << shownText(STATION_FLASH_FILE).toStdString();
    EXPECT_EQ(shownText(STATION_JOB_NAME), "current settings");
    EXPECT_FALSE(
        widget<QWidget>(panelStationHandle, stationTileControl(3, TILE_UNIT))->isVisible());

    // Locked: nothing of the main window's settings can be used.
    EXPECT_TRUE(stationRunning());
    // Used twice: these controls must be disabled while the station runs and enabled once it has
    // ended.
    const int settings[] = {TABPAGE_COMPORT, TABPAGE_FLASH_HEXFILE, TABPAGE_RS485, TABPAGE_CONNECT,
                            TABPAGE_PROGRAM_AND_START};
    for (int control : settings)
        EXPECT_FALSE(widget<QWidget>(tabMainPanelHandle, control)->isEnabled()) << control;
    EXPECT_FALSE(widget<QWidget>(panelStationHandle, STATION_START)->isEnabled());
    EXPECT_FALSE(widget<QWidget>(panelStationHandle, STATION_JOB_FILE)->isEnabled());

    // Exit asks as during an upload; No leaves the station running.
    QStringList asked;
    {
        // Lives in a block of its own, so it is gone before the later clicks and cannot answer a
        // window that should not be there.
        ModalHand no([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                asked << box->text();
                box->button(QMessageBox::No)->click();
            }
        });
        click(controlWithHandler(tabMainPanelHandle, "buttonExit"), tabMainPanelHandle);
    }
    // Comparing the whole list also proves that the question came exactly once.
    EXPECT_EQ(asked, QStringList{QStringLiteral(
                         "The production station is running: the units being programmed will "
                         "be left without complete firmware. Exit anyway?")});
    EXPECT_FALSE(quitWasAsked());
    EXPECT_TRUE(stationRunning());

    // Each slot waits for its operator: Next unit on the first begins its second unit.
    EXPECT_TRUE(widget<QWidget>(panelStationHandle, stationTileControl(2, TILE_NEXT))->isEnabled());
    click(stationTileControl(1, TILE_NEXT));
    // PASS alone would not do, since it still stands there from the first unit; together with
    // "unit 2" it can only be the new result.
    ASSERT_TRUE(waitUntil(
        [] {
            return shownText(stationTileControl(1, TILE_UNIT)) == "Slot 1: COM1, unit 2" &&
                   ledText(1) == "PASS";
        },
        30000))
        << shownText(stationTileControl(1, TILE_UNIT)).toStdString();
    EXPECT_TRUE(waitUntil([] {
        return shownText(STATION_COUNTERS) == "Done 3   Failed 0   Total 3";
    })) << shownText(STATION_COUNTERS).toStdString();
    // The press belongs to one slot: the second still shows its first unit.
    EXPECT_EQ(shownText(stationTileControl(2, TILE_UNIT)).toStdString(), "Slot 2: COM2, unit 1");
    // The run's own figures, from the workers' unit ends.
    EXPECT_TRUE(waitUntil([] {
        return shownText(STATION_YIELD) == "First-pass yield: 100.0 % (3 of 3)" &&
               chart(1)->values().size() == 2 && chart(2)->values().size() == 1;
    })) << shownText(STATION_YIELD).toStdString();
    EXPECT_TRUE(shownText(STATION_RATE).startsWith("Units per hour: "))
        << shownText(STATION_RATE).toStdString();
    // How long a real upload takes is not known, so only the end of the text is compared.
    EXPECT_TRUE(shownText(stationTileControl(1, TILE_CYCLE)).endsWith("s (median of 2 units)"))
        << shownText(stationTileControl(1, TILE_CYCLE)).toStdString();
    EXPECT_GT(chart(1)->values()[0], 0);

    click(STATION_STOP);
    // 5 s are the limit for both workers to end after Stop.
    ASSERT_TRUE(waitUntil([] { return !stationRunning(); }, 5000));
    EXPECT_TRUE(waitUntil([] {
        return shownText(STATION_MESSAGE) == "The station has ended; every unit passed.";
    })) << shownText(STATION_MESSAGE).toStdString();
    // The lock has to be lifted by the station's end itself; TearDown would lift it too, but after
    // this check.
    EXPECT_FALSE(uiSettingsLocked());
    for (int control : settings)
        EXPECT_TRUE(widget<QWidget>(tabMainPanelHandle, control)->isEnabled()) << control;
    EXPECT_TRUE(widget<QWidget>(panelStationHandle, STATION_START)->isEnabled());
    // What the slots showed stays.
    EXPECT_EQ(ledText(1), "PASS");
    EXPECT_EQ(ledText(2), "PASS");
}

// One slot's failure must not stop the other. The test also shows that a bad port is refused
// before any worker starts, and that Exit, answered with Yes, ends the workers without Stop.
TEST_F(StationWindowTest, AVanishedDeviceFailsItsSlotAPlainFileIsNoPortAndExitEndsTheWorkers)
{
    std::string image;
    const std::string hex = makeFlashFile("app.hex", 0x400, &image);
    SimProcess good, gone;
    ASSERT_TRUE(good.start()) << good.error();
    // The device goes away at the tenth line. 0x400 bytes make 64 lines at the usual 16 bytes
    // each, so this falls in the middle of the upload.
    ASSERT_TRUE(gone.start({"--fault", "vanish-at-line=10"})) << gone.error();
    config.selectedBaudrate = 115200;
    CopyText(config.pathToFlashHexfile, hex.c_str());
    openStation();
    // A third slot on a "port" that is a plain file: refused, and named,
    // before any slot starts.
    const std::string unlisted = path("not-a-port");
    // The file exists, so the refusal is about its kind and not about a missing path.
    ASSERT_TRUE(writeFileBytes(unlisted, "x"));
    const std::string ports = publish({&good, &gone});
    typeInto(STATION_PORTS, ports + ", " + unlisted);
    SetCtrlIndex(panelStationHandle, STATION_NEXT_SIGN, NEXT_ENTER);
    click(STATION_START);
    ASSERT_TRUE(waitUntil([&] {
        return shownText(STATION_MESSAGE)
            .contains(QString::fromStdString(unlisted + " is not a character device"));
    })) << shownText(STATION_MESSAGE).toStdString();
    // The first two ports are good, yet no worker may be running for them.
    EXPECT_FALSE(stationRunning());
    typeInto(STATION_PORTS, ports);
    click(STATION_START);
    // Both results have to stand at the same time, so the slot that fails early must keep FAIL
    // until the other has passed.
    ASSERT_TRUE(waitUntil([] { return ledText(1) == "PASS" && ledText(2) == "FAIL"; }, 30000))
        << ledText(1).toStdString() << " " << ledText(2).toStdString();
    auto *led = widget<LedWidget>(panelStationHandle, stationTileControl(2, TILE_RESULT));
    EXPECT_TRUE(led->isOn());
    EXPECT_EQ(led->currentColor(), colorFromRgb(VAL_RED));
    // The reason and what to do, from the slot's own report.
    EXPECT_TRUE(shownText(stationTileControl(2, TILE_DETAIL))
                    .startsWith(QStringLiteral("COM2 (%1/com2) disappeared")
                                    .arg(QString::fromStdString(path("com")))))
        << shownText(stationTileControl(2, TILE_DETAIL)).toStdString();
    EXPECT_TRUE(waitUntil([] {
        return shownText(STATION_COUNTERS) == "Done 1   Failed 1   Total 2";
    })) << shownText(STATION_COUNTERS).toStdString();
    // Exit, answered Yes, ends the program and every worker with it.
    {
        // Accepts the question that the test before answered with No.
        ModalHand yes([](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal))
                box->button(QMessageBox::Yes)->click();
        });
        click(controlWithHandler(tabMainPanelHandle, "buttonExit"), tabMainPanelHandle);
    }
    // The quit is only asked for: no application loop runs here that it could end, so the test
    // goes on and can watch the workers stop.
    EXPECT_TRUE(quitWasAsked());
    ASSERT_TRUE(waitUntil([] { return !stationRunning(); }, 5000));
    EXPECT_TRUE(waitUntil([] {
        return shownText(STATION_MESSAGE) == "The station has ended; 1 unit failed.";
    })) << shownText(STATION_MESSAGE).toStdString();
    EXPECT_EQ(ledText(2), "FAIL");
}

// A job saved by korvex-flash names the ports, the files and the sign of the
// next unit; the window runs it as it is, and refuses it once its firmware
// file is no longer the one it was saved with.
TEST_F(StationWindowTest, AJobFileRunsAsSavedAndAChangedFirmwareFileIsRefused)
{
    std::string image;
    const std::string hex = makeFlashFile("app.hex", 0x200, &image);
    SimProcess devices[2];
    for (SimProcess &sim : devices) {
        ASSERT_TRUE(sim.start({"--flash-out", sim.path("flash.bin")})) << sim.error();
    }
    // The folder has to exist before korvex-flash is called below, because it is given the same
    // folder to find COM1 and COM2 in.
    publish({&devices[0], &devices[1]});
    const std::string job = path("line.job");
    const korvex_test::FlashResult saved =
        korvex_test::runFlash({"--save-job", job, "-p", "COM1", "-p", "COM2", "-b", "115200", "-f",
                               hex, "--loop", "--next", "enter"},
                              path("com"));
    ASSERT_EQ(saved.status, 0) << saved.err;
    openStation();
    typeInto(STATION_JOB_FILE, job);
    // The job names its own ports and its sign of the next unit.
    EXPECT_TRUE(waitUntil([] {
        // Both fields are dimmed as soon as the job file is named, before Start, because the job
        // decides these two values.
        return !widget<QWidget>(panelStationHandle, STATION_PORTS)->isEnabled() &&
               !widget<QWidget>(panelStationHandle, STATION_NEXT_SIGN)->isEnabled();
    }));
    click(STATION_START);
    ASSERT_TRUE(waitUntil([] { return ledText(1) == "PASS" && ledText(2) == "PASS"; }, 30000))
        << ledText(1).toStdString() << " " << ledText(2).toStdString() << " "
        << shownText(STATION_MESSAGE).toStdString();
    EXPECT_EQ(shownText(STATION_JOB_NAME).toStdString(), job);
    EXPECT_EQ(shownText(STATION_FLASH_FILE).toStdString(), "CRC-32 " + crcOf(image) + ", " + hex);
    EXPECT_EQ(shownText(STATION_EEPROM_FILE), "none");
    for (int n : {1, 2}) {
        EXPECT_TRUE(waitUntil([n] {
            return widget<QWidget>(panelStationHandle, stationTileControl(n, TILE_NEXT))
                ->isEnabled();
        })) << n;
        // Slots count from 1 and the array from 0.
        EXPECT_EQ(readFileBytes(devices[n - 1].path("flash.bin")).substr(0, image.size()), image);
    }
    // Start is disabled while a station runs, so this run has to end before the second attempt.
    click(STATION_STOP);
    ASSERT_TRUE(waitUntil([] { return !stationRunning(); }, 5000));

    // Another build of the firmware under the same name.
    std::string other;
    // One byte more and, through the size as the seed, other contents. The path stays the same, so
    // only the CRC-32 can tell that the file has changed.
    makeFlashFile("app.hex", 0x201, &other);
    click(STATION_START);
    // The whole message is compared, with both checksums: first that of the file as it is now,
    // then the one stored in the job.
    EXPECT_TRUE(waitUntil([&] {
        return shownText(STATION_MESSAGE).toStdString() ==
               "job file " + job + ": the firmware file " + hex +
                   " changed: the CRC-32 of its image is 0x" + crcOf(other) + ", the job has 0x" +
                   crcOf(image);
    })) << shownText(STATION_MESSAGE).toStdString();
    EXPECT_FALSE(stationRunning());
    EXPECT_FALSE(uiSettingsLocked());
}

// A job's serial sequence goes on from its counter file, never from a start
// of its own: without the file nothing starts, and an older job's
// serial-start key is ignored, with a word under the buttons.
TEST_F(StationWindowTest, AJobWithoutItsCounterFileIsRefusedAndItsOldStartIgnored)
{
    std::string image;
    const std::string hex = makeFlashFile("app.hex", 0x200, &image);
    // Two devices, because the two slots have to draw their numbers from the one counter file.
    SimProcess devices[2];
    for (SimProcess &sim : devices) {
        ASSERT_TRUE(sim.start({"--flash-out", sim.path("flash.bin")})) << sim.error();
    }
    publish({&devices[0], &devices[1]});
    const std::string job = path("line.job");
    const std::string counter = path("next.txt");
    const korvex_test::FlashResult saved =
        korvex_test::runFlash({"--save-job", job, "-p", "COM1", "-p", "COM2", "-b", "115200", "-f",
                               hex, "--serial", "0x200:u32le", "--serial-file", counter,
                               "--serial-start", "5", "--loop", "--next", "enter"},
                              path("com"));
    ASSERT_EQ(saved.status, 0) << saved.err;
    // Added by hand, like a job from before; it holds a start value that would tempt the station
    // to begin at 5 again.
    std::ofstream(job, std::ios::app) << "serial-start = \"5\"\n";
    // The removal has to succeed, which also proves that the counter file existed after the job
    // was saved.
    ASSERT_EQ(std::remove(counter.c_str()), 0);
    openStation();
    typeInto(STATION_JOB_FILE, job);
    click(STATION_START);
    EXPECT_TRUE(waitUntil([&] {
        return shownText(STATION_MESSAGE)
                   .toStdString()
                   .rfind("The station cannot start: --serial: the counter file " + counter +
                              " does not exist: a serial sequence never starts over by itself",
                          0) == 0;
    })) << shownText(STATION_MESSAGE).toStdString();
    EXPECT_FALSE(stationRunning());
    // The refusal must not create the file either, or a second press of Start would begin a new
    // sequence.
    EXPECT_FALSE(std::ifstream(counter).good());

    // The operator puts the counter back with the next free number. The job and the window stay as
    // they are, and Start is simply pressed again.
    std::ofstream(counter) << "9\n";
    click(STATION_START);
    ASSERT_TRUE(waitUntil([] { return ledText(1) == "PASS" && ledText(2) == "PASS"; }, 30000))
        << shownText(STATION_MESSAGE).toStdString();
    // Just the beginning is compared, up to the line number, which depends on how many lines the
    // saved job has.
    EXPECT_TRUE(
        shownText(STATION_MESSAGE).toStdString().find("Note: job file " + job + ": line ") !=
        std::string::npos)
        << shownText(STATION_MESSAGE).toStdString();
    EXPECT_TRUE(shownText(STATION_MESSAGE).toStdString().find("serial-start is ignored") !=
                std::string::npos)
        << shownText(STATION_MESSAGE).toStdString();
    click(STATION_STOP);
    ASSERT_TRUE(waitUntil([] { return !stationRunning(); }, 5000));
    // The two units took 9 and 10, and the file holds the next number to use. Had the old start of
    // 5 been followed, it would say 7.
    EXPECT_EQ(korvex_test::readFile(counter), "11\n");
}

// ---- The shape of the window ------------------------------------------------------------------
//
// With 2 and with 8 slots, at its minimum size, the station window cuts no
// text and overlaps nothing, with the longest texts of each place. Run once
// per QT_SCALE_FACTOR: ctest runs it at 1, 1.5 and 2. The screenshots go to the
// build folder's screenshots/ (station-8-150.png: 8 slots at 150 %).

class StationShape : public StationWindowTest, public ::testing::WithParamInterface<int> {};

// Fills each place with its longest text, shrinks the window to its minimum size and searches it
// for cut or overlapping widgets. Nothing runs: the texts are set directly and the snapshots and
// unit ends are made up.
TEST_P(StationShape, NothingIsCutAtTheMinimumSize)
{
    const int slotCount = GetParam();
    openStation();
    QWidget *window = QtViewPanelWidget(panelStationHandle);
    ASSERT_NE(window, nullptr);
    SetCtrlVal(panelStationHandle, STATION_JOB_FILE,
               "/srv/production/line-a/jobs/controller-board-rev-c-release.job");
    SetCtrlVal(panelStationHandle, STATION_JOB_NAME, "controller-board-rev-c-release.job");
    SetCtrlVal(panelStationHandle, STATION_FLASH_FILE,
               "CRC-32 1A2B3C4D, /srv/production/line-a/firmware/controller-board/releases/"
               "controller-board-rev-c-2.14.0-with-bootloader-check.hex");
    SetCtrlVal(panelStationHandle, STATION_EEPROM_FILE,
               "CRC-32 5E6F7A8B, /srv/production/line-a/firmware/calibration.eep");
    SetCtrlVal(panelStationHandle, STATION_MESSAGE,
               "The station has ended in the middle of a unit: that unit is incomplete. Program "
               "it again.");
    showStationTiles(slotCount, true);
    // The remainder of n by 3 picks the kind of tile: 1, 4 and 7 show a failure with a long
    // reason, 2, 5 and 8 a pass that waits for the operator, 3 and 6 a unit being programmed. With
    // two slots it is one failure and one pass.
    for (int n = 1; n <= slotCount; ++n) {
        SlotStatus s = slot(n, "/dev/ttyUSB7", 12345, "programming EEPROM");
        s.hasSerial = true;
        // Above the range of 32 bits on purpose: slot 1 gets 4294967297, ten digits wide.
        s.serial = 4294967296ULL + n;
        s.percent = 55;
        s.secondsLeft = 125;
        if (n % 3 == 1) {
            s.phase = "waiting";
            s.last = SlotStatus::Result::Fail;
            s.reason = "COM9 (/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0) "
                       "disappeared during the upload.";
            s.remedy = "Check the cable and the adapter, then program the unit again.";
        } else if (n % 3 == 2) {
            s.last = SlotStatus::Result::Pass;
            s.phase = "waiting";
            s.waitingForOperator = true;
        }
        showSlotStatus(s);
    }
    showStationTotals({123456, 7890, 131346});
    // The run's figures with their longest texts: slot 1 slow, the others
    // with fewer than 10 units (with 2 slots: 10, else none would be slow).
    double now = 0;
    setStationClock([&now] { return now; });
    startRunFigures();
    for (int k = 0; k < 10; ++k)
        for (int n = 1; n <= slotCount; ++n)
            if (n == 1 || k < 9 || slotCount == 2)
                unitEnds(n, n == 1 ? 123.45 : 25.67 + k, k == 3 ? "programming failed" : "done");
    // One second short of an hour, so the rate still uses its longer wording with the minutes
    // since the start.
    now = 3599;
    showRunFigures(false);
    pump(200);
    // Proves that the scale factor has taken effect; otherwise the runs at other scales would
    // repeat the first one unnoticed.
    if (const char *scale = std::getenv("QT_SCALE_FACTOR")) {
        EXPECT_DOUBLE_EQ(window->devicePixelRatioF(), std::atof(scale));
    }
    // The minimum size can change once the layout has been worked out again at the new size, so
    // the window is asked anew after each step, at most four times. The ASSERT below fails if it
    // has not settled by then.
    for (int i = 0; i < 4 && window->size() != window->minimumSize(); ++i) {
        window->resize(window->minimumSize());
        pump(100);
    }
    const QSize minimum = window->minimumSize();
    ASSERT_EQ(window->size(), minimum);
    // Goes into the XML report of Google Test, where the sizes of the runs can be compared.
    RecordProperty("minimum", QStringLiteral("%1x%2 at scale %3")
                                  .arg(minimum.width())
                                  .arg(minimum.height())
                                  .arg(window->devicePixelRatioF())
                                  .toStdString());
    // The layout follows the resize through posted events: a busy machine
    // takes a while to deliver them.
    QStringList cut;
    // The return value is left unused: `cut` keeps the findings of the last look, and the check
    // below prints them when the time is up.
    waitUntil([&] {
        cut = korvex_test::cutOrOverlapping(window);
        return cut.isEmpty();
    });
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
    const QString folder = QStringLiteral(KORVEX_BIN_DIR "/../screenshots");
    QDir().mkpath(folder);
    // Adding 0.5 rounds to the nearest whole percent, so a ratio of 1.5 gives 150 even if it is
    // stored slightly lower.
    const int percent = static_cast<int>(window->devicePixelRatioF() * 100 + 0.5);
    // Reached also when widgets were cut, because EXPECT does not end the test; the picture is
    // then there to look at.
    EXPECT_TRUE(window->grab().save(
        QStringLiteral("%1/station-%2-%3.png").arg(folder).arg(slotCount).arg(percent)));
}

// Two slots leave the window nearly empty and eight fill all the tiles it can show, so the two
// ends of the layout are covered.
INSTANTIATE_TEST_SUITE_P(Slots, StationShape, ::testing::Values(2, 8));

}  // namespace
