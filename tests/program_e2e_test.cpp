// Programming runs end to end: bootloaderProgram against korvex-sim on a
// pseudo-terminal, checked on the wire (the simulator's transcript), in the
// log, on the status LED, on the progress bar and in the device's memory.

#include "program_fixture.h"

#include "handlers/gui_jobs.h"
#include "jobs/hex_loader.h"
#include "jobs/programming.h"
#include "panel_model.h"
#include "rs232.h"
#include "state/config.h"
#include "state/controls.h"
#include "syscalls.h"
#include "userint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

const int kFlash = 1;
const int kEeprom = 2;
const double kLinePauseS = 0.008;
const double kWakePauseS = 1.0;
const double kRs485PauseS = 0.1;

// The example run: 16 bytes 00..0F at 0, AA 55 at 0x10.
const char kExampleBody[] = "for i in range(16): ih[i] = i\nih[0x10] = 0xAA\nih[0x11] = 0x55\n";
// The checksum is the two's complement of the sum of the record's bytes: count 0x10 plus data 0x78
// is 0x88, and 0x100 - 0x88 = 0x78.
const std::string kExampleLine1 = ":10000000000102030405060708090A0B0C0D0E0F78\n";
// The example has only AA 55 here; the block is filled up to 16 bytes with 0xFF. The bytes sum to
// 0xF11, and 0x100 - 0x11 = 0xEF.
const std::string kExampleLine2 = ":10001000AA55FFFFFFFFFFFFFFFFFFFFFFFFFFFFEF\n";
const std::string kEndRecord = ":00000001FF\n";

// The example file with the second record's checksum off by one.
const char kCorruptFile[] = ":10000000000102030405060708090A0B0C0D0E0F78\n"
                            ":02001000AA55EE\n"
                            ":00000001FF\n";

bool startsWith(const std::string &text, const std::string &head)
{
    return text.compare(0, head.size(), head) == 0;
}

bool endsWith(const std::string &text, const std::string &tail)
{
    // The length is checked first: for a shorter text the unsigned subtraction would wrap and
    // compare would throw std::out_of_range.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string uploadLog(const std::string &path)
{
    return "Loading hex file " + path + "...\r\nParsing hex file...\r\n" +
           "Uploading hex file to bootloader:\r\n";
}

void expectLedSteps(const std::vector<LedStep> &actual, const std::vector<LedStep> &expected)
{
    // The counts must agree before the loop indexes `actual` by the length of `expected`. The
    // fatal failure leaves only this helper; the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].label, expected[i].label) << "step " << i;
        EXPECT_EQ(actual[i].onColour, expected[i].onColour)
            << "step " << i << " " << expected[i].label;
    }
}

void expectPausesOfAtLeast(const std::vector<double> &pauses, double seconds, std::size_t lines)
{
    ASSERT_EQ(pauses.size(), lines);
    for (std::size_t i = 0; i < pauses.size(); ++i)
        EXPECT_GE(pauses[i], seconds) << "record line " << i + 1;
}

class ProgramRun : public ProgramFixture {
protected:
    std::string exampleFile()
    {
        const std::string path = workFile("example.hex");
        EXPECT_TRUE(makeIntelHex(kExampleBody, path));
        return path;
    }

    // After the run the buttons are back as the rules allow: here, with the
    // memory's path set and the link open, usable.
    void expectButtonsUsable(int memory = kFlash)
    {
        EXPECT_FALSE(dimmed(TABPAGE_CONNECT));
        EXPECT_FALSE(dimmed(memory == kFlash ? TABPAGE_PROGRAM_FLASH : TABPAGE_PROGRAM_EEPROM));
        EXPECT_FALSE(dimmed(TABPAGE_START_APPLICATION));
        // Looks back at the run itself: besides being usable now, the buttons must have been
        // dimmed while it went on.
        EXPECT_TRUE(buttonsDimmedWhileRunning());
    }
};

// ---- Good runs --------------------------------------------------------------------------------

