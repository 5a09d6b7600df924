// Safe writes of the settings file: a failure at any step, a crash, a
// symbolic link, a file that is something else or not writable never cost
// the old file; leftovers of interrupted writes are removed.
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

// SetUp changes one setting in this section that the old file already holds, so the rewritten text
// has an altered value as well as added ones.
constexpr char kSection[] = "basic_configuration";

// ---- A write never loses the old file ------------------------------------------------

// Hooks around the system calls: count them, make the n-th fail, and check
// before each that the target holds the old or the new content, whole.
struct Recorder {
    // SetUp fills these in before the hooks are installed. newContent comes from
    // Ini_WriteToString, so a finished write has to match that text byte for byte.
    std::string target, oldContent, newContent;
    int failAt = 0;  // 1-based call number; 0: none fails
    std::vector<std::string> calls;
    std::vector<std::string> torn;  // calls before which the target was neither

    // Records one call and tells whether it is the one to fail. The target is read before the call
    // takes effect, so damage done by one call shows up under the name of the next recorded one. A
    // target that is gone reads as "<absent>", which is neither content and so counts as torn.
    bool next(const char *name)
    {
        std::string now = fileExists(target) ? readFile(target) : std::string("<absent>");
        if (now != oldContent && now != newContent)
            torn.push_back(name);
        calls.push_back(name);
        // The call is in the list already, so the list's size is its 1-based number. With failAt
        // at 0 nothing matches.
        return static_cast<int>(calls.size()) == failAt;
    }
};
// The hooks capture nothing, so they reach the running test's Recorder through this global. It has
// to be set for as long as they are installed.
Recorder *recorder = nullptr;

// Puts the recording calls in the place of the file entries; the rest stay real.
void InstallRecordingCalls()
{
    // The hooks record before they act. fileResolve, fileDescribe, fileList and fileRemoveUnused
    // get none, so they do not appear among the recorded steps and failAt cannot hit them.
    SystemCallTable &calls = SystemCalls();
    calls.fileOpenReadWrite = [](const char *p) {
        return recorder->next("openReadWrite") ? kFileFailed
                                               : SystemCalls().fileOpenReadWrite.real(p);
    };
    calls.fileCreateExclusive = [](const char *p) {
        return recorder->next("createExclusive") ? kFileFailed
                                                 : SystemCalls().fileCreateExclusive.real(p);
    };
    calls.fileWrite = [](int d, const char *data, std::size_t size) {
        if (recorder->next("write")) {
            SystemCalls().fileWrite.real(d, data, size / 2);  // the disk filled up half-way
            return -1;
        }
        return SystemCalls().fileWrite.real(d, data, size);
    };
    calls.fileSync = [](int d) {
        return recorder->next("sync") ? -1 : SystemCalls().fileSync.real(d);
    };
    // The real close runs even when a failure is reported, so no descriptor is leaked. The
    // pretended failure makes WriteFileSafely discard a temporary file that was written in full.
    calls.fileClose = [](int d) {
        bool fail = recorder->next("close");
        int result = SystemCalls().fileClose.real(d);
        return fail ? -1 : result;
    };
    calls.fileReplace = [](const char *from, const char *to) {
        return recorder->next("replace") ? -1 : SystemCalls().fileReplace.real(from, to);
    };
    // The removal is carried out whatever next answers. It is recorded so that a test can see the
    // clean-up was the last call.
    calls.fileRemove = [](const char *p) {
        recorder->next("remove");
        return SystemCalls().fileRemove.real(p);
    };
}

