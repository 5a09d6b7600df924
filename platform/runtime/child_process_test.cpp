// Child processes: their input and output through pipes, their statuses, and
// their end with the parent's, however the parent ends.

#include "child_process.h"
#include "platform_result.h"
#include "syscalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using korvex::ChildOptions;
using korvex::ChildProcess;

ChildOptions testChild(std::vector<std::string> arguments)
{
    // The first argument picks what the helper program does; the options otherwise keep their
    // defaults, so both pipes are made.
    ChildOptions options;
    options.program = korvex::ProgramBeside("test_child");
    options.arguments = std::move(arguments);
    return options;
}

// Everything the child writes until its output ends (at most timeoutMs).
std::string readAll(ChildProcess &child, int timeoutMs = 10000)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A time-out returns 0 and keeps the loop going; only -1, the end of output, stops it early.
    // Waiting in slices of 100 ms lets the deadline be checked even when the child stays silent.
    while (std::chrono::steady_clock::now() < deadline && child.readOutput(&out, 100) >= 0) {}
    return out;
}

// Reads until `text` has come (at most timeoutMs).
std::string readUntil(ChildProcess &child, const std::string &text, int timeoutMs = 10000)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The whole text so far is searched each time, since a pipe may deliver `text` split over two
    // reads. On a time-out or an early end the caller gets what came and its comparison fails.
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           child.readOutput(&out, 100) >= 0) {}
    return out;
}

#if defined(_WIN32)
long currentPid()
{
    return static_cast<long>(GetCurrentProcessId());
}

constexpr int kKilledStatus = 128 + 9;  // what kill() leaves, as on POSIX
constexpr int kTerminatedStatus = 128 + 15;

