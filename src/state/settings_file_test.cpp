// The settings file as the program reads and writes it: the exact file
// written from the defaults, hand-edited files read and written back, and
// round trips of any settings, all through readSettingsFile and
// writeSettingsFile.

#include "state/settings_file.h"

#include "state/config.h"

#include "flash_process.h"
#include "syscalls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using korvex_test::readFile;
using korvex_test::TempDir;

const char kSection[] = SETTINGS_SECTION;

// The eleven settings as the program keeps them, with its defaults.
struct Settings {
    // These values must equal what setConfigDefaults gives. The hand-edited cases build their
    // expectation from a fresh Settings and compare it with config after a read, so a key the file
    // lacks shows any difference.
    int selectedComPort = 0;
    int flagRS485 = 0;
    int selectedBaudrate = 19200;
    int flagNonStandardBaudrates = 0;
    std::string pathToFlashHexfile;
    std::string pathToEepromHexfile;
    std::string preString;
    int milliseconds = 500;
    int flagPreStringIsAscii = 1;
    int flagPreStringIsHex = 0;
    int flagSendPreString = 0;

    // Compares field by field. A setting added to the struct must be added here, in PrintTo,
    // fromConfig and toConfig as well, or a wrong value for it passes unnoticed.
    bool operator==(const Settings &o) const
    {
        return selectedComPort == o.selectedComPort && flagRS485 == o.flagRS485 &&
               selectedBaudrate == o.selectedBaudrate &&
               flagNonStandardBaudrates == o.flagNonStandardBaudrates &&
               pathToFlashHexfile == o.pathToFlashHexfile &&
               pathToEepromHexfile == o.pathToEepromHexfile && preString == o.preString &&
               milliseconds == o.milliseconds && flagPreStringIsAscii == o.flagPreStringIsAscii &&
               flagPreStringIsHex == o.flagPreStringIsHex &&
               flagSendPreString == o.flagSendPreString;
    }
};

// GoogleTest finds this by argument-dependent lookup when a comparison of two Settings fails, so
// it must stay in the namespace of Settings. The texts go through PrintToString, which shows
// control bytes as escapes instead of sending them raw to the terminal.
void PrintTo(const Settings &s, std::ostream *os)
{
    *os << "{port " << s.selectedComPort << ", rs485 " << s.flagRS485 << ", baud "
        << s.selectedBaudrate << ", nonstd " << s.flagNonStandardBaudrates << ", flash "
        << testing::PrintToString(s.pathToFlashHexfile) << ", eeprom "
        << testing::PrintToString(s.pathToEepromHexfile) << ", pre "
        << testing::PrintToString(s.preString) << ", ms " << s.milliseconds << ", ascii "
        << s.flagPreStringIsAscii << ", hex " << s.flagPreStringIsHex << ", send "
        << s.flagSendPreString << "}";
}

// config as the settings it holds.
Settings fromConfig(void)
{
    Settings s;
    s.selectedComPort = config.selectedComPort;
    s.flagRS485 = config.flagRS485;
    s.selectedBaudrate = config.selectedBaudrate;
    s.flagNonStandardBaudrates = config.flagNonStandardBaudrates;
    // The text fields of config are C strings, so the copy ends at the first NUL. A Settings read
    // from config therefore holds no NUL in its texts.
    s.pathToFlashHexfile = config.pathToFlashHexfile;
    s.pathToEepromHexfile = config.pathToEepromHexfile;
    s.preString = config.preString;
    s.milliseconds = config.milliseconds;
    s.flagPreStringIsAscii = config.flagPreStringIsAscii;
    s.flagPreStringIsHex = config.flagPreStringIsHex;
    s.flagSendPreString = config.flagSendPreString;
    return s;
}