// Starts a test with the old file on disk, a changed copy of it in memory and the recording hooks
// in place. Tests that need the real calls, or hooks of their own, call ResetSystemCalls first.
class SafeWrite : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.file("korvex_gui.ini");
        recorder_.target = path_;
        recorder_.oldContent =
            "; the old settings\r\n\r\n[basic_configuration]\r\nselectedComPort = 3\r\n\r\n";
        writeFile(path_, recorder_.oldContent);
        ASSERT_EQ(0, Ini_ReadFromFile(ini_, path_.c_str()));
        ASSERT_EQ(0, Ini_PutInt(ini_, kSection, "selectedComPort", 4));
        // Enough to take several output buffers.
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(0, Ini_PutString(ini_, "bulk", ("key" + std::to_string(i)).c_str(),
                                       std::string(60, static_cast<char>('a' + i % 26)).c_str()));
        ASSERT_EQ(0, Ini_WriteToString(ini_, &recorder_.newContent));
        // WriteFileSafely writes in pieces of 16384 bytes. More than that means at least two write
        // calls, so a failure can also strike with part of the content already in the temporary
        // file.
        ASSERT_GT(recorder_.newContent.size(), 16384u);
        // Set before the hooks go in, because they use it without a null check.
        recorder = &recorder_;
        InstallRecordingCalls();
    }
    void TearDown() override
    {
        // The reverse of SetUp: the hooks go first, then the Recorder they use.
        ResetSystemCalls();
        recorder = nullptr;
    }

    TempDir dir_;
    std::string path_;
    Recorder recorder_;
    IniText ini_ = Ini_New(1);
};

// Runs one write to learn the order of its calls, then repeats it once per call with that call
// failing. A step added to WriteFileSafely has to be added to expectedSteps too, and the step
// numbers 2 and 3 used below hold for this order.
TEST_F(SafeWrite, AFailureAtAnyStepLeavesTheOldFileWhole)
{
    // A write that goes through, to learn its steps.
    ASSERT_EQ(0, Ini_WriteToFile(ini_, path_.c_str()));
    EXPECT_EQ(recorder_.newContent, readFile(path_));
    const std::vector<std::string> steps = recorder_.calls;
    std::vector<std::string> expectedSteps = {"openReadWrite", "close", "createExclusive"};
    // The number of pieces, rounded up: 20000 bytes would give 36383 / 16384 = 2 writes. The 16384
    // repeats kOutputBufferBytes and has to change with it.
    expectedSteps.insert(expectedSteps.end(), (recorder_.newContent.size() + 16383) / 16384,
                         "write");
    expectedSteps.insert(expectedSteps.end(), {"sync", "close", "replace"});
    EXPECT_EQ(expectedSteps, steps);
    EXPECT_TRUE(recorder_.torn.empty());

    for (std::size_t step = 1; step <= steps.size(); ++step) {
        const std::string &name = steps[step - 1];
        SCOPED_TRACE("failing call " + std::to_string(step) + ": " + name);
        // The full write above, and the round in which the write succeeds, leave the new content
        // behind, so the old file is put back first.
        writeFile(path_, recorder_.oldContent);
        recorder_.calls.clear();
        recorder_.failAt = static_cast<int>(step);

        std::string reason;
        int result = Ini_WriteToFile(ini_, path_.c_str(), &reason);

        EXPECT_TRUE(recorder_.torn.empty());
        // Just the target remains, whether the temporary file was renamed, removed or not made at
        // all.
        EXPECT_EQ(std::vector<std::string>{"korvex_gui.ini"}, directoryEntries(dir_.path()));
        if (step == 2) {
            // The close after the writability check: nothing depends on it.
            EXPECT_EQ(0, result);
            EXPECT_EQ(recorder_.newContent, readFile(path_));
            continue;
        }
        EXPECT_EQ(recorder_.oldContent, readFile(path_));
        // The last branch takes write, sync and the second close together: they share
        // IniStep::kWrite, hence one code and one wording.
        int expected = name == "openReadWrite"     ? kIniNotWritable
                       : name == "createExclusive" ? kIniNoTemporaryFile
                       : name == "replace"         ? kIniReplaceFailed
                                                   : kIniWriteFailed;
        EXPECT_EQ(expected, result);
        const char *said = name == "openReadWrite"     ? " cannot be written"
                           : name == "createExclusive" ? " is not writable"
                           : name == "replace"         ? "could not take the place of"
                                                       : "writing a new file in ";
        EXPECT_NE(reason.find(said), std::string::npos) << reason;
        // Calls 1 to 3 are the trial open, its close and createExclusive. From the fourth on a
        // temporary file exists and its removal must come last; before that there is nothing to
        // remove.
        bool madeTemporary = step > 3;
        EXPECT_EQ(madeTemporary, recorder_.calls.back() == "remove");
    }
}

// States the form of a temporary name a second time, apart from isOurTemporary, so a change of the
// format has to be made in both. The prefix is compared first: a name shorter than the target
// fails there, and substr, which would throw for it, is not reached.
bool isTemporaryName(const std::string &name, const std::string &target = "korvex_gui.ini")
{
    static const std::regex form(R"(\.\$\$[0-9a-z]{6}\.TMP)");
    return name.compare(0, target.size(), target) == 0 &&
           std::regex_match(name.substr(target.size()), form);
}