struct GoodRun {
    // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char *name;
    int memory;
    int rs485;
    std::vector<std::string> faults;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of GoodRun;
// failures then show the row's name instead of its raw bytes.
void PrintTo(const GoodRun &run, std::ostream *out)
{
    *out << run.name;
}

class ExampleRun : public ProgramRun, public ::testing::WithParamInterface<GoodRun> {};

// The example exchange of the protocol, byte for byte, for flash and EEPROM,
// plain and RS-485, and with noise before every answer.
TEST_P(ExampleRun, WireLogStatusAndMemory)
{
    const GoodRun &run = GetParam();
    std::vector<std::string> args;
    for (const std::string &fault : run.faults)
        args.insert(args.end(), {"--fault", fault});
    config.flagRS485 = run.rs485;
    ASSERT_TRUE(startConnected(args));
    const std::string path = exampleFile();

    // Recording starts after the connection is up, so the pauses measured below are those of the
    // run's own writes.
    recordPortIo();
    EXPECT_EQ(program(run.memory, path), ProgramOutcome::Done);

    const std::string command = run.memory == kFlash ? "pf\n" : "pe\n";
    const std::string wire = "\n" + command + kExampleLine1 + kExampleLine2 + kEndRecord;
    EXPECT_EQ(receivedSinceConnect(wire), wire);

    const std::string log = logSinceConnect();
    const std::string head = uploadLog(path) + "+\r\nUpload successful!\r\n";
    EXPECT_TRUE(startsWith(log, head)) << log;
    // substr throws if it starts past the end; the clamp turns a log that is too short into empty
    // `stats`, which fails the check below with a readable message.
    const std::string stats = log.substr(std::min(head.size(), log.size()));
    // Two data records of 16 image bytes; the rate of those bytes at the end.
    EXPECT_TRUE(startsWith(stats, "Sent 32 bytes of firmware in 3 records in ") &&
                endsWith(stats, "B/s).\r\n"))
        << stats;

    expectLedSteps(ledSteps(),
                   {{"Reading...", VAL_YELLOW}, {"Uploading", VAL_YELLOW}, {"Done!", VAL_GREEN}});
    EXPECT_EQ(intValue(TABPAGE_STATUS_LED), 1);
    // Two data blocks give two positions of the bar, 0 for the first and 100 for the second; the
    // end record adds no step.
    EXPECT_EQ(progressSteps(), (std::vector<double>{0.0, 100.0}));
    // The bar's counts end at every record, the end record included.
    korvex::ControlState bar;
    ASSERT_TRUE(korvex::GetControlState(tabMainPanelHandle, TABPAGE_PROGRESS, &bar));
    EXPECT_EQ(bar.progressDone, 3);
    EXPECT_EQ(bar.progressTotal, 3);
    expectButtonsUsable(run.memory);

    // Pauses, taken at the port's system calls: 1 s after the wake byte,
    // 0.1 s after the command in RS-485 mode, 8 ms before every line.
    EXPECT_GE(secondsBetweenWrites("\n", command), kWakePauseS);
    // The write after the command is the first record line, so the RS-485 pause and the line's own
    // pause add up: at least 0.108 s.
    if (run.rs485 == 1) {
        EXPECT_GE(secondsBetweenWrites(command, ":"), kRs485PauseS + kLinePauseS);
    }
    expectPausesOfAtLeast(pausesBeforeLineWrites(), kLinePauseS, 3);

    // The device holds exactly what the loader made of the file.
    std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    unsigned int highest = 0;
    HexFileError error{};
    ASSERT_EQ(loadHexFile(path.c_str(), image.data(), &highest, &error), HEX_LOAD_OK);
    // The value is one past the last byte stored: AA 55 ends at 0x11, so 0x12.
    EXPECT_EQ(highest, 0x12u);
    const std::string memory = readFileBytes(run.memory == kFlash ? flashOut() : eepromOut());
    // Compared as a plain truth value, so a mismatch does not print two whole memory images.
    EXPECT_TRUE(memory == std::string(image.begin(), image.end()));
}

// EepromRs485 is the one row with rs485 set, so it alone checks the pause after the command; the
// noise row expects the same wire, log and memory as the plain flash row.
INSTANTIATE_TEST_SUITE_P(Runs, ExampleRun,
                         ::testing::Values(GoodRun{"Flash", kFlash, 0, {}},
                                           GoodRun{"EepromRs485", kEeprom, 1, {}},
                                           GoodRun{"FlashWithNoise", kFlash, 0, {"garbage=7"}}),
                         [](const ::testing::TestParamInfo<GoodRun> &test) {
                             return std::string(test.param.name);
                         });

// Blocks of 0xFF below the data are sent, not skipped: 256 of them, then the
// block at 0x1000. The bar moves once per whole percentage, 0 to 100.
TEST_F(ProgramRun, EmptyBlocksAreSentAndProgressMovesByWholePercent)
{
    ASSERT_TRUE(startConnected());
    const std::string path = workFile("at1000.hex");
    const std::string bin = workFile("at1000.bin");
    // The end address is exclusive: 16 bytes, one block, at 0x1000.
    ASSERT_TRUE(runCommand("srec_cat -generate 0x1000 0x1010 -repeat-data 0x12 0x34 0x56 -o '" +
                           path + "' -intel"));
    // The reference is a full image from 0 up to 0xB8000 with the gaps at 0xFF, so it can be
    // compared with the device's whole flash, not only with the block that has data.
    ASSERT_TRUE(
        runCommand("srec_cat '" + path + "' -intel -fill 0xFF 0 0xB8000 -o '" + bin + "' -binary"));

    recordPortIo();
    EXPECT_EQ(program(kFlash, path), ProgramOutcome::Done);

    const std::vector<std::string> lines = recordLines(receivedSinceConnect());
    // 0x1000 / 16 = 256 empty blocks, one block of data and the end record.
    ASSERT_EQ(lines.size(), 258u);
    for (unsigned block = 0; block < 256; ++block) {
        char expected[64];
        // Sum of the count, both address bytes and the data; the type byte is 0. For block 1: 16 +
        // 0 + 16 + 4080 = 0x1010, low byte 0x10, checksum 0xF0.
        unsigned sum = 16 + (block * 16 >> 8) + (block * 16 & 0xFF) + 16 * 0xFF;
        // The outer mask matters for block 0: the sum 0x1000 has the low byte 0, and 0x100 has to
        // print as 00, not 100.
        std::snprintf(expected, sizeof expected, ":10%04X00%s%02X\n", block * 16,
                      std::string(32, 'F').c_str(), (0x100 - (sum & 0xFF)) & 0xFF);
        ASSERT_EQ(lines[block], expected) << "block " << block;
    }
    // The three-byte pattern starts at the block's first byte and breaks off after a 12: the
    // record's bytes sum to 0x33E, and 0x100 - 0x3E = 0xC2.
    EXPECT_EQ(lines[256], ":1010000012345612345612345612345612345612C2\n");
    EXPECT_EQ(lines[257], kEndRecord);
    EXPECT_TRUE(readFileBytes(flashOut()) == readFileBytes(bin));

    const std::vector<double> progress = progressSteps();
    // 257 blocks but 101 steps: a block that stays within the same whole percentage does not move
    // the bar.
    ASSERT_EQ(progress.size(), 101u);
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], double(i));
    expectPausesOfAtLeast(pausesBeforeLineWrites(), kLinePauseS, 258);
}

