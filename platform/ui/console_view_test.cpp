// The console view on the real panels: what reaches the two streams.

#include "console_view.h"
#include "display/display.h"
#include "handlers/handlers.h"
#include "panel_model.h"
#include "progressbar.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the console view against panels loaded from the real resource files and compares what
// arrives on its streams. The fixture loads the panels and opens two temporary files, install ties
// a view to both, and each test then changes the panels through the program's own helpers and
// reads the files back. A temporary file is no terminal, so drawing has to be forced with Always,
// and the check on control bytes opens a pseudo-terminal instead. The JsonQuoted table at the end
// needs neither panels nor view.
std::string contentOf(FILE *file)
{
    fflush(file);
    std::string text;
    rewind(file);
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

class ConsoleViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The panel model is shared by the whole process, so each test starts by clearing what the
        // last one left.
        korvex::ResetPanelModel();
        korvex::SetResourceDirectory(KORVEX_SOURCE_DIR "/resources");
        registerGuiCallbacks();
        panelHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_MAIN);
        panelLogHandle = LoadPanel(0, RESOURCE_FILE_NAME, RESOURCE_LOG);
        ASSERT_GE(panelHandle, 0) << GetLastUiErrorText();
        ASSERT_GE(panelLogHandle, 0);
        // The status LED and the progress bar sit on this tab page, so install passes its handle
        // and not the main panel's.
        GetPanelHandleFromTabPage(panelHandle, MAIN_TAB, 0, &tabMainPanelHandle);
        progressSetup();
        out_ = tmpfile();
        err_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        ASSERT_NE(err_, nullptr);
    }

    void TearDown() override
    {
        // The view holds both FILE pointers, so it goes before they are closed.
        korvex::InstallView(nullptr);
        // A failed ASSERT ends SetUp early and can leave either file unopened.
        if (out_)
            fclose(out_);
        if (err_)
            fclose(err_);
    }

    // A null out stands for the fixture's own file; a second call in one test replaces the view
    // that the first one installed.
    void install(korvex::ConsoleProgress progress, FILE *out = nullptr, bool quiet = false)
    {
        korvex::ConsoleViewConfig config;
        config.logPanel = panelLogHandle;
        config.logControl = LOG_TEXTBOX;
        config.statusPanel = tabMainPanelHandle;
        config.ledControl = TABPAGE_STATUS_LED;
        config.progressControl = TABPAGE_PROGRESS;
        config.out = out ? out : out_;
        config.err = err_;
        config.progress = progress;
        config.quiet = quiet;
        korvex::UseConsoleView(config);
    }

    FILE *out_ = nullptr;
    FILE *err_ = nullptr;
};

TEST_F(ConsoleViewTest, LogAsTheWindowShowsIt)
{
    // Written before the view exists, so it must not turn up in the output.
    logAppendText("before the view\r\n");
    install(korvex::ConsoleProgress::Never);
    logAppendLine("Trying to open port COM3 with 19200 baud...");
    logAppendText("Found korvex bootloader version 2.4\r\n");
    logAppendText("+\r\nUpload successful!\r\n");
    // The pair CR LF is split over two calls here and must still give one line end, while the lone
    // CR in the next text gives one of its own.
    logAppendText("split\r");
    logAppendText("\nlone\rend\r\n");
    // Clearing prints nothing by itself, and the text after it must appear once, without the old
    // lines.
    logClear();
    logAppendText("after clear\r\n");
    EXPECT_EQ(contentOf(out_), "Trying to open port COM3 with 19200 baud...\n"
                               "Found korvex bootloader version 2.4\n"
                               "+\nUpload successful!\n"
                               "split\nlone\nend\n"
                               "after clear\n");
    EXPECT_EQ(contentOf(err_), "");
}