TEST_F(SafeWrite, LeftoversOfInterruptedWritesAreRemovedAndOnlyThose)
{
    ResetSystemCalls();
    // A write killed after its temporary file was complete.
    pid_t child = ::fork();
    if (child == 0) {
        // Sync comes after the last write and before the replacement, so exiting here leaves a
        // complete temporary file and an untouched target. _exit skips the exit handlers and the
        // output buffers copied from the parent. Status 1 below would mean that sync was not
        // called.
        SystemCalls().fileSync = [](int) -> int { ::_exit(0); };
        Ini_WriteToFile(ini_, path_.c_str());
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> left = directoryEntries(dir_.path());
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(recorder_.oldContent, readFile(path_));

    // Many more of ours, and files that are not ours.
    for (int i = 0; i < 1000; ++i) {
        char name[64];
        // The number fills the six random characters with digits, 000000 to 000999, which
        // isOurTemporary accepts.
        std::snprintf(name, sizeof name, "korvex_gui.ini.$$%06d.TMP", i);
        writeFile(dir_.file(name), recorder_.newContent);
    }
    // Near misses, which isOurTemporary must refuse: a wrong form, another target's name, capital
    // letters, seven random characters instead of six, and a letter before the target's name.
    const std::vector<std::string> others = {"ini$$0.TMP",
                                             "korvex_gui.ini.bak",
                                             "other.ini.$$abcdef.TMP",
                                             "korvex_gui.ini.$$ABCDEF.TMP",
                                             "korvex_gui.ini.$$abcdefg.TMP",
                                             "xkorvex_gui.ini.$$abcdef.TMP"};
    for (const std::string &name : others)
        writeFile(dir_.file(name), "someone else's");
    // One that another write is still busy with.
    const std::string busy = dir_.file("korvex_gui.ini.$$busy00.TMP");
    // The name fits the pattern in full, so what has to keep fileRemoveUnused from deleting it is
    // that it is still open here. The descriptor therefore stays open until the checks are done.
    const int busyDescriptor = SystemCalls().fileCreateExclusive.real(busy.c_str());
    ASSERT_GE(busyDescriptor, 0);

    ASSERT_EQ(0, Ini_WriteToFile(ini_, path_.c_str()));
    EXPECT_EQ(recorder_.newContent, readFile(path_));
    std::vector<std::string> expected = others;
    expected.push_back("korvex_gui.ini");
    expected.push_back("korvex_gui.ini.$$busy00.TMP");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, directoryEntries(dir_.path()));
    for (const std::string &name : others)
        EXPECT_EQ("someone else's", readFile(dir_.file(name))) << name;
    SystemCalls().fileClose.real(busyDescriptor);
}