void toConfig(const Settings &s)
{
    config.selectedComPort = s.selectedComPort;
    config.flagRS485 = s.flagRS485;
    config.selectedBaudrate = s.selectedBaudrate;
    config.flagNonStandardBaudrates = s.flagNonStandardBaudrates;
    // snprintf keeps at most TEXT_FIELD_SIZE - 1 characters and terminates the field. A longer
    // text would be cut here, before the file is written, and would no longer equal the Settings
    // it came from.
    snprintf(config.pathToFlashHexfile, TEXT_FIELD_SIZE, "%s", s.pathToFlashHexfile.c_str());
    snprintf(config.pathToEepromHexfile, TEXT_FIELD_SIZE, "%s", s.pathToEepromHexfile.c_str());
    snprintf(config.preString, TEXT_FIELD_SIZE, "%s", s.preString.c_str());
    config.milliseconds = s.milliseconds;
    config.flagPreStringIsAscii = s.flagPreStringIsAscii;
    config.flagPreStringIsHex = s.flagPreStringIsHex;
    config.flagSendPreString = s.flagSendPreString;
}

// A session with no file yet, as the program's first start: the defaults,
// then `settings` written at the end.
void writeFirstFile(const std::string &path, const Settings &settings)
{
    // The read is expected to fail, yet it cannot be left out: it creates the settings object that
    // writeSettingsFile then fills. Checking the reason tells a missing file from one that is
    // there but refused. A failed ASSERT leaves only this function, and its caller goes on.
    setConfigDefaults();
    std::string reason;
    ASSERT_LT(readSettingsFile(path.c_str(), &reason), 0);
    ASSERT_TRUE(settingsFileMissing(reason)) << reason;
    toConfig(settings);
    ASSERT_EQ(0, writeSettingsFile(path.c_str()));
    // Ends the session as the program does. The next read makes a new object, so nothing it finds
    // can come from this one instead of the file.
    discardSettingsFile();
}

// What a start-up reads from the file.
Settings readBack(const std::string &path)
{
    // Puts the defaults back first, because config still holds what was just written. Without this
    // a value the file had lost would seem to have been read.
    setConfigDefaults();
    std::string reason;
    // EXPECT and not ASSERT: the fatal form returns without a value, which a function returning
    // Settings cannot do.
    EXPECT_EQ(0, readSettingsFile(path.c_str(), &reason)) << reason;
    const Settings read = fromConfig();
    discardSettingsFile();
    return read;
}