TEST_F(ConsoleViewTest, AnActivityLineStaysBelowWhatIsPrintedUntilTheStatusChanges)
{
    // 24 columns leave room for 23 characters, which is why the long text is cut right after "and
    // ".
    setenv("COLUMNS", "24", 1);
    install(korvex::ConsoleProgress::Always);
    korvex::ConsoleViewShowActivity("waiting, 15 s left and a long tail");
    logAppendText("a log line\r\n");
    korvex::ConsoleViewNote("a note");
    korvex::ConsoleViewShowActivity("waiting, 14 s left");
    statusSet(VAL_GREEN, "Connected!");
    // The status has already removed the line, so this call must not write a second erase
    // sequence.
    korvex::ConsoleViewEndActivity();
    logAppendText("after\r\n");
    EXPECT_EQ(contentOf(out_), "a log line\nafter\n");
    // Cut to the width, taken away for each line printed and drawn again
    // below it; a status ends it.
    EXPECT_EQ(contentOf(err_), "\r\033[Kwaiting, 15 s left and \r\033[K"
                               "\r\033[Kwaiting, 15 s left and \r\033[Ka note\n"
                               "\r\033[Kwaiting, 15 s left and \r\033[Kwaiting, 14 s left"
                               "\r\033[Kstatus: Connected!\n");
}

TEST_F(ConsoleViewTest, QuietKeepsOnlyMessagesAndDrawsNothing)
{
    // Quiet has to win over Always, which would otherwise draw into the file.
    install(korvex::ConsoleProgress::Always, nullptr, true);
    korvex::ConsoleViewShowActivity("waiting, 15 s left");
    logAppendText("a log line\r\n");
    statusSet(VAL_YELLOW, "Uploading");
    ProgressBar_SetCounts(tabMainPanelHandle, TABPAGE_PROGRESS, 50, 100, "records");
    progressSet(50.0);
    progressSet(100.0);
    MessagePopup("korvex GUI Message", "Cannot open Port: COM5!");
    statusSet(VAL_RED, "No Port");
    // No bar was drawn, so the flush must not add a line end to the error stream.
    korvex::ConsoleViewFlush();
    EXPECT_EQ(contentOf(out_), "");
    EXPECT_EQ(contentOf(err_), "Cannot open Port: COM5!\n");
}

TEST_F(ConsoleViewTest, StatusChangesAndMessagesGoToTheErrorStream)
{
    install(korvex::ConsoleProgress::Never);
    statusLabel("Status");  // as the resource file has it: no change
    statusLed(0);
    statusSet(VAL_GREEN, "Connected!");
    // The label is the same as before, so the output drops the call even though the LED has
    // changed.
    statusSet(VAL_RED, "Connected!");  // colour only
    MessagePopup("korvex GUI Message",
                 "Cannot open Port: COM5!\n\nProbably used by another application?");
    statusSet(VAL_RED, "No Port");
    EXPECT_EQ(contentOf(err_), "status: Connected!\n"
                               "Cannot open Port: COM5!\n\nProbably used by another application?\n"
                               "status: No Port\n");
    EXPECT_EQ(contentOf(out_), "");
}