// Scripts the answers to creating the temporary file and counts the names tried. This pins down
// the retry loop in WriteFileSafely: a taken name costs one attempt, a refused one also counts
// against a limit of 100, and another error ends the loop.
TEST_F(SafeWrite, TemporaryNamesNeverRunOut)
{
    struct NameCase {
        const char *name;
        int (*create)(int number);  // the answer for the n-th name tried; 0: really create it
        int expectedResult;
        std::size_t expectedTries;
    };
    // Static, like answer below, because the hook has no captures to hold them.
    static std::vector<std::string> tried;
    // The numbers passed to create start at 0. In the third case even numbers are taken and odd
    // ones refused, so the 101st refusal is number 201, the 202nd try; the taken names in between
    // do not reset the count.
    const NameCase cases[] = {
        {"the first 5000 names taken", [](int n) { return n < 5000 ? int(kFileExists) : 0; }, 0,
         5001},
        {"access refused 100 times, then a name works",
         [](int n) { return n < 100 ? int(kFileAccessDenied) : 0; }, 0, 101},
        {"access refused a 101st time",
         [](int n) { return n % 2 ? int(kFileAccessDenied) : int(kFileExists); },
         kIniNoTemporaryFile, 202},
        {"any other refusal ends at once", [](int) { return int(kFileFailed); },
         kIniNoTemporaryFile, 1},
    };
    static int (*answer)(int) = nullptr;
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path_, recorder_.oldContent);
        tried.clear();
        answer = c.create;
        ResetSystemCalls();
        SystemCalls().fileCreateExclusive = [](const char *p) {
            tried.push_back(p);
            int a = answer(static_cast<int>(tried.size()) - 1);
            return a != 0 ? a : SystemCalls().fileCreateExclusive.real(p);
        };
        std::string reason;
        EXPECT_EQ(c.expectedResult, Ini_WriteToFile(ini_, path_.c_str(), &reason));
        ASSERT_EQ(c.expectedTries, tried.size());
        for (const std::string &name : tried) {
            ASSERT_EQ(dir_.path() + "/", name.substr(0, dir_.path().size() + 1));
            ASSERT_TRUE(isTemporaryName(name.substr(dir_.path().size() + 1))) << name;
        }
        EXPECT_EQ(c.expectedResult == 0 ? recorder_.newContent : recorder_.oldContent,
                  readFile(path_));
        EXPECT_EQ(std::vector<std::string>{"korvex_gui.ini"}, directoryEntries(dir_.path()));
        if (c.expectedResult != 0) {
            // No system words follow in brackets: errno is cleared before an attempt and the
            // scripted refusals leave it at 0, so systemWords adds nothing.
            EXPECT_EQ("the folder " + dir_.path() + " is not writable", reason);
        }
    }

    // A bare file name: the temporary file goes in the current directory.
    tried.clear();
    // The hook of the last case is still installed. Refusing at once keeps the test from writing
    // into the current directory, while the name that was tried shows that no folder was put
    // before it.
    answer = [](int) { return int(kFileFailed); };
    EXPECT_EQ(kIniNoTemporaryFile, Ini_WriteToFile(ini_, "korvex_gui.ini"));
    ASSERT_EQ(1u, tried.size());
    EXPECT_TRUE(isTemporaryName(tried.front())) << tried.front();
}

std::string linkText(const std::string &path)
{
    char text[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t length = ::readlink(path.c_str(), text, sizeof text);
    return length < 0 ? std::string("<no link>") : std::string(text, std::size_t(length));
}

TEST_F(SafeWrite, ASymbolicLinkStaysAndTheFileItLeadsToIsReplaced)
{
    ResetSystemCalls();
    TempDir elsewhere;
    const std::string real = elsewhere.file("settings.ini");
    struct LinkCase {
        const char *name;
        std::string link;  // what path_ links to
        std::string hop;   // a second link in elsewhere/, to `real`; "" for none
        bool realExists;
    };
    // A relative link is read from the folder that holds it, so the second case relies on both
    // temporary directories having the same parent. In the chain, path_ leads to hop.ini, whose
    // own text "settings.ini" is relative to elsewhere.
    const LinkCase cases[] = {
        {"absolute link", real, "", true},
        {"relative link",
         "../" + elsewhere.path().substr(elsewhere.path().rfind('/') + 1) + "/settings.ini", "",
         true},
        {"chain of two links", elsewhere.file("hop.ini"), "settings.ini", true},
        {"link to a file not yet there", real, "", false},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path_.c_str());
        ::unlink(real.c_str());
        ::unlink(elsewhere.file("hop.ini").c_str());
        if (c.realExists)
            writeFile(real, recorder_.oldContent);
        if (!c.hop.empty()) {
            ASSERT_EQ(0, ::symlink(c.hop.c_str(), elsewhere.file("hop.ini").c_str()));
        }
        ASSERT_EQ(0, ::symlink(c.link.c_str(), path_.c_str()));

        std::string reason;
        ASSERT_EQ(0, Ini_WriteToFile(ini_, path_.c_str(), &reason)) << reason;
        // The link's text is unchanged and no temporary file is left beside it: WriteFileSafely
        // resolves the path first and works in the folder of the real file.
        EXPECT_EQ(c.link, linkText(path_));
        EXPECT_EQ(recorder_.newContent, readFile(real));
        EXPECT_EQ(std::vector<std::string>{"korvex_gui.ini"}, directoryEntries(dir_.path()));
        std::vector<std::string> there = {"settings.ini"};
        if (!c.hop.empty())
            there.insert(there.begin(), "hop.ini");
        EXPECT_EQ(there, directoryEntries(elsewhere.path()));
    }
}