// An image of one block has no percentage to divide by: the bar shows 100.
TEST_F(ProgramRun, OneBlockShowsFullProgress)
{
    ASSERT_TRUE(startConnected());
    const std::string path = workFile("three.hex");
    ASSERT_TRUE(makeIntelHex("ih[0] = 1\nih[1] = 2\nih[2] = 3\n", path));

    EXPECT_EQ(program(kFlash, path), ProgramOutcome::Done);

    // Three bytes are filled up with 13 of 0xFF to a whole block; the record's bytes sum to 0xD09,
    // which gives the checksum 0xF7.
    const std::string wire = "\npf\n:10000000010203" + std::string(26, 'F') + "F7\n" + kEndRecord;
    EXPECT_EQ(receivedSinceConnect(wire), wire);
    EXPECT_EQ(progressSteps(), (std::vector<double>{100.0}));
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Done!");
}

// A data record of byte count 0 stores nothing but reaches its address: the
// blocks below it go out as 0xFF.
TEST_F(ProgramRun, ARecordOfByteCountZeroIsProgrammedUpToItsAddress)
{
    ASSERT_TRUE(startConnected());
    const std::string path = workFile("count0.hex");
    // Count 0, address 0x0020, type 0: the checksum is 0x100 - 0x20 = 0xE0. The address is where
    // the image ends, so blocks 0x0000 and 0x0010 go out and none at 0x0020.
    std::ofstream(path) << ":00002000E0\n" << kEndRecord;

    EXPECT_EQ(program(kFlash, path), ProgramOutcome::Done);

    const std::string wire = "\npf\n:10000000" + std::string(32, 'F') + "00\n:10001000" +
                             std::string(32, 'F') + "F0\n" + kEndRecord;
    EXPECT_EQ(receivedSinceConnect(wire), wire);
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Done!");
}

