// The main window against korvex-sim: the options page (a raw binary's
// address, the CRC-32, what an ELF file leaves out, the reset, RTS framing),
// the log saved to a file, and Browse in the current file's folder.
#include "main_window_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace main_window;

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