// fileDescribe is asked about the resolved target before it is opened, so these cases end at
// IniStep::kTarget without a temporary file being made.
TEST_F(SafeWrite, SomethingOtherThanAFileIsNeverReplaced)
{
    ResetSystemCalls();
    TempDir elsewhere;
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        std::string reason;
    } cases[] = {
        {"directory", [](const std::string &p) { ::mkdir(p.c_str(), 0755); }, "is a directory"},
        {"named pipe", [](const std::string &p) { ::mkfifo(p.c_str(), 0600); }, "is a named pipe"},
        {"link to a device", [](const std::string &p) { ::symlink("/dev/null", p.c_str()); },
         "is a device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path_.c_str());
        ::rmdir(path_.c_str());
        c.make(path_);
        std::string reason;
        EXPECT_EQ(kIniNotWritable, Ini_WriteToFile(ini_, path_.c_str(), &reason));
        // The reason names the resolved target, so for the link it shows the device and not path_.
        const std::string shown = std::string(c.name) == "link to a device" ? "/dev/null" : path_;
        EXPECT_EQ(shown + " " + c.reason, reason);
        // lstat looks at the entry itself, so a link that had been replaced by a regular file
        // would be noticed.
        struct stat st {};
        ASSERT_EQ(0, ::lstat(path_.c_str(), &st));
        EXPECT_FALSE(S_ISREG(st.st_mode));
        EXPECT_EQ(std::vector<std::string>{"korvex_gui.ini"}, directoryEntries(dir_.path()));
    }
    ::rmdir(path_.c_str());
}

// Runs `write` as a user without root's right to write anywhere (in a child
// that gives the right up) and returns its result.
int withoutRootRights(const std::function<int()> &write)
{
    // Root is not held back by permission bits, so the read-only cases would not fail for it.
    if (::geteuid() != 0)
        return write();
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(200);
        ::_exit(-write());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 200)
        return 1000;
    // The INI failure codes are negative and an exit status holds 8 bits, so the child exits with
    // the negated code and it is turned back here. Status 200 marks a child that could not give up
    // its rights; 1000 is returned for that because no failure code is positive.
    return -WEXITSTATUS(status);
}

TEST_F(SafeWrite, ReadOnlyFileOrDirectoryChangesNothing)
{
    ResetSystemCalls();
    auto write = [this] { return Ini_WriteToFile(ini_, path_.c_str()); };

    // A read-only file in a directory that would allow replacing it.
    ::chmod(dir_.path().c_str(), 0777);
    ::chmod(path_.c_str(), 0444);
    // The trial open refuses before a temporary file is made. The replacement alone would have
    // gone through, since renaming needs rights to the directory and not to the file.
    EXPECT_EQ(kIniNotWritable, withoutRootRights(write));
    EXPECT_EQ(recorder_.oldContent, readFile(path_));
    EXPECT_EQ(std::vector<std::string>{"korvex_gui.ini"}, directoryEntries(dir_.path()));

    // A writable file in a read-only directory.
    ::chmod(path_.c_str(), 0666);
    ::chmod(dir_.path().c_str(), 0555);
    // Here the trial open succeeds and creating the temporary file fails, hence the other code.
    EXPECT_EQ(kIniNoTemporaryFile, withoutRootRights(write));
    EXPECT_EQ(recorder_.oldContent, readFile(path_));
    EXPECT_EQ(std::vector<std::string>{"korvex_gui.ini"}, directoryEntries(dir_.path()));

    // No file yet, in a read-only directory.
    ::chmod(dir_.path().c_str(), 0755);
    ::unlink(path_.c_str());
    ::chmod(dir_.path().c_str(), 0555);
    // A missing target passes the trial open as kFileMissing, so creating the temporary file fails
    // again. The directory staying empty shows that the trial did not create the target.
    EXPECT_EQ(kIniNoTemporaryFile, withoutRootRights(write));
    EXPECT_TRUE(directoryEntries(dir_.path()).empty());
}

// WriteFileSafely passes no mode along, so keeping the permissions is up to the calls behind the
// system table.
TEST_F(SafeWrite, NewFileKeepsTheOldPermissions)
{
    ResetSystemCalls();
    ::chmod(path_.c_str(), 0600);
    ASSERT_EQ(0, Ini_WriteToFile(ini_, path_.c_str()));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

}  // namespace