// ---- Failures ---------------------------------------------------------------------------------

enum FileKind {
    EXAMPLE_FILE,
    MISSING_FILE,
    CORRUPT_FILE,
    END_RECORD_ONLY,
    CUT_FILE  // the example file's first record alone: no end record
};
// How far the exchange got, as the device saw it. A line that stays unanswered was still sent and
// counts as received.
enum WireKind {
    NOTHING,
    MODE_ONLY,
    FIRST_TWO_LINES,
    ALL_LINES
};

struct FailedRun {
    const char *name;
    std::vector<std::string> faults;
    FileKind file;
    // The log after the connection, with P for the path; when tail is set,
    // the log begins with log and ends with tail.
    std::string log;
    std::string tail;
    std::vector<LedStep> led;
    ProgramOutcome outcome;
    WireKind wire;
    bool printsTimeout;
};

void PrintTo(const FailedRun &run, std::ostream *out)
{
    *out << run.name;
}

// `text` is taken by value and changed in place. The search starts again from the front after each
// replacement, so the path itself must not contain %P.
std::string withPath(std::string text, const std::string &path)
{
    for (std::size_t pos; (pos = text.find("%P")) != std::string::npos;)
        text.replace(pos, 2, path);
    return text;
}

// The same lines as uploadLog() gives, with %P in the path's place because the rows are built
// before the test has a path.
const std::string kUploadLog =
    "Loading hex file %P...\r\nParsing hex file...\r\nUploading hex file to bootloader:\r\n";

class FailingRun : public ProgramRun, public ::testing::WithParamInterface<FailedRun> {};