TEST_F(ConsoleViewTest, ProgressBarWithCountsEndsOnItsOwnLine)
{
    // A file has no window size: the width comes from COLUMNS, wide enough
    // here for the whole bar.
    setenv("COLUMNS", "200", 1);
    install(korvex::ConsoleProgress::Always);
    // Opens a run of progress without drawing it; the status that follows ends it without leaving
    // an empty line.
    progressSet(0.0);  // a reset draws nothing
    statusSet(VAL_YELLOW, "Uploading");
    progressSet(0.0);
    ProgressBar_SetCounts(tabMainPanelHandle, TABPAGE_PROGRESS, 50, 100, "records");
    progressSet(50.0);
    // Takes the bar away, prints, and draws it again, so the half-full bar may stand in the file
    // more than once.
    logAppendText("while uploading\r\n");
    progressSet(100.0);
    // Equals the value that the last bar ended with, which is the case that progress turns away.
    progressSet(100.0);  // set again: no second bar
    statusSet(VAL_GREEN, "Done!");

    const std::string err = contentOf(err_);
    // Half of the widest bar's 30 places are filled. The text stops before the rate, which depends
    // on how fast the test runs, and the comparison is a search for the same reason.
    const std::string half = "[###############...............]  50%  0:00  50/100 records";
    const std::string full = "[##############################] 100%";
    ASSERT_NE(err.find(half), std::string::npos) << err;
    ASSERT_NE(err.find(full), std::string::npos) << err;
    EXPECT_LT(err.find("status: Uploading\n"), err.find(half));
    // The first and the last match are the same, so the full bar was drawn exactly once.
    EXPECT_EQ(err.find(full), err.rfind(full));
    // The bar's last line ends before the next status.
    EXPECT_NE(err.find("\nstatus: Done!\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("status: Done!"), err.rfind("status:"));
    EXPECT_EQ(contentOf(out_), "while uploading\n");
}

TEST_F(ConsoleViewTest, NoBarUnlessAsked)
{
    install(korvex::ConsoleProgress::Never);
    progressSet(30.0);
    progressSet(100.0);
    EXPECT_EQ(contentOf(err_), "");
    // Auto: an error stream that is a file is no terminal.
    install(korvex::ConsoleProgress::Auto);
    // The new view starts with no ended bar to compare with, so this value is not turned away as a
    // repeat.
    progressSet(40.0);
    progressSet(100.0);
    EXPECT_EQ(contentOf(err_), "");
}

TEST_F(ConsoleViewTest, DeviceControlBytesCannotDriveATerminal)
{
    // The master end reads what is written to the slave; O_NOCTTY keeps the pair from becoming the
    // test's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    FILE *terminal = fdopen(slave, "w");
    ASSERT_NE(terminal, nullptr);
    // The slave is passed as the log stream, and because it is a terminal the replacement of
    // control bytes is switched on.
    install(korvex::ConsoleProgress::Never, terminal);
    logAppendText("Wrong bootloader found: \x1b[2J\x07.\r\n");
    fflush(terminal);

    std::string seen;
    pollfd watch{master, POLLIN, 0};
    // Reads until the full stop that ends the message, as the text may arrive in pieces; two
    // seconds of silence end the wait, and the check below then fails instead of hanging.
    while (seen.find('.') == std::string::npos && poll(&watch, 1, 2000) > 0) {
        char buffer[256];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    korvex::InstallView(nullptr);
    // Closes the slave descriptor too, since fdopen handed it over to the stream.
    fclose(terminal);
    close(master);
    // Only the escape and bell bytes become '?'; the printable rest of the sequence stays
    // readable.
    EXPECT_NE(seen.find("Wrong bootloader found: ?[2J?."), std::string::npos) << seen;
}

}  // namespace

namespace {

TEST(JsonQuoted, EveryTextBecomesOneValidJsonString)
{
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Texts with a null byte need the constructor that takes a length, as a plain literal would
    // end at the null.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\r\n\t\x01\x7f", 5), "\"\\u000d\\u000a\\u0009\\u0001\\u007f\""},
        {std::string("\0x", 2), "\"\\u0000x\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5\""},
        // Bytes that are no UTF-8: each one as the Latin-1 character.
        {"\xff", "\"\\u00ff\""},
        {"\xff\x80\x80", "\"\\u00ff\\u0080\\u0080\""},  // no lead byte of any length
        {"\xc3", "\"\\u00c3\""},                        // cut short at the end
        {"\xe2\x82x", "\"\\u00e2\\u0082x\""},           // cut short before a plain byte
        {"\x80\xc0\xaf", "\"\\u0080\\u00c0\\u00af\""},
    };
    for (const Case &c : cases) {
        // Adds the expected string to a failure's report, which shows the case that broke.
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(korvex::JsonQuoted(c.text), c.quoted);
    }
}

}  // namespace