void writeFile(const std::string &path, const std::string &content)
{
    // Binary mode writes the line ends as the case gives them, where text mode on Windows would
    // turn each LF into CR LF. A NUL inside the content is written too, since the string carries
    // its length.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string crlf(std::initializer_list<std::string> lines)
{
    // Each entry gets its own CR LF, so an empty entry makes the empty line that closes a section.
    std::string out;
    for (const std::string &line : lines)
        out += line + "\r\n";
    return out;
}

// The program's section as written from the defaults, with some item lines
// replaced (the replacement may hold several lines, or further items).
std::string programSection(const std::string &header,
                           std::vector<std::pair<std::string, std::string>> replaced = {})
{
    // The order is the order in the file, sorted by key, and not that of the struct or of
    // writeSettingsFile. The first text is what a replacement is looked up by, the second the line
    // as written.
    static const std::vector<std::pair<std::string, std::string>> kDefaults = {
        {"flagNonStandardBaudrates", "flagNonStandardBaudrates = 0"},
        {"flagPreStringIsAscii", "flagPreStringIsAscii = 1"},
        {"flagPreStringIsHex", "flagPreStringIsHex = 0"},
        {"flagRS485", "flagRS485 = 0"},
        {"flagSendPreString", "flagSendPreString = 0"},
        {"milliseconds", "milliseconds = 500"},
        {"pathToEepromHexfile", "pathToEepromHexfile = \"\""},
        {"pathToFlashHexfile", "pathToFlashHexfile = \"\""},
        {"preString", "preString = \"\""},
        {"selectedBaudrate", "selectedBaudrate = 19200"},
        {"selectedComPort", "selectedComPort = 0"},
    };
    std::string out = "[" + header + "]\r\n";
    for (const auto &entry : kDefaults) {
        std::string line = entry.second;
        // Matching is by exact key, and the last matching entry wins. An item the program does not
        // know has no line of its own here, so it is added through its neighbour: the replacement
        // for selectedComPort, the last key, can carry a zExtra line behind it.
        for (const auto &r : replaced)
            if (r.first == entry.first)
                line = r.second;
        out += line + "\r\n";
    }
    return out + "\r\n";
}

// ---- The file written from the defaults ----------------------------------------

TEST(SettingsFile, DefaultsGiveTheExactFile)
{
    TempDir dir;
    const std::string path = dir.file("korvex_gui.ini");
    writeFirstFile(path, Settings{});

    // Spelled out in full and not built with programSection, so a mistake in that helper's table
    // cannot hide the same mistake in the file.
    const std::string expected = "[basic_configuration]\r\n"
                                 "flagNonStandardBaudrates = 0\r\n"
                                 "flagPreStringIsAscii = 1\r\n"
                                 "flagPreStringIsHex = 0\r\n"
                                 "flagRS485 = 0\r\n"
                                 "flagSendPreString = 0\r\n"
                                 "milliseconds = 500\r\n"
                                 "pathToEepromHexfile = \"\"\r\n"
                                 "pathToFlashHexfile = \"\"\r\n"
                                 "preString = \"\"\r\n"
                                 "selectedBaudrate = 19200\r\n"
                                 "selectedComPort = 0\r\n"
                                 "\r\n";
    EXPECT_EQ(expected, readFile(path));
}

TEST(SettingsFile, TextsAreWrittenEscapedAndLongOnesInPieces)
{
    TempDir dir;
    const std::string path = dir.file("korvex_gui.ini");
    Settings s;
    s.pathToFlashHexfile = "C:\\fw\\app.hex";
    // Seven bytes: quote, backslash, tab, 0x01, 0x1b, 0x7f and newline. Tab and newline are
    // expected back as \t and \n, the other three control bytes as \x with two lower-case digits.
    s.pathToEepromHexfile = std::string("\"\\\t\x01\x1b\x7f\n", 7);
    // One character more than a line takes: 80 go to Line0001 and the last one to Line0002.
    s.preString = std::string(81, 'p');
    writeFirstFile(path, s);
    EXPECT_EQ(programSection(
                  kSection, {{"pathToFlashHexfile", "pathToFlashHexfile = \"C:\\\\fw\\\\app.hex\""},
                             {"pathToEepromHexfile",
                              "pathToEepromHexfile = \"\\\"\\\\\\t\\x01\\x1b\\x7f\\n\""},
                             {"preString", "preString Line0001 = \"" + std::string(80, 'p') +
                                               "\"\r\npreString Line0002 = \"p\""}}),
              readFile(path));

    // Exactly 80 escaped characters still take one line.
    s.preString = std::string(80, 'p');
    // This session starts from the file with the two pieces, so writing the shorter text must also
    // take the old pieces away. A fresh file would not show pieces left behind.
    setConfigDefaults();
    std::string reason;
    ASSERT_EQ(0, readSettingsFile(path.c_str(), &reason)) << reason;
    toConfig(s);
    ASSERT_EQ(0, writeSettingsFile(path.c_str(), &reason)) << reason;
    discardSettingsFile();
    const std::string text = readFile(path);
    // The leading line end ties the match to a whole line, so a longer key that ends in preString
    // would not do.
    EXPECT_NE(std::string::npos, text.find("\r\npreString = \"" + std::string(80, 'p') + "\"\r\n"));
    EXPECT_EQ(std::string::npos, text.find("Line0001"));
}

// ---- Reading hand-edited files and writing them back -----------------------------

struct FileCase {
    // Shown by SCOPED_TRACE when a check fails, and the only thing that tells one case from
    // another in the output.
    const char *name;
    std::string input;
    // Applied to a fresh Settings, so a case names only what its file changes. An empty body says
    // that the defaults are left as they are, which is how ignored values are checked.
    std::function<void(Settings &)> expect;  // changes from the defaults
    // Compared byte for byte after the first session and again after a second one that starts from
    // it, so it must be a form that no longer changes.
    std::string output;                      // the file after a run
};

// In the case about 255 characters the lengths are exact. "milliseconds = 250" has 18 characters,
// and 237 blanks fill the line to 255, so the x behind them is the 256th and does not spoil the
// number. The comment line keeps its "; " and 253 of its 300 letters, again 255.
std::vector<FileCase> fileCases()
{
    // With 79 letters the backslash of \x01 is the 80th character and ends the first piece, while
    // x01 begins the second. The pieces must thus be joined before escapes are decoded. The lambda
    // that uses this text captures a copy, as it runs after this function has returned.
    const std::string a79(79, 'a');
    return {
        {"names match without regard to case; the header keeps its case",
         "[Basic_Configuration]\r\nSELECTEDCOMPORT=4\r\n",
         [](Settings &s) { s.selectedComPort = 4; },
         programSection("Basic_Configuration", {{"selectedComPort", "selectedComPort = 4"}})},
        {"a quoted integer is read and comes back unquoted",
         "[basic_configuration]\r\nselectedComPort = \"5\"\r\n",
         [](Settings &s) { s.selectedComPort = 5; },
         programSection(kSection, {{"selectedComPort", "selectedComPort = 5"}})},
        {"integers: trailing comment, hex, out of range, lowest, signs and white space",
         "[basic_configuration]\r\n"
         "selectedComPort = 3 ; COM3\r\n"
         "selectedBaudrate = 0x4B00\r\n"
         "milliseconds = 4294967296\r\n"
         "flagRS485 = -2147483648\r\n"
         "flagSendPreString = \" +7 \"\r\n"
         "flagPreStringIsHex = - 1\r\n"
         "flagPreStringIsAscii = 2147483648\r\n"
         "flagNonStandardBaudrates = \"   \"\r\n",
         [](Settings &s) {
             // Just two fields leave their defaults: -2147483648 still fits an int, and " +7 " is
             // 7 without its blanks. "3 ; COM3", 4294967296, 2147483648, "- 1" and the blank text
             // are not taken, and 0x4B00 is 19200, the default. The lowest int is spelled as a
             // difference because 2147483648 alone does not fit an int.
             s.flagRS485 = -2147483647 - 1;
             s.flagSendPreString = 7;
         },
         programSection(kSection, {{"flagRS485", "flagRS485 = -2147483648"},
                                   {"flagSendPreString", "flagSendPreString = 7"}})},
        {"an empty value is ignored",
         "[basic_configuration]\r\npreString =\r\nmilliseconds =   \r\n", [](Settings &) {},
         programSection(kSection)},
        {"single backslashes stand for the next character; doubled ones read right",
         "[basic_configuration]\r\n"
         "pathToFlashHexfile = C:\\fw\\app.hex\r\n"
         "pathToEepromHexfile = \"C:\\\\fw\\\\app.eep\"\r\n"
         "preString = a\\\\b\r\n",
         [](Settings &s) {
             // Unquoted, \f and \a give plain f and a, so both backslashes are gone from the path.
             // They do not come back on writing either: the file then holds the text as it was
             // understood, in quotes.
             s.pathToFlashHexfile = "C:fwapp.hex";
             s.pathToEepromHexfile = "C:\\fw\\app.eep";
             s.preString = "a\\b";
         },
         programSection(kSection,
                        {{"pathToFlashHexfile", "pathToFlashHexfile = \"C:fwapp.hex\""},
                         {"pathToEepromHexfile", "pathToEepromHexfile = \"C:\\\\fw\\\\app.eep\""},
                         {"preString", "preString = \"a\\\\b\""}})},
        {"escapes read back byte for byte, upper-case hex digits too",
         "[basic_configuration]\r\npreString = \"\\\"\\\\\\t\\x01U\\r\\X\\x1B\\xff\\xFe\"\r\n",
         [](Settings &s) { s.preString = std::string("\"\\\t\x01U\rX\x1b\xff\xfe", 10); },
         programSection(kSection,
                        {{"preString", "preString = \"\\\"\\\\\\t\\x01U\\rX\\x1b\xff\xfe\""}})},
        {"81 escaped characters: two pieces, joined on reading",
         "[basic_configuration]\r\npreString Line0001 = \"" + std::string(80, 'b') +
             "\"\r\npreString Line0002 = \"b\"\r\n",
         [](Settings &s) { s.preString = std::string(81, 'b'); },
         programSection(kSection, {{"preString", "preString Line0001 = \"" + std::string(80, 'b') +
                                                     "\"\r\npreString Line0002 = \"b\""}})},
        {"an escape split between two pieces still decodes",
         "[basic_configuration]\r\npreString Line0001 = \"" + a79 +
             "\\\"\r\npreString Line0002 = \"x01\"\r\n",
         [a79](Settings &s) { s.preString = a79 + "\x01"; },
         programSection(kSection, {{"preString", "preString Line0001 = \"" + a79 +
                                                     "\\\"\r\npreString Line0002 = \"x01\""}})},
        {"keys above the first header are dropped",
         "; goes with the stray key\r\nselectedComPort = 7\r\nmilliseconds = 9\r\n; about the "
         "section\r\n"
         "[basic_configuration]\r\nflagRS485 = 1\r\n",
         [](Settings &s) { s.flagRS485 = 1; },
         "; about the section\r\n" + programSection(kSection, {{"flagRS485", "flagRS485 = 1"}})},
        {"comments at the top stay there, followed by one empty line",
         "; korvex settings\r\n; keep me\r\n\r\n\r\n[basic_configuration]\r\nselectedComPort=2\r\n",
         [](Settings &s) { s.selectedComPort = 2; },
         "; korvex settings\r\n; keep me\r\n\r\n" +
             programSection(kSection, {{"selectedComPort", "selectedComPort = 2"}})},
        {"LF line ends", "[basic_configuration]\nselectedComPort = 6\nselectedBaudrate = 115200\n",
         [](Settings &s) {
             // Lone LFs end lines on reading, but the expected output has CR LF throughout: the
             // line ends of the input are not kept.
             s.selectedComPort = 6;
             s.selectedBaudrate = 115200;
         },
         programSection(kSection, {{"selectedComPort", "selectedComPort = 6"},
                                   {"selectedBaudrate", "selectedBaudrate = 115200"}})},
        {"CR line ends, a NUL ends a line, the last line needs no end",
         std::string("[basic_configuration]\rselectedComPort = 6\0flagRS485 = 1", 55),
         [](Settings &s) {
             // Both keys are read although only a NUL stands between them. The input is built with
             // its length, 55 bytes, because a plain C string would end at that NUL and lose the
             // flagRS485 item: 22 bytes for the header line, 19 for the port, 1 for the NUL and 13
             // for the flag.
             s.selectedComPort = 6;
             s.flagRS485 = 1;
         },
         programSection(kSection, {{"flagRS485", "flagRS485 = 1"},
                                   {"selectedComPort", "selectedComPort = 6"}})},
        {"LF CR is one line end: the comment belongs to the section",
         "; above\n\r[basic_configuration]\n\r", [](Settings &) {},
         "; above\r\n" + programSection(kSection)},
        {"CR CR encloses an empty line: the comment becomes the header block",
         "; above\r\r[basic_configuration]\r\r", [](Settings &) {},
         "; above\r\n\r\n" + programSection(kSection)},
        {"comments after the first header never become the header block",
         "[zeta]\r\n; about b\r\n\r\nb = 1\r\n[basic_configuration]\r\n", [](Settings &) {},
         programSection(kSection) + crlf({"[zeta]", "; about b", "b = 1", ""})},
        {"only the first 255 characters of a line count",
         "; " + std::string(300, 'c') +
             "\r\n[basic_configuration]\r\n"
             "milliseconds = 250" +
             std::string(255 - 18, ' ') + "x\r\n",
         [](Settings &s) { s.milliseconds = 250; },
         "; " + std::string(253, 'c') + "\r\n" +
             programSection(kSection, {{"milliseconds", "milliseconds = 250"}})},
        {"a key given twice: the first is read, both are replaced",
         "[basic_configuration]\r\nselectedComPort = 1\r\nselectedcomport = 2\r\n",
         [](Settings &s) { s.selectedComPort = 1; },
         programSection(kSection, {{"selectedComPort", "selectedComPort = 1"}})},
        {"other sections, other keys, their comments and the trailer survive, sorted",
         "[zeta]\r\nb=2\r\n; about a\r\n  a = \"x y\" \r\n"
         "[basic_configuration]\r\n; lost with its key\r\nmilliseconds = 100\r\n"
         "; about the extra key\r\nzExtra = some text\r\n; the end\r\n",
         [](Settings &s) { s.milliseconds = 100; },
         programSection(kSection,
                        {{"milliseconds", "milliseconds = 100"},
                         {"selectedComPort",
                          "selectedComPort = 0\r\n; about the extra key\r\nzExtra = some text"}}) +
             crlf({"[zeta]", "; about a", "a = \"x y\"", "b = 2", "", "; the end"})},
    };
}

TEST(SettingsFile, HandEditedFilesReadAndComeBackAsExpected)
{
    for (const FileCase &c : fileCases()) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no file of an earlier case can be read by mistake.
        TempDir dir;
        const std::string path = dir.file("korvex_gui.ini");
        writeFile(path, c.input);

        // A session: read at the start, written back unchanged at the end.
        setConfigDefaults();
        std::string reason;
        ASSERT_EQ(0, readSettingsFile(path.c_str(), &reason)) << reason;
        // Taken before the write and kept for the second session, which must read the same values
        // from the rewritten file.
        const Settings read = fromConfig();
        Settings expected;
        c.expect(expected);
        EXPECT_EQ(expected, read);
        // Nothing was changed in between, yet the file may differ from the input: known keys that
        // were absent are added, and values are written in the program's own form.
        ASSERT_EQ(0, writeSettingsFile(path.c_str(), &reason)) << reason;
        discardSettingsFile();
        EXPECT_EQ(c.output, readFile(path));

        // What was written reads back the same and is written the same.
        setConfigDefaults();
        // The second session shows that the written form is stable. A quoting or escaping that
        // grew with every run would pass the first comparison of settings but fail here.
        ASSERT_EQ(0, readSettingsFile(path.c_str(), &reason)) << reason;
        EXPECT_EQ(read, fromConfig());
        ASSERT_EQ(0, writeSettingsFile(path.c_str(), &reason)) << reason;
        discardSettingsFile();
        EXPECT_EQ(c.output, readFile(path));
    }
}