// Every row of the failure table, through the simulator's faults and files
// that cannot be used.
TEST_P(FailingRun, ReportsAndStops)
{
    const FailedRun &run = GetParam();
    std::vector<std::string> args;
    for (const std::string &fault : run.faults)
        args.insert(args.end(), {"--fault", fault});
    ASSERT_TRUE(startConnected(args));
    // MISSING_FILE has no branch below: the path is named here and nothing is written to it.
    std::string path = workFile("file.hex");
    if (run.file == EXAMPLE_FILE)
        path = exampleFile();
    else if (run.file == CORRUPT_FILE) {
        ASSERT_TRUE(writeFileBytes(path, kCorruptFile));
    } else if (run.file == END_RECORD_ONLY) {
        ASSERT_TRUE(writeFileBytes(path, kEndRecord));
    } else if (run.file == CUT_FILE) {
        // The cut file must be a well-formed first record and nothing else; checking the generated
        // file's beginning ties kExampleLine1 to what the generator really writes.
        const std::string whole = readFileBytes(exampleFile());
        ASSERT_EQ(whole.substr(0, kExampleLine1.size()), kExampleLine1) << whole;
        ASSERT_TRUE(writeFileBytes(path, kExampleLine1));
    }

    // The capture covers just the run and is fetched before the checks, so that their output goes
    // to the real standard output.
    testing::internal::CaptureStdout();
    const ProgramOutcome outcome = program(kFlash, path);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(outcome, run.outcome);
    const std::string log = logSinceConnect();
    if (run.tail.empty()) {
        EXPECT_EQ(log, withPath(run.log, path));
    } else {
        EXPECT_TRUE(startsWith(log, withPath(run.log, path))) << log;
        EXPECT_TRUE(endsWith(log, run.tail)) << log;
    }
    expectLedSteps(ledSteps(), run.led);
    EXPECT_EQ(intValue(TABPAGE_STATUS_LED), 1);
    // Both directions are checked: the line must be there when the row says so and absent
    // otherwise. It ends without a full stop, unlike the text in the log.
    EXPECT_EQ(printed.find("uploadHexLine -> timeout\n") != std::string::npos, run.printsTimeout)
        << printed;
    expectButtonsUsable();

    std::string wire;
    switch (run.wire) {
    case NOTHING:
        break;
    case MODE_ONLY:
        wire = "\npf\n";
        break;
    // The second line is the unanswered one; the end record must not follow it.
    case FIRST_TWO_LINES:
        wire = "\npf\n" + kExampleLine1 + kExampleLine2;
        break;
    case ALL_LINES:
        wire = "\npf\n" + kExampleLine1 + kExampleLine2 + kEndRecord;
        break;
    }
    EXPECT_EQ(receivedSinceConnect(wire), wire);
}

const std::vector<LedStep> kUploadFailed = {
    {"Reading...", VAL_YELLOW}, {"Uploading", VAL_YELLOW}, {"Upload Error", VAL_RED}};

// Two rules of order show in the rows. An unusable file expects an empty wire, so it has to be
// found before the device is woken. A failure on the way into programming mode expects no line
// about the file in the log and no "Reading..." on the LED, so for a good file those may appear
// only once the mode is entered.
INSTANTIATE_TEST_SUITE_P(
    Table, FailingRun,
    ::testing::Values(
        FailedRun{"NoXoff",
                  {"no-xoff"},
                  EXAMPLE_FILE,
                  "Timeout when waiting for XOFF after command.\r\n",
                  "",
                  {{"XOFF Error", VAL_RED}},
                  ProgramOutcome::XoffError,
                  MODE_ONLY,
                  false},
        FailedRun{"ModeRefused",
                  {"refuse-mode"},
                  EXAMPLE_FILE,
                  "Could not enter programming mode: pf-\r\n",
                  "",
                  {{"Mode Fail", VAL_RED}},
                  ProgramOutcome::ModeRefused,
                  MODE_ONLY,
                  false},
        FailedRun{"ModeReplyTooShort",
                  {"refuse-mode=pf"},
                  EXAMPLE_FILE,
                  "Could not enter programming mode: pf\r\n",
                  "",
                  {{"Mode Fail", VAL_RED}},
                  ProgramOutcome::ModeRefused,
                  MODE_ONLY,
                  false},
        FailedRun{"ModeTimeout",
                  {"mode-timeout"},
                  EXAMPLE_FILE,
                  "Timeout when entering programming mode.\r\n",
                  "",
                  {{"Mode Fail", VAL_RED}},
                  ProgramOutcome::ModeTimeout,
                  MODE_ONLY,
                  false},
        FailedRun{"NoXon",
                  {"no-xon"},
                  EXAMPLE_FILE,
                  "Timeout when waiting for XON after command.\r\n",
                  "",
                  {{"XON Error", VAL_RED}},
                  ProgramOutcome::XonError,
                  MODE_ONLY,
                  false},
        FailedRun{
            "MissingFile",
            {},
            MISSING_FILE,
            "Loading hex file %P...\r\nCould not open file %P.\r\nThe file does not exist.\r\n",
            "",
            {{"File Error", VAL_RED}},
            ProgramOutcome::FileError,
            NOTHING,
            false},
        FailedRun{"CorruptFile",
                  {},
                  CORRUPT_FILE,
                  "Loading hex file %P...\r\nParsing hex file...\r\n"
                  "File error in %P, line 2: checksum error (expected 0xEF, found 0xEE)\r\n",
                  "",
                  {{"Reading...", VAL_YELLOW}, {"File Error", VAL_RED}},
                  ProgramOutcome::FileError,
                  NOTHING,
                  false},
        FailedRun{"NothingToProgram",
                  {},
                  END_RECORD_ONLY,
                  "Loading hex file %P...\r\nParsing hex file...\r\n"
                  "File error in %P: no data record\r\n",
                  "",
                  {{"Reading...", VAL_YELLOW}, {"File Error", VAL_RED}},
                  ProgramOutcome::FileError,
                  NOTHING,
                  false},
        FailedRun{"FileWithoutEndRecord",
                  {},
                  CUT_FILE,
                  "Loading hex file %P...\r\nParsing hex file...\r\n"
                  "File error in %P: no end record: the file is incomplete\r\n",
                  "",
                  {{"Reading...", VAL_YELLOW}, {"File Error", VAL_RED}},
                  ProgramOutcome::FileError,
                  NOTHING,
                  false},
        FailedRun{"DataLineUnanswered",
                  {"no-answer-line=2"},
                  EXAMPLE_FILE,
                  kUploadLog + "uploadHexLine -> timeout.\r\nError during upload.\r\n",
                  "",
                  kUploadFailed,
                  ProgramOutcome::UploadError,
                  FIRST_TWO_LINES,
                  true},
        FailedRun{"EndRecordUnanswered",
                  {"no-answer-line=3"},
                  EXAMPLE_FILE,
                  kUploadLog + "uploadHexLine -> timeout.\r\nError during upload.\r\n",
                  "",
                  kUploadFailed,
                  ProgramOutcome::UploadError,
                  ALL_LINES,
                  true}),
    [](const ::testing::TestParamInfo<FailedRun> &test) { return std::string(test.param.name); });

