// The Qt view with real widgets (QT_QPA_PLATFORM=offscreen): its life cycle,
// the refresh that follows model changes also from a worker, the panels'
// windows and the event loop.

#include "qt_view_fixture.h"

namespace {

using namespace korvex_test;

TEST_F(QtViewTest, BurstOfWorkerUpdatesIsCoalescedAndEndsOnTheLastValue)
{
    const int p = loadTestPanel();
    ProgressBar_ConvertFromSlide(p, 9);
    auto *stack = widget<QStackedWidget>(p, 9);
    ASSERT_NE(stack, nullptr);
    auto *bar = stack->findChild<QProgressBar *>();
    auto *led = widget<LedWidget>(p, 8);
    ASSERT_TRUE(waitUntil([&] { return stack->currentWidget() == bar; }));

    // As many updates as a full flash image of 0xB8000 bytes in 16-byte lines.
    constexpr int kUpdates = 47104;
    const unsigned long before = QtViewRefreshCount();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 1; i <= kUpdates; ++i) {
            ProgressBar_SetPercentage(p, 9, 100.0 * i / kUpdates * 0.5, "");
            if (i % 500 == 0)  // spread over some refreshes, as a serial line would
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        SetCtrlAttribute(p, 8, ATTR_ON_COLOR, VAL_GREEN);
        SetCtrlAttribute(p, 8, ATTR_LABEL_TEXT, "Done!");
        SetCtrlVal(p, 8, 1);
        SetCtrlVal(p, 10, "+\r\nUpload successful!\r\n");
        done = true;
    });
    // The UI thread keeps running its loop meanwhile, as in the program.
    waitUntil([&] { return done.load(); }, 60000);
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return led->text() == "Done!"; }));

    EXPECT_EQ(bar->value(), 50);
    EXPECT_TRUE(led->isOn());
    EXPECT_EQ(led->currentColor(), QColor(0, 255, 0));
    EXPECT_EQ(widget<QPlainTextEdit>(p, 10)->toPlainText(), "+\nUpload successful!\n");
    const unsigned long refreshes = QtViewRefreshCount() - before;
    EXPECT_GE(refreshes, 1u);
    EXPECT_LT(refreshes, static_cast<unsigned long>(kUpdates / 100)) << refreshes << " refreshes";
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
    QPointer<QWidget> window = QtViewPanelWidget(p);
    ASSERT_NE(QtViewControlWidget(page, 2), nullptr);

    // A worker keeps changing a control while the panel goes.
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop)
            ProgressBar_SetPercentage(p, 9, 10.0, "");
    });
    DiscardPanel(p);
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
    stop = true;
    worker.join();
    settle();
    EXPECT_EQ(QtViewPanelWidget(p), nullptr);
    EXPECT_EQ(QtViewControlWidget(p, 7), nullptr);
    EXPECT_EQ(QtViewControlWidget(page, 2), nullptr);
}

// ---- Event loop ---------------------------------------------------------------------------

TEST_F(QtViewTest, QuitFromAWorkerEndsTheLoopWithItsResult)
{
    loadTestPanel();
    std::thread worker([] {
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
            std::thread([] { QuitUserInterface(5); }).join();  // as the signal thread does
        }
    });
    poll.start(10);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->accept();
        QuitUserInterface(-1);
    });
    guard.start(3000);
    MessagePopup("korvex GUI Message", "shown at start-up");
    EXPECT_TRUE(asked);
    EXPECT_EQ(RunUserInterface(), 5);
    guard.stop();
    poll.stop();

    EXPECT_EQ(runLoop([] { QuitUserInterface(7); }), 7);
}

}  // namespace
