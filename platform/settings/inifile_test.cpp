// The settings file library: the exact file, reading hand-edited files,
// round trips, and a write that never loses the old file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "inifile.h"
#include "inifile_internal.h"
#include "syscalls.h"
#include "test_files.h"

namespace {

using namespace test_files;

const char kSection[] = "basic_configuration";

// The eleven settings as the program keeps them, with its defaults.
struct Settings {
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

// Reads the keys the way the program's start-up does.
void readSettings(const IniText &ini, Settings &s)
{
    auto text = [&](const char *key, std::string &field) {
        std::unique_ptr<char[]> copy;
        if (Ini_GetStringCopy(ini, kSection, key, &copy) > 0)
            field = copy.get();
    };
    Ini_GetInt(ini, kSection, "selectedComPort", &s.selectedComPort);
    Ini_GetInt(ini, kSection, "flagRS485", &s.flagRS485);
    Ini_GetInt(ini, kSection, "selectedBaudrate", &s.selectedBaudrate);
    Ini_GetInt(ini, kSection, "flagNonStandardBaudrates", &s.flagNonStandardBaudrates);
    text("pathToFlashHexfile", s.pathToFlashHexfile);
    text("pathToEepromHexfile", s.pathToEepromHexfile);
    text("preString", s.preString);
    Ini_GetInt(ini, kSection, "milliseconds", &s.milliseconds);
    Ini_GetInt(ini, kSection, "flagPreStringIsAscii", &s.flagPreStringIsAscii);
    Ini_GetInt(ini, kSection, "flagPreStringIsHex", &s.flagPreStringIsHex);
    Ini_GetInt(ini, kSection, "flagSendPreString", &s.flagSendPreString);
}

// Puts the keys the way the program's shut-down does.
void putSettings(IniText &ini, const Settings &s)
{
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "selectedComPort", s.selectedComPort));
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "flagRS485", s.flagRS485));
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "selectedBaudrate", s.selectedBaudrate));
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "flagNonStandardBaudrates", s.flagNonStandardBaudrates));
    ASSERT_EQ(0, Ini_PutString(ini, kSection, "pathToFlashHexfile", s.pathToFlashHexfile.c_str()));
    ASSERT_EQ(0,
              Ini_PutString(ini, kSection, "pathToEepromHexfile", s.pathToEepromHexfile.c_str()));
    ASSERT_EQ(0, Ini_PutString(ini, kSection, "preString", s.preString.c_str()));
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "milliseconds", s.milliseconds));
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "flagPreStringIsAscii", s.flagPreStringIsAscii));
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "flagPreStringIsHex", s.flagPreStringIsHex));
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "flagSendPreString", s.flagSendPreString));
}

std::string crlf(std::initializer_list<std::string> lines)
{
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
        for (const auto &r : replaced)
            if (r.first == entry.first)
                line = r.second;
        out += line + "\r\n";
    }
    return out + "\r\n";
}

// ---- The file written from the defaults ----------------------------------------

TEST(IniFile, DefaultsGiveTheExactFile)
{
    TempDir dir;
    IniText ini = Ini_New(1);
    ASSERT_TRUE(ini);
    putSettings(ini, Settings{});
    ASSERT_EQ(0, Ini_WriteToFile(ini, dir.file("korvex_gui.ini").c_str()));
    Ini_Dispose(ini);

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
    EXPECT_EQ(expected, readFile(dir.file("korvex_gui.ini")));
    EXPECT_EQ(std::vector<std::string>{"korvex_gui.ini"}, directoryEntries(dir.path()));
}