// A device that goes away in the middle of the upload ends the connection:
// the port is closed, nothing more is sent, the window is back to
// unconnected with the failed step's status, the bar without counts, and the
// line under the LED names the port.
TEST_F(ProgramRun, ADeviceThatGoesAwayEndsTheConnection)
{
    ASSERT_TRUE(startConnected({"--fault", "vanish-at-line=2"}));
    const std::string path = exampleFile();
    EXPECT_EQ(program(kFlash, path), ProgramOutcome::PortGone);

    // The sentence is expected twice, as the last line of the log and at the start of the text
    // under the LED, so it is built once here.
    const std::string gone = "COM" + std::to_string(sim_.port()) + " (" + sim_.comPath() +
                             ") disappeared: check the cable and the adapter, then connect again.";
    const std::string log = logSinceConnect();
    // The text between the checked head and tail is the port error's own wording, which the test
    // leaves open.
    EXPECT_TRUE(startsWith(log, withPath(kUploadLog, path) + "uploadHexLine -> port error: "))
        << log;
    EXPECT_TRUE(endsWith(log, ".\r\nError during upload.\r\n" + gone + "\r\n")) << log;
    expectLedSteps(ledSteps(), kUploadFailed);
    EXPECT_EQ(intValue(TABPAGE_STATUS_LED), 1);
    // Under the LED: what to do, and that the flash was left incomplete.
    EXPECT_EQ(text(TABPAGE_STATUS_DETAIL),
              gone + " Wait for the port to come back in the list. The flash is incomplete: the "
                     "last programming failed.");

    EXPECT_EQ(config.flagConnected.load(), 0);
    // Asking the port itself shows that it is closed, not only that the flag was cleared.
    EXPECT_EQ(GetInQLen(sim_.port()), kComNotOpen);
    EXPECT_EQ(label(TABPAGE_CONNECT), "Connect to Bootloader");
    EXPECT_FALSE(dimmed(TABPAGE_CONNECT));
    // Buttons that need a link are dimmed, while the connection's settings, checked next, are open
    // to change again.
    for (int control : {TABPAGE_PROGRAM_FLASH, TABPAGE_PROGRAM_EEPROM, TABPAGE_START_APPLICATION})
        EXPECT_TRUE(dimmed(control)) << "control " << control;
    for (int control : {TABPAGE_COMPORT, TABPAGE_BAUDRATE, TABPAGE_SEND_PRESTRING})
        EXPECT_FALSE(dimmed(control)) << "control " << control;
    EXPECT_EQ(text(TABPAGE_BOOTLOADER_VERSION), "");
    korvex::ControlState bar;
    ASSERT_TRUE(korvex::GetControlState(tabMainPanelHandle, TABPAGE_PROGRESS, &bar));
    EXPECT_EQ(bar.progressTotal, 0);
    EXPECT_EQ(bar.doubleValue, 0.0);

    const std::string wire = "\npf\n" + kExampleLine1 + kExampleLine2;
    EXPECT_EQ(receivedSinceConnect(wire), wire);
}