// ---- The window's options: a section of their own ----------------------------------

bool sameOptions(const DeviceOptions &a, const DeviceOptions &b)
{
    // An option added to DeviceOptions must be compared here too. The caller only learns that two
    // sets differ, not which option does.
    return a.reset == b.reset && a.flashCrc32At == b.flashCrc32At &&
           a.eepromCrc32At == b.eepromCrc32At && a.crc32Overwrite == b.crc32Overwrite &&
           a.flashBinaryAt == b.flashBinaryAt && a.eepromBinaryAt == b.eepromBinaryAt &&
           a.rs485Rts == b.rs485Rts;
}

// One session over the file: read, options changed, written.
void session(const std::string &path, const std::function<void(DeviceOptions &)> &change)
{
    // A missing file is accepted as a first start, while any other refusal ends the session before
    // something is written. The change runs between read and write, so after a successful read it
    // sees the file's options and may alter them or just copy them out.
    setConfigDefaults();
    std::string reason;
    const int read = readSettingsFile(path.c_str(), &reason);
    ASSERT_TRUE(read == 0 || settingsFileMissing(reason)) << reason;
    change(deviceOptions);
    ASSERT_EQ(0, writeSettingsFile(path.c_str(), &reason)) << reason;
    discardSettingsFile();
}

