// The Qt view's controls with real widgets (QT_QPA_PLATFORM=offscreen): each
// kind shows the model, and operator input becomes events for the handlers.

#include "qt_view_fixture.h"

namespace {

using namespace korvex_test;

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
    EXPECT_EQ(led->currentColor(), QColor(0x80, 0x80, 0x80));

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
    EXPECT_TRUE(widget<QRadioButton>(p, 3)->isHidden());
    EXPECT_EQ(line->text(), "/tmp/app.hex");

    // An equal text is left alone, so the operator's cursor stays where it is.
    line->setCursorPosition(4);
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
    EXPECT_EQ(led->currentColor(), QColor(255, 255, 0));
}

TEST_F(QtViewTest, TextBoxAppendsOnlyNewTextAndRedrawsAfterAReset)
{
    const int p = loadTestPanel();
    auto *box = widget<QPlainTextEdit>(p, 10);
    ASSERT_NE(box, nullptr);

    InsertTextBoxLine(p, 10, -1, "Trying to open port COM3 with 19200 baud...");
    SetCtrlVal(p, 10, "Connected!\r\n");
    SetCtrlVal(p, 10, "half a line\r");  // the "\n" comes with the next text
    ASSERT_TRUE(waitUntil([&] { return box->toPlainText().contains("half a line"); }));
    SetCtrlVal(p, 10, "\nlone\rcarriage return\r\n");
    ASSERT_TRUE(waitUntil([&] { return box->toPlainText().contains("carriage"); }));
    EXPECT_EQ(box->toPlainText(),
              "Trying to open port COM3 with 19200 baud...\nConnected!\nhalf a line\nlone\n"
              "carriage return\n");

    // Bytes that are not UTF-8 show one character per byte.
    SetCtrlVal(p, 10, "reply \xfe\xff\r\n");
    ASSERT_TRUE(waitUntil(
        [&] { return box->toPlainText().endsWith(QString::fromLatin1("reply \xfe\xff\n")); }));

    // Enough lines to scroll: the box follows the end.
    std::thread worker([p] {
        for (int i = 0; i < 200; ++i)
            SetCtrlVal(p, 10, "line of the log\r\n");
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return box->toPlainText().count("line of the log") == 200; }));
    QScrollBar *scroll = box->verticalScrollBar();
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());

    ResetTextBox(p, 10, "");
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
    EXPECT_EQ(modelInt(p, 1), 3);
    EXPECT_EQ(countEvents(p, 1, EVENT_VAL_CHANGED), 1);
    leftClick(combo);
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
        std::string stored;
    };
    const std::vector<Case> cases = {
        {bytes, 4, "boot", "boot"},
        {bytes, 4, "0123456789", "01234567"},  // cut at 8 bytes
        {bytes, 4, QString::fromUtf8("\xc3\xa9\xe2\x82\xac!"),
         "\xe9!"},  // no byte for the euro sign
        {path, 5,
         QString::fromUtf8("/tmp/gr\xc3\xbc\xc3\x9f"
                           "e.hex"),
         "/tmp/gr\xc3\xbc\xc3\x9f"
         "e.hex"},
        {path, 5, QString(45, 'a'), std::string(40, 'a')},
        {path, 5, QString(20, QChar(0xe9)) + "a", QString(20, QChar(0xe9)).toUtf8().toStdString()},
    };
    for (const Case &c : cases) {
        c.field->clear();
        typeText(c.field, c.typed);
        const int commits = countEvents(p, c.control, EVENT_COMMIT);
        sendKey(c.field, Qt::Key_Return);
        EXPECT_EQ(modelText(p, c.control), c.stored) << c.typed.toStdString();
        EXPECT_EQ(countEvents(p, c.control, EVENT_COMMIT), commits + 1) << c.typed.toStdString();
    }

    // Leaving a field commits only what the operator changed.
    const int commits = countEvents(p, 5, EVENT_COMMIT);
    emit path->editingFinished();
    EXPECT_EQ(countEvents(p, 5, EVENT_COMMIT), commits);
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
    ASSERT_TRUE(waitUntil([&] { return line->text() == "kept"; }));

    // A worker dims them; before the view has caught up, the widgets still
    // look usable, but the model refuses what the operator does.
    std::thread worker([p] {
        for (int control : {1, 2, 4, 7})
            SetCtrlAttribute(p, control, ATTR_DIMMED, 1);
    });
    worker.join();
    ASSERT_TRUE(button->isEnabled());
    button->click();
    check->click();
    sendKey(combo, Qt::Key_Down);
    line->selectAll();
    typeText(line, "new");
    sendKey(line, Qt::Key_Return);
    EXPECT_EQ(eventTotal(), 0u);
    EXPECT_EQ(modelInt(p, 2), 0);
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
    leftClick(button);
    EXPECT_EQ(countEvents(p, 7, EVENT_COMMIT), 1);
}

TEST_F(QtViewTest, DroppedFileFillsThePathFieldAndCommitsIt)
{
    const int p = loadTestPanel();
    auto *path = widget<QLineEdit>(p, 5);
    auto *other = widget<QLineEdit>(p, 4);
    ASSERT_TRUE(path && other);
    const QString file = QDir(dir_->path()).filePath(QString::fromUtf8("fl\xc3\xa4sh.hex"));

    auto drop = [](QWidget *target, const QList<QUrl> &urls) {
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        return enter.isAccepted();
    };

    // Not a local file: refused.
    EXPECT_FALSE(drop(path, {QUrl("https://example.com/app.hex")}));
    EXPECT_EQ(countEvents(p, 5, EVENT_COMMIT), 0);

    EXPECT_TRUE(drop(path, {QUrl::fromLocalFile(file), QUrl::fromLocalFile("/tmp/second.hex")}));
    EXPECT_EQ(path->text(), file);
    EXPECT_EQ(modelText(p, 5), file.toUtf8().toStdString());
    EXPECT_EQ(countEvents(p, 5, EVENT_COMMIT), 1);

    // A path longer than the field's capacity is not cut short: refused,
    // with a word why.
    QString told;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            told = box->text();
            box->accept();
        }
    });
    answer.start(10);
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

}  // namespace