// ---- The thread-pool function's result --------------------------------------------------------

struct PoolResult {
    const char *name;
    std::vector<std::string> faults;
    bool missingFile;
    int result;            // -1: ended before the upload; 0: the upload was attempted
    bool linkKept = true;  // false: the device went away and the connection ended
};

void PrintTo(const PoolResult &run, std::ostream *out)
{
    *out << run.name;
}

// Tests the number that comes back through the thread pool, which says less than ProgramOutcome: a
// device lost during the upload still gives 0, as the upload was attempted.
class PoolFunction : public ProgramRun, public ::testing::WithParamInterface<PoolResult> {};

TEST_P(PoolFunction, SaysWhetherTheUploadWasAttempted)
{
    const PoolResult &run = GetParam();
    std::vector<std::string> args;
    for (const std::string &fault : run.faults)
        args.insert(args.end(), {"--fault", fault});
    ASSERT_TRUE(startConnected(args));
    const std::string path = run.missingFile ? workFile("missing.hex") : exampleFile();
    testing::internal::CaptureStdout();
    EXPECT_EQ(programThroughPool(kFlash, path), run.result);
    testing::internal::GetCapturedStdout();
    if (run.linkKept) {
        expectButtonsUsable();
    } else {
        EXPECT_EQ(config.flagConnected.load(), 0);
        EXPECT_FALSE(dimmed(TABPAGE_CONNECT));
        EXPECT_TRUE(dimmed(TABPAGE_PROGRAM_FLASH));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, PoolFunction,
    ::testing::Values(PoolResult{"Done", {}, false, 0},
                      PoolResult{"NoXoff", {"no-xoff"}, false, -1},
                      PoolResult{"MissingFile", {}, true, -1},
                      PoolResult{
                          "DeviceVanishesDuringUpload", {"vanish-at-line=2"}, false, 0, false}),
    [](const ::testing::TestParamInfo<PoolResult> &test) { return std::string(test.param.name); });

// ---- Port failures while entering programming mode -------------------------------------------
//
// The port's waits are made to fail once the run reaches a given point; a
// failing port must end the run at once, not be read as a byte or a time-out.

std::atomic<decltype(SystemCallTable::poll)::Function> realPoll{nullptr};
// With realPoll and realRead, keeps the table's entries as they were before the fakes went in, for
// the fakes to pass calls on to. Atomic, so they can be read from whichever thread does the port's
// input and output.
std::atomic<decltype(SystemCallTable::write)::Function> realWrite{nullptr};
std::atomic<decltype(SystemCallTable::read)::Function> realRead{nullptr};
std::atomic<bool> pollFails{false};
std::atomic<bool> sawPlus{false};

// In place from the start of the run but passes calls through until pollFails is set, so the steps
// before the chosen point work as usual.
int failingPoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout)
{
    if (pollFails) {
        errno = EIO;
        return -1;
    }
    return realPoll.load()(fds, count, timeout);
}