TEST(SettingsFile, OptionsAreWrittenOnlyWhenSetAndComeBackAsGiven)
{
    TempDir dir;
    const std::string path = dir.file("korvex_gui.ini");
    DeviceOptions set;
    set.reset = "D1R0,W100,D0,W50";
    set.flashCrc32At = "0x1FFFC";
    set.eepromCrc32At = "508";
    // The text "1" is written as a bare number, here and for rs485Rts. Any other text is quoted,
    // even one that looks like a number, such as 508 below.
    set.crc32Overwrite = "1";
    set.flashBinaryAt = "0x4000";
    set.eepromBinaryAt = "0x10";
    set.rs485Rts = "1";
    session(path, [&](DeviceOptions &o) { o = set; });
    // The keys stand sorted, and two differ from their field names: flashBinaryAt is stored as
    // flashBinaryAddress and eepromBinaryAt as eepromBinaryAddress.
    const std::string withOptions =
        programSection(kSection) +
        crlf({"[" OPTIONS_SECTION "]", "crc32Overwrite = 1", "eepromBinaryAddress = \"0x10\"",
              "eepromCrc32At = \"508\"", "flashBinaryAddress = \"0x4000\"",
              "flashCrc32At = \"0x1FFFC\"", "reset = \"D1R0,W100,D0,W50\"", "rs485Rts = 1", ""});
    EXPECT_EQ(withOptions, readFile(path));
    // A restart reads them as they were given, and writes the same file.
    DeviceOptions read;
    // Copies the options and changes none, so each stored value equals the one in hand and
    // putOptions leaves its line alone.
    session(path, [&](DeviceOptions &o) { read = o; });
    EXPECT_TRUE(sameOptions(set, read));
    EXPECT_EQ(withOptions, readFile(path));

    // One option alone; then none: the section goes, and the file is the
    // program's section alone, byte for byte.
    session(path, [](DeviceOptions &o) { o = DeviceOptions{}, o.reset = "dtr-rts"; });
    // The six options now empty must be removed from the object that was read, where they still
    // stand. Skipping them on writing would leave their old lines in the file.
    EXPECT_EQ(programSection(kSection) + crlf({"[" OPTIONS_SECTION "]", "reset = \"dtr-rts\"", ""}),
              readFile(path));
    // With the last option gone its header has to go as well, or an empty section would stay
    // behind.
    session(path, [](DeviceOptions &o) { o = DeviceOptions{}; });
    EXPECT_EQ(programSection(kSection), readFile(path));

    // Never set: no section at all, nor from a first start.
    std::remove(path.c_str());
    // The file was just removed, so this read finds none and the options are written into a new,
    // empty object.
    session(path, [](DeviceOptions &) {});
    EXPECT_EQ(programSection(kSection), readFile(path));
}

