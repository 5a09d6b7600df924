// The Qt view's pop-ups with real widgets (QT_QPA_PLATFORM=offscreen): message
// boxes from the UI thread and from a worker, and the file dialog.

#include "qt_view_fixture.h"

namespace {

using namespace korvex_test;

TEST_F(QtViewTest, MessagePopupFromAWorkerWaitsForTheOperator)
{
    loadTestPanel();
    std::atomic<bool> returned{false};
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
        if (qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) && !quitting) {
            quitting = true;
            QuitUserInterface(0);
        }
    });
    EXPECT_TRUE(quitting);
    QElapsedTimer timer;
    timer.start();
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
            QMetaObject::invokeMethod(dialog, "accept");
        } else {
            dialog->reject();
        }
    });
    poll.start(10);

    char path[1024] = "previous.hex";
    int result = FileSelectPopup("", "*.hex", "*.hex;*.a43", "Select Flash Hexfile",
                                 VAL_SAVE_BUTTON, 0, 0, 1, 1, path, sizeof path);
    EXPECT_EQ(result, VAL_EXISTING_FILE_SELECTED);
    EXPECT_EQ(QString::fromLocal8Bit(path), file);
    EXPECT_EQ(filters, QStringList({"HEX files (*.hex *.a43)", "All files (*)"}));

    // A path that the buffer cannot hold is not cut short: refused, the buffer kept.
    char small[8] = "old.hex";
    result = FileSelectPopup("", "*.hex", "*.hex;*.a43", "Select Flash Hexfile", VAL_SAVE_BUTTON, 0,
                             0, 1, 1, small, sizeof small);
    EXPECT_EQ(result, UIE_PATH_TOO_LONG);
    EXPECT_STREQ(small, "old.hex");

    accept = false;
    result = FileSelectPopup("", "*.hex;*.eep", "*.hex;*.a43;*.eep", "Select Eeprom Hexfile",
                             VAL_SAVE_BUTTON, 0, 0, 1, 1, path, sizeof path);
    EXPECT_EQ(result, VAL_NO_FILE_SELECTED);
    EXPECT_EQ(QString::fromLocal8Bit(path), file);
    EXPECT_EQ(filters, QStringList({"HEX files (*.hex *.a43 *.eep)", "All files (*)"}));

    // A named entry keeps its name, after the patterns.
    result =
        FileSelectPopup("", "*.hex", "*.hex;*.a43;Firmware files (*.hex *.srec *.elf)",
                        "Select Flash Hexfile", VAL_SAVE_BUTTON, 0, 0, 1, 1, path, sizeof path);
    EXPECT_EQ(result, VAL_NO_FILE_SELECTED);
    EXPECT_EQ(filters, QStringList({"HEX files (*.hex *.a43)",
                                    "Firmware files (*.hex *.srec *.elf)", "All files (*)"}));
}

// The Browse buttons with a file whose path the path fields cannot hold: the
// old path stays, and the operator is told why.
TEST_F(QtViewTest, BrowsingToAPathTooLongForTheFieldKeepsTheOldPath)
{
    loadTestPanel();  // the temporary directory
    QString deep = dir_->path();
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
        char *path;
        int (*handler)(int, int, int, void *, int, int);
    } browse[] = {
        {TABPAGE_FLASH_HEXFILE, config.pathToFlashHexfile, buttonSelectFlashHexfile},
        {TABPAGE_EEPROM_HEXFILE, config.pathToEepromHexfile, buttonSelectEepromHexfile},
    };
    for (const auto &b : browse) {
        SCOPED_TRACE(b.field);
        told.clear();
        CopyText(b.path, TEXT_FIELD_SIZE, "/old/app.hex");
        SetCtrlVal(tabMainPanelHandle, b.field, b.path);
        b.handler(tabMainPanelHandle, 0, EVENT_COMMIT, nullptr, 0, 0);
        EXPECT_STREQ(b.path, "/old/app.hex");
        EXPECT_EQ(modelText(tabMainPanelHandle, b.field), "/old/app.hex");
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0], "korvex GUI Message|The path of the chosen file is longer than 1023 "
                           "bytes, the most a path field holds. The path stays as it was.");
    }
}

}  // namespace