// Fails the port's waits once the programming command has been written.
ssize_t armingWrite(int fd, const void *buffer, size_t count)
{
    // The real write goes first, so the device does get the command and only the wait for its
    // answer fails. The match below needs the whole command in one write.
    const ssize_t written = realWrite.load()(fd, buffer, count);
    if (written > 0 && std::string(static_cast<const char *>(buffer), size_t(written)) == "pf\n")
        pollFails = true;
    return written;
}

// Fails the port's waits once the mode reply up to its CR has been read.
ssize_t armingRead(int fd, void *buffer, size_t count)
{
    const ssize_t got = realRead.load()(fd, buffer, count);
    // A failed read returns -1 and skips the loop. The plus sign is remembered in sawPlus, since
    // it and the CR may come in separate reads; a CR with no plus before it does not arm the
    // failure.
    for (ssize_t i = 0; i < got; ++i) {
        const char c = static_cast<const char *>(buffer)[i];
        if (c == '+')
            sawPlus = true;
        else if (c == '\r' && sawPlus)
            pollFails = true;
    }
    return got;
}

struct PortFailure {
    const char *name;
    std::vector<std::string> faults;
    bool afterReply;  // fail after the mode reply, else after the command
    std::string log;
    std::string label;
};

void PrintTo(const PortFailure &run, std::ostream *out)
{
    *out << run.name;
}

class PortFailsInMode : public ProgramRun, public ::testing::WithParamInterface<PortFailure> {};

TEST_P(PortFailsInMode, EndsTheRun)
{
    const PortFailure &run = GetParam();
    std::vector<std::string> args;
    for (const std::string &fault : run.faults)
        args.insert(args.end(), {"--fault", fault});
    // Connecting uses the real calls; the fakes go in afterwards, so only the run meets the
    // failing port.
    ASSERT_TRUE(startConnected(args));
    const std::string path = exampleFile();

    SystemCallTable &calls = SystemCalls();
    // The real entries must be saved before the fakes replace them, or the fakes would have
    // nothing but themselves or a null pointer to pass calls on to. The flags outlive a test, so
    // they are cleared for each row.
    realPoll = calls.poll.get();
    realWrite = calls.write.get();
    realRead = calls.read.get();
    pollFails = false;
    sawPlus = false;
    calls.poll = failingPoll;
    // One arming hook per row: the write hook fails the wait right after the command, the read
    // hook lets the mode reply through and fails the wait after it.
    if (run.afterReply)
        calls.read = armingRead;
    else
        calls.write = armingWrite;

    // The port failed; the status names the step it failed in.
    EXPECT_EQ(program(kFlash, path), ProgramOutcome::PortFailure);
    // Restored before the checks, so anything they do with the port uses the real calls.
    ResetSystemCalls();

    const std::string log = logSinceConnect();
    EXPECT_TRUE(startsWith(log, run.log)) << log;
    EXPECT_NE(log.find("Input/output error"), std::string::npos) << log;
    expectLedSteps(ledSteps(), {{run.label, VAL_RED}});
    EXPECT_EQ(receivedSinceConnect("\npf\n"), "\npf\n");
    // Unlike a device that goes away, this failure leaves the connection up.
    expectButtonsUsable();
}

// The second row also needs `no-xon`: with no XON from the device, the run still has to wait after
// the mode reply and so meets the failing poll, whereas an XON read together with the reply could
// let it pass.
INSTANTIATE_TEST_SUITE_P(
    Waits, PortFailsInMode,
    ::testing::Values(PortFailure{"WaitingForXoff",
                                  {},
                                  false,
                                  "Port error when waiting for XOFF after command: ",
                                  "XOFF Error"},
                      PortFailure{"WaitingForXon",
                                  {"no-xon"},
                                  true,
                                  "Port error when waiting for XON after command: ",
                                  "XON Error"}),
    [](const ::testing::TestParamInfo<PortFailure> &test) { return std::string(test.param.name); });

}  // namespace