bool endsWithin(long pid, int timeoutMs)
{
    // A process that cannot be opened is taken as gone. SYNCHRONIZE is the one right that waiting
    // on the handle needs.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return true;
    const bool ended = WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

bool processEnded(long pid)
{
    return endsWithin(pid, 0);
}
#else
long currentPid()
{
    return static_cast<long>(::getpid());
}

constexpr int kKilledStatus = 128 + SIGKILL;
constexpr int kTerminatedStatus = 128 + SIGTERM;

// Ended: gone, or a zombie that nobody has reaped yet (its parent gone too).
bool processEnded(long pid)
{
    // No readable entry under /proc means that the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The state letter follows the program name, which stands in parentheses and may itself hold a
    // ')', hence the search from the right. In "1234 (test_child) Z 1" the last ')' is at 16 and
    // the state at 18.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool endsWithin(long pid, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (processEnded(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep; with a timeoutMs of 0 it is the only one.
    return processEnded(pid);
}
#endif

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A fresh folder, removed with what it holds.
class TempFolder {
public:
    TempFolder()
    {
        // The process id keeps test programs running side by side apart, and the count keeps apart
        // the folders made within one of them.
        static int count = 0;
        path_ =
            (std::filesystem::temp_directory_path() /
             ("child_process_test-" + std::to_string(currentPid()) + "-" + std::to_string(++count)))
                .string();
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        // The overload with an error code does not throw for a file system error, which must not
        // leave a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string &name) const
    {
        return (std::filesystem::path(path_) / name).string();
    }

private:
    std::string path_;
};

class ChildProcessTest : public ::testing::Test {
protected:
    // Some tests replace entries of the system call table, which the whole process shares.
    // Restoring it here also covers a test that an ASSERT left early.
    void TearDown() override { ResetSystemCalls(); }
};

TEST_F(ChildProcessTest, WhatGoesInComesOutWholeAndClosingTheInputEndsTheChild)
{
    // Larger than a pipe holds, so both sides must keep moving.
    std::string bytes(512 * 1024, '\0');
    // The fixed seed gives the same bytes on each run, and random values include zeros and line
    // ends that a text-minded pipe would spoil.
    std::mt19937 random(7);
    for (char &byte : bytes)
        byte = static_cast<char>(random());

    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(testChild({"echo"}), &error)) << error;
    EXPECT_GT(child.pid(), 0);
    std::atomic<bool> written{false};
    // Writing needs a thread of its own: with one thread for both, the child would block on its
    // full output, stop reading, and leave writeInput waiting for room. Closing the input
    // afterwards is what lets the echo end, and with it readAll.
    std::thread writer([&] {
        written = child.writeInput(bytes);
        child.closeInput();
    });
    const std::string echoed = readAll(child);
    writer.join();
    EXPECT_TRUE(written);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not half a megabyte of
    // bytes.
    EXPECT_TRUE(echoed == bytes) << echoed.size() << " of " << bytes.size() << " bytes came back";
    int status = -1;
    ASSERT_TRUE(child.wait(5000, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(child.readOutput(nullptr, 0), -1) << "the end stays the end";
}

TEST_F(ChildProcessTest, StatusesOfAnExitAndOfASignal)
{
    // An exit status passes through unchanged, even 130, which looks like 128 plus a signal
    // number. A child ended by a signal gives 128 plus that number: 137 for SIGKILL and 143 for
    // SIGTERM.
    struct Case {
        std::vector<std::string> arguments;
        void (ChildProcess::*end)();  // null: it ends by itself
        int status;
    } cases[] = {
        {{"exit", "0"}, nullptr, 0},
        {{"exit", "3"}, nullptr, 3},
        {{"exit", "130"}, nullptr, 130},
        {{"ignore-input"}, &ChildProcess::kill, kKilledStatus},
        {{"ignore-input"}, &ChildProcess::terminate, kTerminatedStatus},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
        ChildProcess child;
        std::string error;
        ASSERT_TRUE(child.start(testChild(c.arguments), &error)) << error;
        if (c.end != nullptr) {
            int status = -1;
            EXPECT_FALSE(child.poll(&status)) << "it runs until told";
            (child.*c.end)();
        }
        int status = -1;
        ASSERT_TRUE(child.wait(5000, &status));
        EXPECT_EQ(status, c.status);
        // The process can be reaped just once, so the second answer has to come from the status
        // remembered at the first.
        EXPECT_TRUE(child.poll(&status)) << "an ended child stays ended";
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(ChildProcessTest, ArgumentsArriveAsGiven)
{
    // Empty words, blanks, quotes and backslashes are what gets lost or split where arguments
    // travel as one command line.
    const std::vector<std::string> words = {"",          "two words", "quote\"d",  "trailing\\",
                                            "\\\"mixed", "tab\there", "line\nend", "\xc3\xbcml"};
    std::vector<std::string> arguments = {"args"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(testChild(arguments), &error)) << error;
    std::string expected;
    // The length in front shows where a word ends even if it holds a line end: "two words" becomes
    // "9:two words" and the empty word "0:". Lengths count bytes, so the last word, with its
    // two-byte letter, has 4.
    for (const std::string &word : words)
        expected += std::to_string(word.size()) + ":" + word + "\n";
    EXPECT_EQ(readAll(child), expected);
}

#if !defined(_WIN32)
TEST_F(ChildProcessTest, TheChildHasOnlyItsThreeStandardDescriptors)
{
    // Left open across exec on purpose, as a library might.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 0);
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(testChild({"descriptors"}), &error)) << error;
    // No output is the pass. Descriptor 3 is overwritten by the report pipe, which closes at exec,
    // and everything from 4 up is closed before it.
    EXPECT_EQ(readAll(child), "");
    ::close(inherited);
}
#endif

TEST_F(ChildProcessTest, OneChildsInputEndsWhileAnotherRuns)
{
    // The second must not hold the first one's input open.
    ChildProcess first, second;
    std::string error;
    ASSERT_TRUE(first.start(testChild({"echo"}), &error)) << error;
    ASSERT_TRUE(second.start(testChild({"echo"}), &error)) << error;
    first.closeInput();
    int status = -1;
    ASSERT_TRUE(first.wait(5000, &status));
    EXPECT_EQ(status, 0);
    // The second child's own input is still open, so it must not have ended along with the first.
    EXPECT_FALSE(second.poll(&status));
}

TEST_F(ChildProcessTest, WithoutAPipeTheChildReadsNothing)
{
    ChildOptions options = testChild({"stdin-closed"});
    options.pipeStdin = false;
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(options, &error)) << error;
    int status = -1;
    ASSERT_TRUE(child.wait(5000, &status));
    EXPECT_EQ(status, 0) << "stdin is not the parent's";
    // With pipeStdin off the parent holds no write end, so there is nothing to write to.
    EXPECT_FALSE(child.writeInput("x"));
}

TEST_F(ChildProcessTest, WritingToAChildThatIsGoneFailsWithoutASignal)
{
#if !defined(_WIN32)
    // SIGPIPE keeps its default action here: raised, it would end the test.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
#endif
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(testChild({"exit", "0"}), &error)) << error;
    // Waiting first makes sure that the child is gone, and with it the last read end of the pipe,
    // before anything is written.
    ASSERT_TRUE(child.wait(5000, nullptr));
    EXPECT_FALSE(child.writeInput("serial 1\n"));
    EXPECT_FALSE(child.writeInput("serial 2\n"));
#if !defined(_WIN32)
    // On POSIX writeInput blocks SIGPIPE while it writes and takes back the one it caused. A
    // signal still pending here would mean that it was only put off.
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "nothing left to arrive later";
#endif
}

TEST_F(ChildProcessTest, AWriterToAChildThatNeverReadsIsFreedByItsEnd)
{
    // Two ways to free a waiting writer. A kill removes the reader, so the write fails or the
    // child is found ended. closeInput raises a flag before it asks for the mutex the writer
    // holds; the writer looks at the flag about every 100 ms, gives up and releases the mutex.
    struct Case {
        const char *name;
        void (ChildProcess::*end)();
    } cases[] = {{"killed", &ChildProcess::kill}, {"input closed", &ChildProcess::closeInput}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child;
        std::string error;
        ASSERT_TRUE(child.start(testChild({"ignore-input"}), &error)) << error;
        EXPECT_EQ(child.readOutput(nullptr, 50), 0) << "nothing comes, and that is a time-out";
        // Three states: -1 while writeInput has not returned, then 0 for false or 1 for true.
        std::atomic<int> written{-1};
        // 4 MiB is far more than the pipe takes without a reader, so the call cannot finish by
        // itself.
        std::thread writer([&] { written = child.writeInput(std::string(4 << 20, 'x')) ? 1 : 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(written.load(), -1) << "the pipe is full: the writer waits";
        (child.*c.end)();
        writer.join();
        EXPECT_EQ(written.load(), 0);
    }
}

TEST_F(ChildProcessTest, TheStandardErrorIsAppendedToTheFileGiven)
{
    TempFolder dir;
    const std::string log = dir.file("worker.log");
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before a child opens it.
    std::ofstream(log, std::ios::binary) << "before\n";
    // Two children in turn show that the second start keeps what the first one wrote, as well as
    // the line that was there before.
    for (const char *text : {"first\n", "second\n"}) {
        ChildOptions options = testChild({"stderr", text});
        options.stderrFile = log;
        ChildProcess child;
        std::string error;
        ASSERT_TRUE(child.start(options, &error)) << error;
        ASSERT_TRUE(child.wait(5000, nullptr));
    }
    EXPECT_EQ(readText(log), "before\nfirst\nsecond\n");
}

// One way for start to fail: `arrange` spoils the options or a system call just before the start,
// and `message` is the exact text expected.
struct StartFailure {
    const char *name;
    std::function<void(ChildOptions &)> arrange;
    std::string message;
};

#if defined(_WIN32)
int failingCreate(const wchar_t *, wchar_t *, int, unsigned long, void *, void *)
{
    // The error code is set before returning 0, as a failing CreateProcess does, so the message
    // can be built from it.
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return 0;
}

std::string systemText(DWORD code)
{
    return PlatformOsText(static_cast<long>(code));
}

std::vector<StartFailure> startFailures(const TempFolder &dir)
{
    const std::string missingProgram = dir.file("worker.exe");
    const std::string missingLog = dir.file("missing\\worker.log");
    return {
        {"no process",
         [](ChildOptions &) {
             auto *entry = FindSystemCall<int (*)(const wchar_t *, wchar_t *, int, unsigned long,
                                                  void *, void *)>("processCreate");
             ASSERT_NE(entry, nullptr);
             *entry = failingCreate;
         },
         "cannot start " + korvex::ProgramBeside("test_child") + ": " +
             systemText(ERROR_NOT_ENOUGH_QUOTA)},
        {"no program", [=](ChildOptions &options) { options.program = missingProgram; },
         "cannot start " + missingProgram + ": " + systemText(ERROR_FILE_NOT_FOUND)},
        {"no folder for the log", [=](ChildOptions &options) { options.stderrFile = missingLog; },
         "cannot open " + missingLog + ": " + systemText(ERROR_PATH_NOT_FOUND)},
    };
}
#else
pid_t failingFork()
{
    // On POSIX the fork runs on the forking thread, and errno belongs to a thread; the code must
    // be carried over to the caller for the message to match.
    errno = EAGAIN;
    return -1;
}

int failingPipe(int[2], int)
{
    errno = EMFILE;
    return -1;
}

std::vector<StartFailure> startFailures(const TempFolder &dir)
{
    // The folder "missing" is not made, so opening the log for appending cannot create the file
    // either.
    const std::string missingLog = dir.file("missing/worker.log");
    // The rows fail at different stages. The pipe and the log fail before any fork, the fork gives
    // no child, and the missing program fails in a child already forked, which sends errno back
    // through the report pipe. Lambdas that need a path copy it, as they outlive this function's
    // locals.
    return {
        {"no fork",
         [](ChildOptions &) {
             auto *entry = FindSystemCall<pid_t (*)(void)>("fork");
             ASSERT_NE(entry, nullptr);
             *entry = failingFork;
         },
         "cannot start " + korvex::ProgramBeside("test_child") + ": " + std::strerror(EAGAIN)},
        {"no pipe",
         [](ChildOptions &) {
             auto *entry = FindSystemCall<int (*)(int[2], int)>("pipe");
             ASSERT_NE(entry, nullptr);
             *entry = failingPipe;
         },
         std::string("cannot make a pipe: ") + std::strerror(EMFILE)},
        {"no program", [](ChildOptions &options) { options.program = "/nonexistent/worker"; },
         std::string("cannot start /nonexistent/worker: ") + std::strerror(ENOENT)},
        {"no folder for the log", [=](ChildOptions &options) { options.stderrFile = missingLog; },
         "cannot open " + missingLog + ": " + std::strerror(ENOENT)},
    };
}
#endif

TEST_F(ChildProcessTest, AStartThatFailsSaysWhyAndLeavesNothingRunning)
{
    TempFolder dir;
    for (const StartFailure &c : startFailures(dir)) {
        SCOPED_TRACE(c.name);
        ChildOptions options = testChild({"exit", "0"});
        c.arrange(options);
        ChildProcess child;
        std::string error;
        EXPECT_FALSE(child.start(options, &error));
        // Restored right after the start, so that the second start below and the next row meet the
        // real system calls.
        ResetSystemCalls();
        EXPECT_EQ(error, c.message);
        // The same text must reach both the caller's string and the platform's record of the last
        // failure.
        EXPECT_EQ(PlatformLastErrorMessage(), c.message);
        EXPECT_LT(PlatformLastFailure().result, 0);
        // A failed start leaves the object as if never started: no pid, no status, and both pipe
        // calls refuse at once.
        EXPECT_EQ(child.pid(), -1);
        EXPECT_FALSE(child.poll(nullptr));
        EXPECT_FALSE(child.writeInput("x"));
        EXPECT_EQ(child.readOutput(nullptr, 0), -1);
        // The same object starts once the cause is gone.
        ASSERT_TRUE(child.start(testChild({"exit", "5"}), &error)) << error;
        int status = -1;
        ASSERT_TRUE(child.wait(5000, &status));
        EXPECT_EQ(status, 5);
    }
}

#if !defined(_WIN32)
TEST_F(ChildProcessTest, OtherChildrenOfTheProcessKeepTheirStatus)
{
    // Forked by the test itself, unknown to ChildProcess. It stays a zombie with its status until
    // someone waits for it, so a waitpid for just any child inside ChildProcess would take it
    // away.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    // _exit skips the exit handlers and buffered output copied from the test program.
    if (other == 0)
        ::_exit(17);
    {
        ChildProcess child;
        std::string error;
        ASSERT_TRUE(child.start(testChild({"exit", "0"}), &error)) << error;
        ASSERT_TRUE(child.wait(5000, nullptr));
        // Starting again on the same object is allowed because the first child has been reaped.
        ASSERT_TRUE(child.start(testChild({"ignore-input"}), &error)) << error;
    }  // killed and reaped here
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other) << "reaped by someone else";
    EXPECT_EQ(WEXITSTATUS(status), 17);
}
#endif

TEST_F(ChildProcessTest, TheOwnerGoingKillsAChildStillRunning)
{
    long pid = -1;
    {
        ChildProcess child;
        std::string error;
        ASSERT_TRUE(child.start(testChild({"ignore-input"}), &error)) << error;
        // Kept outside the block, as the object that knows the pid is about to go.
        pid = child.pid();
        EXPECT_FALSE(processEnded(pid));
    }
    // No waiting is needed: the destructor returns only after the killed child has been reaped.
    EXPECT_TRUE(processEnded(pid));
}

TEST_F(ChildProcessTest, AWatchingChildEndsWhenItsInputEndsAndStillReadsIt)
{
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(testChild({"watch"}), &error)) << error;
    ASSERT_TRUE(child.writeInput("serial 1001\n"));
    // The line still reaches the program, so the thread that watches stdin for its end has not
    // eaten it.
    EXPECT_EQ(readUntil(child, "\n"), "got serial 1001\n");
    int status = -1;
    EXPECT_FALSE(child.poll(&status));
    child.closeInput();
    ASSERT_TRUE(child.wait(5000, &status));
    // 42 tells this ending from a plain exit with 0 and from the 137 of a kill.
    EXPECT_EQ(status, 42);
}

TEST_F(ChildProcessTest, AChildEndsWhenItsParentIsKilled)
{
    // The parent is a program of its own, killed as an operator's kill -9
    // or a crash would end it: no destructor of it runs.
    for (const char *mode : {"watch", "ignore-input"}) {
        // "watch" can notice the end of its stdin; "ignore-input" does not, so there the system
        // has to end it, on Linux through the parent-death signal.
        SCOPED_TRACE(mode);
        ChildProcess parent;
        std::string error;
        ASSERT_TRUE(parent.start(testChild({"parent", mode}), &error)) << error;
        const std::string said = readUntil(parent, "\n");
        // The search at position 0 alone checks that the text begins with "pid ". From "pid 1234"
        // the number is read after those four characters.
        ASSERT_EQ(said.rfind("pid ", 0), 0u) << said;
        const long grandchild = std::stol(said.substr(4));
        // It must be alive before the kill, or its end afterwards would prove nothing.
        EXPECT_FALSE(processEnded(grandchild));
        parent.kill();
        ASSERT_TRUE(parent.wait(5000, nullptr));
        // The grandchild is not ours to reap and ends a moment after its parent, so it is watched
        // for a while; a zombie counts as ended.
        EXPECT_TRUE(endsWithin(grandchild, 5000));
    }
}

TEST(ProgramBeside, NamesAProgramInThisProgramsFolder)
{
    const std::filesystem::path path = korvex::ProgramBeside("test_child");
#if defined(_WIN32)
    EXPECT_EQ(path.filename(), "test_child.exe");
    EXPECT_EQ(korvex::ProgramBeside("test_child.exe"), path.string()) << "no second extension";
#else
    EXPECT_EQ(path.filename(), "test_child");
#endif
    // The other tests start this very file, so it has to be built into the same folder as the test
    // program.
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
}

}  // namespace
