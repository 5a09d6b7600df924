// The main window against korvex-sim: the firmware file summaries, the log
// beside korvex-flash's, the time left of an upload, a device gone in the
// middle, the question before leaving a run, and programming again when the
// flash file changes.
#include "main_window_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace main_window;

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