TEST(IniFile, TextsAreWrittenEscapedAndLongOnesInPieces)
{
    Settings s;
    s.pathToFlashHexfile = "C:\\fw\\app.hex";
    s.pathToEepromHexfile = std::string("\"\\\t\x01\x1b\x7f\n", 7);
    s.preString = std::string(81, 'p');
    IniText ini = Ini_New(1);
    putSettings(ini, s);
    std::string text;
    ASSERT_EQ(0, Ini_WriteToString(ini, &text));
    EXPECT_EQ(programSection(
                  kSection, {{"pathToFlashHexfile", "pathToFlashHexfile = \"C:\\\\fw\\\\app.hex\""},
                             {"pathToEepromHexfile",
                              "pathToEepromHexfile = \"\\\"\\\\\\t\\x01\\x1b\\x7f\\n\""},
                             {"preString", "preString Line0001 = \"" + std::string(80, 'p') +
                                               "\"\r\npreString Line0002 = \"p\""}}),
              text);

    // Exactly 80 escaped characters still take one line.
    ASSERT_EQ(0, Ini_PutString(ini, kSection, "preString", std::string(80, 'p').c_str()));
    ASSERT_EQ(0, Ini_WriteToString(ini, &text));
    EXPECT_NE(std::string::npos, text.find("\r\npreString = \"" + std::string(80, 'p') + "\"\r\n"));
    EXPECT_EQ(std::string::npos, text.find("Line0001"));
}

// ---- Reading hand-edited files and writing them back -----------------------------

struct FileCase {
    const char *name;
    std::string input;
    std::function<void(Settings &)> expect;  // changes from the defaults
    std::string output;                      // the file after a run
};