// What a person wrote there is read as text, whether the window can use it
// or not, and written back as it stood, comments too (the window names what
// it ignores).
TEST(SettingsFile, HandWrittenOptionsSurviveUnchanged)
{
    TempDir dir;
    const std::string path = dir.file("korvex_gui.ini");
    // Header and key are in another case than the program's, none of the values is in a form the
    // program would write, and "mine" is a key it does not know. The basic section is empty, so
    // its eleven items appear only on writing.
    writeFile(path, "[basic_configuration]\r\n[Korvex_Options]\r\n; bench 2\r\n"
                    "RESET = pulse please\r\nflashCrc32At = 0xZZ\r\ncrc32Overwrite = yes\r\n"
                    "mine = 1\r\n");
    DeviceOptions read;
    session(path, [&](DeviceOptions &o) { read = o; });
    // The values arrive as plain text. Nothing at this level checks that an address or a switch
    // makes sense.
    EXPECT_EQ(read.reset, "pulse please");
    EXPECT_EQ(read.flashCrc32At, "0xZZ");
    EXPECT_EQ(read.crc32Overwrite, "yes");
    // putOptions skips a value equal to the stored one, which is why "yes" and "0xZZ" stay
    // unquoted and RESET keeps its capitals. Only the order changes: keys are sorted without
    // regard to case, and the comment moves along with the RESET item below it.
    EXPECT_EQ(programSection(kSection) +
                  crlf({"[Korvex_Options]", "crc32Overwrite = yes", "flashCrc32At = 0xZZ",
                        "mine = 1", "; bench 2", "RESET = pulse please", ""}),
              readFile(path));
}

