// The INI file library: what its getters and setters give, and reading a
// file that cannot be read. The program's own file is tested with its
// settings (src/state), the safe write beside the write.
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
#include <initializer_list>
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

// Ends every line, the last included, with CR LF; an empty string stands for the blank line that
// closes a section.
std::string crlf(std::initializer_list<std::string> lines)
{
    std::string out;
    for (const std::string &line : lines)
        out += line + "\r\n";
    return out;
}

// One small file covers the three kinds of getter result: found, absent and malformed. The section
// and key are asked for in other letter case, the section also with spaces around it.
TEST(IniFile, ResultsOfGetters)
{
    const std::string file =
        "[basic_configuration]\r\nnumber = 12\r\nword = twelve\r\nempty = \"\"\r\n";
    IniText ini = Ini_New(1);
    ASSERT_EQ(0, Ini_ReadFromMemory(ini, file.data(), file.size()));

    int value = 99;
    EXPECT_EQ(1, Ini_GetInt(ini, " Basic_Configuration ", "NUMBER", &value));
    EXPECT_EQ(12, value);
    // This one value passes through the next four calls, so the check for 99 at the end shows that
    // none of them stored anything.
    value = 99;
    EXPECT_EQ(0, Ini_GetInt(ini, kSection, "missing", &value));
    EXPECT_EQ(0, Ini_GetInt(ini, "no_section", "number", &value));
    // A quoted empty value counts as absent for an integer, yet the same item is found as an empty
    // text further down.
    EXPECT_EQ(0, Ini_GetInt(ini, kSection, "empty", &value));
    EXPECT_EQ(kIniInvalidInteger, Ini_GetInt(ini, kSection, "word", &value));
    EXPECT_EQ(99, value);

    // Starts non-null, so the null check after the failed lookup proves that the call reset it.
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
    // An incomplete or invalid \x is no hex escape: the backslash is dropped and x stands for
    // itself, so \x4g gives x4g. A lone backslash at the end vanishes. The last case ends in a
    // quote but does not begin with one, so the parser strips nothing.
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
        // A heap block of exactly the file's size lets a memory checker notice a read of even one
        // byte beyond it; the string's own buffer would have a NUL there.
        auto exact = std::make_unique<char[]>(file.size());
        std::memcpy(exact.get(), file.data(), file.size());
        IniText ini = Ini_New(1);
        ASSERT_EQ(0, Ini_ReadFromMemory(ini, exact.get(), file.size()));
        std::unique_ptr<char[]> text;
        ASSERT_EQ(1, Ini_GetStringCopy(ini, "s", "k", &text));
        EXPECT_EQ(c.second, std::string(text.get()));
    }
}

// The two items "key" and "KEY" become a single "Key = 5", spelled as in the call but trimmed, and
// the comments c1 and c2 go with them. The section keeps its spelling [b] although the call says
// "B". New entries land in name order: "0first" before "a", "A2" before "z".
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
    // A line end would split the header over two lines when read back. A null text is refused with
    // the same result as a bad name.
    EXPECT_EQ(kIniBadArgument, Ini_PutInt(ini, "a\r\n", "k", 1));
    EXPECT_EQ(kIniBadArgument, Ini_PutString(ini, "a", "k", nullptr));
}

TEST(IniFile, RemoveTakesTheKeyAndAnEmptiedSection)
{
    const std::string file = "[a]\r\n; about k\r\nk = 1\r\nK=2\r\nj = 3\r\n[b]\r\nk = 4\r\n"
                             "; kept\r\n[c]\r\nk = 5\r\n[d]\r\n";
    IniText ini = Ini_New(1);
    ASSERT_EQ(0, Ini_ReadFromMemory(ini, file.data(), file.size()));
    // Removes both "k" and "K", with the comment above the first; [a] survives because "j" is
    // left.
    EXPECT_EQ(1, Ini_RemoveItem(ini, " A ", "k"));
    EXPECT_EQ(1, Ini_RemoveItem(ini, "b", "K"));
    // The line "; kept" stands below the item of [b] in the file but belongs to [c], since
    // comments attach to what follows them. It therefore outlives [b] and keeps the emptied [c] in
    // place.
    EXPECT_EQ(1, Ini_RemoveItem(ini, "c", "k"));
    EXPECT_EQ(0, Ini_RemoveItem(ini, "a", "k"));
    // An already empty section is not cleaned up when the call finds no item to remove.
    EXPECT_EQ(0, Ini_RemoveItem(ini, "d", "k"));
    EXPECT_EQ(0, Ini_RemoveItem(ini, "none", "k"));
    std::string text;
    ASSERT_EQ(0, Ini_WriteToString(ini, &text));
    // [b] went with its last item; [c] keeps its comment, [d] was empty before.
    EXPECT_EQ(crlf({"[a]", "j = 3", "", "; kept", "[c]", "", "[d]", ""}), text);
    IniText none;
    EXPECT_EQ(kIniNullHandle, Ini_RemoveItem(none, "a", "j"));
}

// With sorting off, the key "0" goes to the end of [z] and the new section [x] to the end of the
// file, though both would come first by name.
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
    // A disposed handle and one that never held an object must behave alike in every operation.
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
    // The failed write must neither touch the existing file nor leave a temporary one beside it.
    EXPECT_EQ("[basic_configuration]\r\nselectedComPort = 3\r\n", readFile(path));
    EXPECT_EQ(std::vector<std::string>{"korvex_gui.ini"}, directoryEntries(dir.path()));
}

TEST(IniFile, UnreadableFileLeavesTheObjectAsItWas)
{
    TempDir dir;
    IniText ini = Ini_New(1);
    // The value 42 marks the old content; the oversized file holds 7 for the same key, so a
    // partial load would show.
    ASSERT_EQ(0, Ini_PutInt(ini, kSection, "milliseconds", 42));
    const std::string fifo = dir.file("pipe.ini");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string large = dir.file("large.ini");
    {
        std::string content = "[basic_configuration]\r\nmilliseconds = 7\r\n";
        // Pads with semicolons to 1048577 bytes, one more than the limit, to test the exact
        // boundary.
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
        // Runs on another thread so that a read that blocks becomes a test failure after five
        // seconds instead of a hang.
        auto reading = std::async(std::launch::async,
                                  [&] { return Ini_ReadFromFile(ini, c.path.c_str(), &reason); });
        if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the read does not end";
            // Opening the pipe for writing releases a reader stuck in its open, and closing it
            // gives that reader end of file. Without this, reading.get() below would wait forever.
            // O_NONBLOCK keeps this open from waiting in turn when there is no reader.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            if (c.path == "/dev/zero")
                std::abort();  // nothing else stops it
        }
        EXPECT_EQ(kIniCannotOpen, reading.get());
        EXPECT_EQ(c.reason, reason);
        int value = 0;
        // Checked after each case, so a failure names the file that altered the object.
        EXPECT_EQ(1, Ini_GetInt(ini, kSection, "milliseconds", &value));
        EXPECT_EQ(42, value);
    }
}

}  // namespace