std::vector<FileCase> fileCases()
{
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
             s.selectedComPort = 6;
             s.selectedBaudrate = 115200;
         },
         programSection(kSection, {{"selectedComPort", "selectedComPort = 6"},
                                   {"selectedBaudrate", "selectedBaudrate = 115200"}})},
        {"CR line ends, a NUL ends a line, the last line needs no end",
         std::string("[basic_configuration]\rselectedComPort = 6\0flagRS485 = 1", 55),
         [](Settings &s) {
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

TEST(IniFile, HandEditedFilesReadAndComeBackAsExpected)
{
    for (const FileCase &c : fileCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("korvex_gui.ini");
        writeFile(path, c.input);

        IniText ini = Ini_New(1);
        ASSERT_EQ(0, Ini_ReadFromFile(ini, path.c_str()));
        Settings read;
        readSettings(ini, read);
        Settings expected;
        c.expect(expected);
        EXPECT_EQ(expected, read);

        putSettings(ini, read);
        ASSERT_EQ(0, Ini_WriteToFile(ini, path.c_str()));
        EXPECT_EQ(c.output, readFile(path));

        // What was written reads back the same and is written the same.
        IniText again = Ini_New(1);
        ASSERT_EQ(0, Ini_ReadFromFile(again, path.c_str()));
        Settings reread;
        readSettings(again, reread);
        EXPECT_EQ(read, reread);
        std::string rewritten;
        ASSERT_EQ(0, Ini_WriteToString(again, &rewritten));
        EXPECT_EQ(c.output, rewritten);
    }
}

TEST(IniFile, ResultsOfGetters)
{
    const std::string file =
        "[basic_configuration]\r\nnumber = 12\r\nword = twelve\r\nempty = \"\"\r\n";
    IniText ini = Ini_New(1);
    ASSERT_EQ(0, Ini_ReadFromMemory(ini, file.data(), file.size()));

    int value = 99;
    EXPECT_EQ(1, Ini_GetInt(ini, " Basic_Configuration ", "NUMBER", &value));
    EXPECT_EQ(12, value);
    value = 99;
    EXPECT_EQ(0, Ini_GetInt(ini, kSection, "missing", &value));
    EXPECT_EQ(0, Ini_GetInt(ini, "no_section", "number", &value));
    EXPECT_EQ(0, Ini_GetInt(ini, kSection, "empty", &value));
    EXPECT_EQ(kIniInvalidInteger, Ini_GetInt(ini, kSection, "word", &value));
    EXPECT_EQ(99, value);

    auto text = std::make_unique<char[]>(1);
    EXPECT_EQ(0, Ini_GetStringCopy(ini, kSection, "missing", &text));
    EXPECT_EQ(nullptr, text.get());
    EXPECT_EQ(1, Ini_GetStringCopy(ini, kSection, "empty", &text));
    ASSERT_NE(nullptr, text.get());
    EXPECT_STREQ("", text.get());
    EXPECT_EQ(1, Ini_GetStringCopy(ini, kSection, "number", &text));
    EXPECT_STREQ("12", text.get());
}

TEST(IniFile, DecodingNeverReadsPastTheValue)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\\nb\\tc\\rd", "a\nb\tc\rd"},
        {"\\x4a\\x4A", "JJ"},
        {"\\x4", "x4"},
        {"\\x", "x"},
        {"\\xg1", "xg1"},
        {"\\x4g", "x4g"},
        {"end\\", "end"},
        {"\\q\\\\\\\"", "q\\\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // The value ends the input, which has no terminating NUL.
        std::string file = "[s]\nk = " + c.first;
        auto exact = std::make_unique<char[]>(file.size());
        std::memcpy(exact.get(), file.data(), file.size());
        IniText ini = Ini_New(1);
        ASSERT_EQ(0, Ini_ReadFromMemory(ini, exact.get(), file.size()));
        std::unique_ptr<char[]> text;
        ASSERT_EQ(1, Ini_GetStringCopy(ini, "s", "k", &text));
        EXPECT_EQ(c.second, std::string(text.get()));
    }
}

TEST(IniFile, PutReplacesEveryItemOfTheKeyAndKeepsOrder)
{
    const std::string file =
        "[b]\r\n; c1\r\nkey=1\r\n; c2\r\nKEY = 2\r\nother = 3\r\n[a]\r\nz=1\r\n";
    IniText ini = Ini_New(1);
    ASSERT_EQ(0, Ini_ReadFromMemory(ini, file.data(), file.size()));
    ASSERT_EQ(0, Ini_PutInt(ini, "B", " Key ", 5));
    ASSERT_EQ(0, Ini_PutString(ini, "0first", "9", "x"));
    ASSERT_EQ(0, Ini_PutInt(ini, "a", "A2", 2));
    std::string text;
    ASSERT_EQ(0, Ini_WriteToString(ini, &text));
    EXPECT_EQ(crlf({"[0first]", "9 = \"x\"", "", "[a]", "A2 = 2", "z = 1", "", "[b]", "Key = 5",
                    "other = 3", ""}),
              text);

    // Names that would not read back as written are refused.
    for (const char *key : {"", "  ", "a=b", ";x", "[x", "a\nb", "a\rb"})
        EXPECT_EQ(kIniBadArgument, Ini_PutInt(ini, "a", key, 1)) << testing::PrintToString(key);
    EXPECT_EQ(kIniBadArgument, Ini_PutInt(ini, "a\r\n", "k", 1));
    EXPECT_EQ(kIniBadArgument, Ini_PutString(ini, "a", "k", nullptr));
}

TEST(IniFile, UnsortedObjectKeepsFileOrder)
{
    const std::string file = "[z]\r\nb=1\r\na=2\r\n[y]\r\nc=3\r\n";
    IniText ini = Ini_New(0);
    ASSERT_EQ(0, Ini_ReadFromMemory(ini, file.data(), file.size()));
    ASSERT_EQ(0, Ini_PutInt(ini, "z", "0", 0));
    ASSERT_EQ(0, Ini_PutInt(ini, "x", "d", 4));
    std::string text;
    ASSERT_EQ(0, Ini_WriteToString(ini, &text));
    EXPECT_EQ(crlf({"[z]", "b = 1", "a = 2", "0 = 0", "", "[y]", "c = 3", "", "[x]", "d = 4", ""}),
              text);
}

TEST(IniFile, NullHandleFailsEverywhere)
{
    IniText disposed = Ini_New(1);
    ASSERT_TRUE(disposed);
    Ini_Dispose(disposed);
    EXPECT_FALSE(disposed);
    Ini_Dispose(disposed);  // twice is harmless

    TempDir dir;
    const std::string path = dir.file("korvex_gui.ini");
    writeFile(path, "[basic_configuration]\r\nselectedComPort = 3\r\n");
    IniText null;
    for (IniText *h : {&disposed, &null}) {
        int value = 7;
        auto text = std::make_unique<char[]>(1);
        EXPECT_LT(Ini_ReadFromFile(*h, path.c_str()), 0);
        EXPECT_LT(Ini_GetInt(*h, kSection, "selectedComPort", &value), 0);
        EXPECT_EQ(7, value);
        EXPECT_LT(Ini_GetStringCopy(*h, kSection, "selectedComPort", &text), 0);
        EXPECT_EQ(nullptr, text.get());
        EXPECT_LT(Ini_PutInt(*h, kSection, "selectedComPort", 1), 0);
        EXPECT_LT(Ini_PutString(*h, kSection, "preString", "x"), 0);
        EXPECT_LT(Ini_WriteToFile(*h, path.c_str()), 0);
    }
    EXPECT_EQ("[basic_configuration]\r\nselectedComPort = 3\r\n", readFile(path));
    EXPECT_EQ(std::vector<std::string>{"korvex_gui.ini"}, directoryEntries(dir.path()));
}

TEST(IniFile, UnreadableFileLeavesTheObjectAsItWas)
{
    TempDir dir;
    IniText ini = Ini_New(1);
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "milliseconds", 42));
    const std::string fifo = dir.file("pipe.ini");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string large = dir.file("large.ini");
    {
        std::string content = "[basic_configuration]\r\nmilliseconds = 7\r\n";
        content.resize(1024 * 1024 + 1, ';');
        writeFile(large, content);
    }
    const struct {
        std::string path;
        const char *reason;
    } cases[] = {
        {dir.file("missing.ini"), "does not exist"},
        {dir.path(), "is a directory"},
        {fifo, "is a named pipe"},  // no writer: the open must not wait for one
        {"/dev/zero", "is a device"},
        {large, "is too large (1048577 bytes, at most 1048576)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string reason;
        auto reading = std::async(std::launch::async,
                                  [&] { return Ini_ReadFromFile(ini, c.path.c_str(), &reason); });
        if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the read does not end";
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            if (c.path == "/dev/zero")
                std::abort();  // nothing else stops it
        }
        EXPECT_EQ(kIniCannotOpen, reading.get());
        EXPECT_EQ(c.reason, reason);
        int value = 0;
        EXPECT_EQ(1, Ini_GetInt(ini, kSection, "milliseconds", &value));
        EXPECT_EQ(42, value);
    }
}

// ---- Round trips of random settings ------------------------------------------------

TEST(IniFile, RandomSettingsComeBackUnchanged)
{
    std::mt19937 random(20240611u);
    std::uniform_int_distribution<int> anyInt(-2147483647 - 1, 2147483647);
    std::uniform_int_distribution<int> anyByte(0x01, 0xff);
    std::uniform_int_distribution<int> length(0, 1023);
    std::uniform_int_distribution<int> shortLength(0, 100);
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
        s.preString = text(length(random));
        s.milliseconds = anyInt(random);
        s.flagPreStringIsAscii = anyInt(random);
        s.flagPreStringIsHex = anyInt(random);
        s.flagSendPreString = anyInt(random);

        IniText ini = Ini_New(1);
        putSettings(ini, s);
        ASSERT_EQ(0, Ini_WriteToFile(ini, path.c_str()));
        IniText back = Ini_New(1);
        ASSERT_EQ(0, Ini_ReadFromFile(back, path.c_str()));
        Settings read;
        readSettings(back, read);
        EXPECT_EQ(s, read) << "round " << round;
        if (!(s == read))
            break;
    }
    ResetSystemCalls();
}

}  // namespace