// ---- Round trips of random settings ------------------------------------------------

TEST(SettingsFile, AnySettingsComeBackUnchanged)
{
    // A fixed seed gives the same settings on every run with the same library, so a failing round
    // can be repeated.
    std::mt19937 random(20240611u);
    std::uniform_int_distribution<int> anyInt(-2147483647 - 1, 2147483647);
    // Zero is left out because the fields are C strings and would end there. The distribution is
    // over int since the standard does not allow one over a character type; the cast in text()
    // makes the byte.
    std::uniform_int_distribution<int> anyByte(0x01, 0xff);
    std::uniform_int_distribution<int> wait(
        0, PRESTRING_WAIT_MAX_MS);  // kept within the field's range
    // The longest text that fits a field with its terminator. One character more would be cut by
    // toConfig and come back different.
    std::uniform_int_distribution<int> length(0, TEXT_FIELD_SIZE - 1);
    std::uniform_int_distribution<int> shortLength(0, 100);
    // The size is passed in, so the length is drawn before the bytes. An empty text is possible
    // and must come back empty.
    auto text = [&](int size) {
        std::string t;
        for (int i = 0; i < size; ++i)
            t += static_cast<char>(anyByte(random));
        return t;
    };
    TempDir dir;
    const std::string path = dir.file("korvex_gui.ini");
    // The content is the point here; flushing to the disk only takes time.
    SystemCalls().fileSync = [](int) { return 0; };
    // A plain rename puts the new file in place. Each round removes the old file first, so the
    // rename does not depend on being able to replace one.
    SystemCalls().fileReplace = [](const char *from, const char *to) {
        return std::rename(from, to) == 0 ? 0 : -1;
    };
    for (int round = 0; round < 300; ++round) {
        Settings s;
        s.selectedComPort = anyInt(random);
        s.flagRS485 = anyInt(random);
        s.selectedBaudrate = anyInt(random);
        s.flagNonStandardBaudrates = anyInt(random);
        s.pathToFlashHexfile = text(shortLength(random));
        s.pathToEepromHexfile = text(shortLength(random));
        // Only this text goes up to the full field length. Escaping makes it longer still, as a
        // byte like 0x01 takes four characters, so long values are spread over many numbered
        // pieces.
        s.preString = text(length(random));
        s.milliseconds = wait(random);
        s.flagPreStringIsAscii = anyInt(random);
        s.flagPreStringIsHex = anyInt(random);
        s.flagSendPreString = anyInt(random);

        // writeFirstFile insists on a missing file, so the one from the round before has to go.
        std::remove(path.c_str());
        writeFirstFile(path, s);
        const Settings read = readBack(path);
        EXPECT_EQ(s, read) << "round " << round;
        // One differing round is enough to look into; going on could repeat the same message
        // hundreds of times.
        if (!(s == read))
            break;
    }
    // The replaced calls belong to the whole process and would stay in force for later tests. The
    // loop is left with break and not return, so this is reached after a mismatch too.
    ResetSystemCalls();
}

}  // namespace
