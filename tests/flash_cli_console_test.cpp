// korvex-flash on a terminal: the countdown while it waits for the bootloader,
// the progress bar fitted to the terminal's width, -q and -v, and the upload's
// closing summary. Standard error is a real pseudo-terminal opened here.

#include "flash_process.h"
#include "sim_process.h"

#include "console_progress.h"
#include "jobs/upload_summary.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Runs korvex-flash against a simulated device and compares what it draws, logs and returns with
// fixed texts and numbers. The fixture starts the simulator and builds the common arguments, while
// TerminalFlash spawns the program on a pseudo-terminal and gathers its standard error in one
// growing buffer. A terminal test calls start(), may then wait for a text and send a signal, and
// calls finish() before it judges the whole buffer with the helpers that cut it into screen lines
// or countdown numbers. Tests that need no terminal use runFlash or FlashProcess, and the last two
// call the formatting functions directly.
extern char **environ;

using korvex_test::contains;
using korvex_test::FlashResult;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// korvex-flash with standard error on a pseudo-terminal of `columns` columns
// (0: the terminal tells none), standard output into a file.
class TerminalFlash {
public:
    // A failed ASSERT leaves the test early, so the child may still be running here; it is killed
    // and then reaped so that no zombie stays. After finish() has reaped it, pid_ is -1 and
    // nothing is signalled, which matters because the system may reuse the number.
    ~TerminalFlash()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }

    // Call this once per object: a second call would overwrite master_ and pid_ without releasing
    // the first terminal and child. After a false return the destructor still closes the master.
    // True means that the process was spawned, not that it did anything yet.
    bool start(const std::vector<std::string> &args, const std::string &comDir, int columns,
               const std::string &columnsVariable = std::string())
    {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return false;
        const std::string slave = ::ptsname(master_);
        const int slaveFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (slaveFd < 0)
            return false;
        // Size and raw mode are set on the slave before the spawn, so the program finds them in
        // place from its first look at the terminal. Without raw mode the line discipline could
        // turn "\n" into "\r\n" and the exact comparisons would fail.
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        ::ioctl(slaveFd, TIOCSWINSZ, &size);
        // What the program writes is read back as it was written.
        struct termios mode {};
        ::tcgetattr(slaveFd, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slaveFd, TCSANOW, &mode);

        std::vector<std::string> argv = {korvex_test::flashBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env;
        // Both variables are dropped from the inherited environment, so the caller's own values
        // can't reach the child or stand beside the ones added below. The lengths 15 and 8 include
        // the "=", so a longer name that merely begins the same way is kept.
        for (char **e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "KORVEX_COM_DIR=", 15) != 0 &&
                std::strncmp(*e, "COLUMNS=", 8) != 0)
                env.emplace_back(*e);
        env.push_back("KORVEX_COM_DIR=" + comDir);
        if (!columnsVariable.empty())
            env.push_back("COLUMNS=" + columnsVariable);
        // These hold pointers into the strings of argv and env, so both vectors must be complete
        // by now: a later push_back could move the strings and leave the pointers dangling. Each
        // list ends with the null pointer that posix_spawn requires.
        std::vector<char *> argp, envp;
        for (std::string &a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, tmp_.file("out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The actions run in the child in the order they were added. The child would otherwise
        // inherit the master too, and its own copy would keep the terminal from hanging up when
        // the test closes its end.
        posix_spawn_file_actions_adddup2(&actions, slaveFd, STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, master_);
        const int spawned =
            ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
        // The child has its own copies by now, so the parent also gives up its slave descriptor.
        // If it stayed open here, the master would never report its end and finish() would poll
        // until its time-out.
        posix_spawn_file_actions_destroy(&actions);
        ::close(slaveFd);
        // After a failed spawn the content of pid_ is unspecified; -1 keeps signal() and the
        // destructor from reaching some other process.
        if (spawned != 0)
            pid_ = -1;
        return spawned == 0;
    }

    // Reads the terminal until it holds `text` (true) or the time passes.
    bool readUntil(const std::string &text, double timeoutS)
    {
        // The search covers everything gathered since the start, so a text that has already passed
        // is found at once. Two successful calls in a row therefore don't prove that their texts
        // appeared in that order.
        const auto until = Clock::now() + std::chrono::duration<double>(timeoutS);
        while (!contains(terminal_, text)) {
            if (Clock::now() >= until || !readSome(50))
                return contains(terminal_, text);
        }
        return true;
    }

    // Does nothing once finish() has reaped the child, since pid_ is then -1.
    void signal(int number)
    {
        if (pid_ > 0)
            ::kill(pid_, number);
    }

    // Reads the terminal to its end; the exit status, -1 on time-out.
    int finish(double timeoutS)
    {
        // One deadline covers both the reading and the waiting. On time-out pid_ stays set, which
        // leaves the kill to the destructor.
        const auto until = Clock::now() + std::chrono::duration<double>(timeoutS);
        // The terminal is drained before the wait because a child that fills the terminal's buffer
        // blocks in its write and would never exit. A quiet spell doesn't end the loop, as
        // readSome() returns true when nothing came.
        while (Clock::now() < until && readSome(50)) {}
        // The terminal can end a moment before the process can be reaped, so waitpid is polled
        // without blocking and the deadline still holds.
        while (pid_ > 0 && Clock::now() < until) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                // Death by a signal is reported as shells do it: SIGINT, number 2, would give 130.
                // A test that sends SIGINT and expects 0 or 1 thus also proves that the program
                // caught it and exited by itself.
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    const std::string &terminal() const { return terminal_; }
    // Read from the file anew at each call, so the log is complete only after finish() has
    // returned the exit status.
    std::string out() const { return readFile(tmp_.file("out.txt")); }

private:
    // False at the terminal's end (every writer gone).
    bool readSome(int timeoutMs)
    {
        struct pollfd ready = {master_, POLLIN, 0};
        // A time-out (0) and a failed poll (-1) both count as "nothing yet"; the callers'
        // deadlines bound the repeats.
        if (::poll(&ready, 1, timeoutMs) <= 0)
            return true;
        char buffer[4096];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        // On Linux the read from a master fails with EIO once the last slave descriptor is closed,
        // instead of returning 0, so an error is taken as the end as well.
        if (got <= 0)
            return false;
        terminal_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    TempDir tmp_;
    int master_ = -1;
    pid_t pid_ = -1;
    std::string terminal_;
};

// The pieces of terminal output between carriage returns and line ends, with
// the erase-line sequence taken out: what stood on the screen's line.
std::vector<std::string> screenLines(const std::string &terminal)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t k = 0; k < terminal.size(); ++k) {
        // The loop's own increment skips the third byte. Other escape sequences stay in the text,
        // so a caller that measures widths must remove them first. For example, "ab\r\033[Kcd\n"
        // gives "ab" and "cd".
        if (terminal.compare(k, 3, "\033[K") == 0) {
            k += 2;
        } else if (terminal[k] == '\r' || terminal[k] == '\n') {
            // Empty pieces are dropped, so "\r\n" or a "\r" at the start of a drawing adds no
            // blank entry.
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += terminal[k];
        }
    }
    // A last drawing without a line end still counts; a width check would otherwise miss it.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

bool endsWith(const std::string &text, const std::string &end)
{
    // The size is compared first because the subtraction would wrap around for a text shorter than
    // `end`, and compare would throw on that position.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

size_t characters(const std::string &text)
{
    // Counts code points of UTF-8 text by leaving out continuation bytes, those of the form
    // 10xxxxxx. The dash E2 80 94 counts as 1, where size() would say 3 and make a fitting line
    // look too wide.
    size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// The numbers N of every "N s left" of the countdown, in order.
std::vector<int> countdownSeconds(const std::string &terminal)
{
    // Repeats are kept: a number drawn twice appears twice, and it is left to the caller to merge
    // neighbours.
    std::vector<int> seconds;
    const std::regex shown(
        "waiting for the bootloader \xE2\x80\x94 reset the device now, ([0-9]+) s left");
    for (std::sregex_iterator it(terminal.begin(), terminal.end(), shown), end; it != end; ++it)
        seconds.push_back(std::stoi((*it)[1]));
    return seconds;
}

// GoogleTest builds a new fixture for each test, so the simulator, port and temporary directory
// aren't shared between tests. startSim() must come before with(), which puts port_ into the
// arguments.
class FlashConsole : public ::testing::Test {
protected:
    void startSim(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = {"--version", "2.2", "--baud", "115200"};
        args.insert(args.end(), more.begin(), more.end());
        // An ASSERT in a helper leaves the helper alone, not the test that called it. If the
        // simulator fails to start, the failure is recorded, port_ stays empty and the test goes
        // on.
        ASSERT_TRUE(sim_.start(args)) << sim_.error();
        port_ = "COM" + std::to_string(sim_.port());
    }

    std::vector<std::string> with(const std::vector<std::string> &more) const
    {
        // /dev/null reads as an empty settings file, so the settings stored on the machine that
        // runs the tests have no influence.
        std::vector<std::string> args = {"-p", port_, "-b", "115200", "--settings", "/dev/null"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    SimProcess sim_;
    std::string port_;
    TempDir tmp_;
};

TEST_F(FlashConsole, TheBarFitsTheTerminalShowsTheTimeLeftAndEndsAtEveryRecord)
{
    startSim();
    // 4096 bytes: 256 data records and the end record.
    const std::string hex = makeHex(tmp_, "app.hex", 4096, false);
    ASSERT_FALSE(hex.empty());
    struct Case {
        int columns;           // of the terminal; 0: it tells none
        std::string variable;  // $COLUMNS
        // One less than the width in force, so the last column stays free. The cases fix which
        // width that is: 40 columns beat COLUMNS=200 and give 39, while a terminal that tells none
        // falls back to COLUMNS=50 and gives 49.
        size_t widest;         // the longest a screen line may be
    };
    for (const Case &c :
         {Case{120, "", 119}, Case{60, "", 59}, Case{40, "200", 39}, Case{0, "50", 49}}) {
        SCOPED_TRACE("columns " + std::to_string(c.columns) + " COLUMNS=" + c.variable);
        TerminalFlash flash;
        ASSERT_TRUE(flash.start(with({"-f", hex}), sim_.comDir(), c.columns, c.variable));
        ASSERT_EQ(flash.finish(30.0), 0) << flash.terminal();

        bool timeLeft = false;
        std::string lastBar;
        for (const std::string &line : screenLines(flash.terminal())) {
            EXPECT_LE(characters(line), c.widest) << line;
            // Only the bar begins with "[", so other lines on the terminal are checked for width
            // but not taken for a bar. The time left must show in at least one bar and be gone
            // from the last.
            if (line.rfind("[", 0) == 0) {
                lastBar = line;
                timeLeft = timeLeft || contains(line, " left");
            }
        }
        EXPECT_TRUE(timeLeft) << flash.terminal();
        EXPECT_TRUE(contains(lastBar, " 100%")) << lastBar;
        EXPECT_TRUE(contains(lastBar, "257/257 records")) << lastBar;
        EXPECT_FALSE(contains(lastBar, " left")) << lastBar;
        // The log on standard output holds no drawing.
        EXPECT_FALSE(contains(flash.out(), "\033")) << flash.out();
        EXPECT_FALSE(contains(flash.out(), "\r")) << flash.out();
        EXPECT_TRUE(contains(flash.out(), "Sent 4096 bytes of firmware in 257 records in "))
            << flash.out();
    }
}

TEST_F(FlashConsole, TheCountdownTellsHowLongTheAttemptStillWaits)
{
    startSim({"--fault", "silent"});
    struct Case {
        std::vector<std::string> args;
        int first;  // seconds shown at the start
    };
    // The wait after the pre-string is part of the attempt.
    for (const Case &c : {Case{{}, 15}, Case{{"--prestring", "reboot\\r", "--wait", "3000"}, 18}}) {
        SCOPED_TRACE(c.first);
        TerminalFlash flash;
        ASSERT_TRUE(flash.start(with(c.args), sim_.comDir(), 100));
        // Waiting until two seconds have gone by gives three different numbers, for example 15, 14
        // and 13, which the size check below relies on.
        ASSERT_TRUE(flash.readUntil(std::to_string(c.first - 2) + " s left", 10.0))
            << flash.terminal();
        flash.signal(SIGINT);
        EXPECT_EQ(flash.finish(10.0), 1);

        // Drawn again after each line printed above it; a second at a time.
        std::vector<int> seconds = countdownSeconds(flash.terminal());
        // std::unique merges only neighbours that are equal, so a number that came back later
        // would survive and fail the step check.
        seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
        ASSERT_GE(seconds.size(), 3u) << flash.terminal();
        EXPECT_EQ(seconds.front(), c.first);
        for (size_t k = 1; k < seconds.size(); ++k)
            EXPECT_EQ(seconds[k], seconds[k - 1] - 1) << flash.terminal();
        // The countdown is taken away before the result is told.
        const std::vector<std::string> lines = screenLines(flash.terminal());
        // back() on an empty vector is undefined, so this has to end the test, not just record a
        // failure.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "status: Stopped");
        EXPECT_FALSE(contains(flash.out(), "waiting for the bootloader")) << flash.out();
    }
}

TEST_F(FlashConsole, QuietSaysNothingButWhyARunFailed)
{
    startSim();
    const std::string hex = makeHex(tmp_, "app.hex", 1024, false);
    ASSERT_FALSE(hex.empty());

    // A good run on a terminal: not a byte, on either stream.
    TerminalFlash good;
    ASSERT_TRUE(good.start(with({"-q", "-f", hex, "--start"}), sim_.comDir(), 80));
    EXPECT_EQ(good.finish(30.0), 0);
    EXPECT_EQ(good.terminal(), "");
    EXPECT_EQ(good.out(), "");

    // A failed step: its status and its log lines, nothing of the steps before.
    SimProcess refusing;
    // A second simulator with its own port and directory, so the fault can't affect the one that
    // served the good run.
    ASSERT_TRUE(refusing.start({"--fault", "no-xoff"})) << refusing.error();
    const FlashResult failed = runFlash({"-p", "COM" + std::to_string(refusing.port()), "-b",
                                         "115200", "--settings", "/dev/null", "--quiet", "-f", hex},
                                        refusing.comDir());
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err,
              "status: XOFF Error\n"
              "  Timeout when waiting for XOFF after command.\n"
              "korvex-flash: Timeout when waiting for XOFF after command. Reconnect; on "
              "RS-485 check the adapter's direction switching.\n");

    // No bootloader: the attempt's lines.
    SimProcess silent;
    ASSERT_TRUE(silent.start({"--fault", "silent"})) << silent.error();
    const std::string port = "COM" + std::to_string(silent.port());
    korvex_test::FlashProcess waiting(tmp_);
    ASSERT_TRUE(waiting.start({"-p", port, "-b", "115200", "--settings", "/dev/null", "-q"},
                              silent.comDir()));
    // Gives the program time to open the port and log its first attempt; a signal before that
    // would leave the expected lines out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    waiting.signal(SIGINT);
    EXPECT_EQ(waiting.wait(10.0), 1);
    EXPECT_EQ(waiting.out(), "");
    const std::string err = waiting.err();
    // rfind with position 0 can match only at the start, so this is a prefix test. Together with
    // the check of the ending it leaves any lines between the two unexamined.
    EXPECT_EQ(err.rfind("status: Stopped\n"
                        "  Trying to open port " +
                            port +
                            " with 115200 baud...\n"
                            "  Trying to connect to bootloader at " +
                            port + " with 115200 baud...\n",
                        0),
              0u)
        << err;
    EXPECT_TRUE(endsWith(err, "\n  No bootloader found.\n")) << err;
}

TEST_F(FlashConsole, VerboseShowsTheWire)
{
    startSim();
    const std::string hex = makeHex(tmp_, "app.hex", 4096, false);
    ASSERT_FALSE(hex.empty());
    // The run without -v is the baseline for the log comparison further down.
    const FlashResult plain = runFlash(with({"-f", hex}), sim_.comDir());
    ASSERT_EQ(plain.status, 0) << plain.err;

    const FlashResult r = runFlash(with({"-v", "-f", hex}), sim_.comDir());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string wire = "wire: " + port_ + " ";
    // Each entry is searched for on its own, so the order of the entries isn't checked. Within an
    // entry the lines must follow one another directly, which fixes the order of the
    // programming-mode exchange.
    for (const std::string &expected :
         {wire + "opened: " + sim_.comPath() + ", 115200 baud, 8N1, output queue 44 bytes\n",
          wire + "read time-out 1 s\n", wire + "< \"kvxblv2.2\\r\\n>\"\n",
          // The programming-mode request, command by command.
          wire + "> \"\\n\"\n" + wire + "< \"\\r\\n\\x11\"\n" + wire + "> \"pf\\n\"\n" + wire +
              "< \"\\x13\"\n" + wire + "< \"pf+\\r\"\n" + wire + "< \"\\n\"\n" + wire +
              "< \"\\x11\"\n",
          wire + "> 257 record lines, 257 answered with XON (-vv shows each)\n", wire + "closed\n"})
        EXPECT_TRUE(contains(r.err, expected)) << expected << "\nin:\n" << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("> [0-9]+ bytes one at a time: 0x55 x[0-9]+\n")))
        << r.err;
    // The log is the same, the summary's time apart.
    const std::regex time(" in [0-9.]+ s \\([^)]*\\)");
    EXPECT_EQ(std::regex_replace(r.out, time, ""), std::regex_replace(plain.out, time, ""));

    // -vv: every record line and its answer.
    const FlashResult each = runFlash(with({"-vv", "-f", hex}), sim_.comDir());
    ASSERT_EQ(each.status, 0) << each.err;
    // The 40 digits are 4 of address, 2 of type, 32 for 16 data bytes and 2 of checksum. The
    // backslash and n are matched as two printed characters, followed by the quote and a real line
    // end. The end record has length 00 and doesn't match, hence 256 and not 257.
    const std::regex recordLine("> \":10[0-9A-F]{40}\\\\n\"\n");
    const auto lines = std::distance(
        std::sregex_iterator(each.err.begin(), each.err.end(), recordLine), std::sregex_iterator());
    EXPECT_EQ(lines, 256);
    EXPECT_TRUE(contains(each.err, wire + "> \":00000001FF\\n\"\n")) << each.err;
    EXPECT_FALSE(contains(each.err, "record lines,")) << each.err;

    // Quiet and verbose at once make no sense.
    const FlashResult both = runFlash(with({"-q", "-v"}), sim_.comDir());
    EXPECT_EQ(both.status, 64);
    EXPECT_TRUE(contains(both.err, "use only one of --quiet and --verbose")) << both.err;
}

TEST_F(FlashConsole, TheSummaryCountsTheImageBytesSent)
{
    startSim();
    // 100 bytes: 7 data records of 16 image bytes (the last one padded).
    const std::string hex = makeHex(tmp_, "app.hex", 100, true);
    ASSERT_FALSE(hex.empty());
    const std::string events = tmp_.file("events.json");
    korvex_test::FlashProcess flash(tmp_);
    ASSERT_TRUE(flash.start(with({"-f", hex, "--progress=json", "--progress-fd", "3"}),
                            sim_.comDir(), false, events));
    ASSERT_EQ(flash.wait(30.0), 0) << flash.err();
    std::smatch found;
    const std::string out = flash.out();
    ASSERT_TRUE(
        std::regex_search(out, found,
                          std::regex("Sent 112 bytes of firmware in 8 records in ([0-9.]+) s "
                                     "\\(([0-9.]+) (B|KiB)/s\\)\\.\n")))
        << out;
    const double seconds = std::stod(found[1]);
    // Guards the divisions below. The smallest time that can be shown above zero is 0.01, so
    // seconds - 0.005 stays positive too.
    ASSERT_GT(seconds, 0.0);
    const double rate = std::stod(found[2]) * (found[3] == "KiB" ? 1024 : 1);
    // The time is shown to the hundredth and the rate to its last digit
    // (a hundredth of a KiB/s, or a whole B/s): they agree within that.
    const double rateShownTo = found[3] == "KiB" ? 0.005 * 1024 : 0.5;
    // The limits come from the times that round to the one shown. For 0.05 s the true time lies
    // between 0.045 and 0.055 s, so the rate lies between about 2036 and 2489 B/s, widened by the
    // rate's own rounding.
    EXPECT_GE(rate, 112 / (seconds + 0.005) - rateShownTo) << out;
    EXPECT_LE(rate, 112 / (seconds - 0.005) + rateShownTo) << out;
    // The JSON result counts the same bytes.
    EXPECT_TRUE(contains(readFile(events), "\"outcome\":\"done\",\"exit\":0,\"bytes\":112,"))
        << readFile(events);
}

// A station on a terminal: one line per slot, redrawn in place (the cursor
// goes back up over them), each fitted to the terminal, with the phase, the
// percent and at last the result; then the summary per slot and in total.
TEST_F(FlashConsole, AStationDrawsALinePerSlotInPlace)
{
    // Each simulator is started on its own, so links named com1 and com2 in one directory bring
    // both devices together where -p 1 and -p 2 can find them.
    const std::string comDir = tmp_.file("com");
    ASSERT_EQ(::mkdir(comDir.c_str(), 0755), 0);
    std::vector<std::unique_ptr<SimProcess>> units;
    for (int k = 1; k <= 2; ++k) {
        units.push_back(std::make_unique<SimProcess>());
        ASSERT_TRUE(units.back()->start({"--baud", "115200"})) << units.back()->error();
        const std::string link = comDir + "/com" + std::to_string(k);
        ASSERT_EQ(::symlink(units.back()->device().c_str(), link.c_str()), 0);
    }
    const std::string hex = makeHex(tmp_, "app.hex", 4096, true);
    ASSERT_FALSE(hex.empty());
    constexpr int COLUMNS = 50;
    TerminalFlash flash;
    ASSERT_TRUE(flash.start({"-p", "1", "-p", "2", "-b", "115200", "--settings", "/dev/null", "-f",
                             hex, "--loop", "--next", "enter"},
                            comDir, COLUMNS));
    // The order of these two waits doesn't matter: if COM2 gets there first, its text is already
    // in the buffer when it is asked for.
    ASSERT_TRUE(flash.readUntil("COM1  unit 1  programming flash", 30.0)) << flash.terminal();
    ASSERT_TRUE(flash.readUntil("COM2  unit 1  programming flash", 30.0)) << flash.terminal();
    // The leading return and erase sequence ties the match to a slot line redrawn from its first
    // column.
    const auto done = [&](const char *port) {
        return std::string("\r\033[K") + port + "  unit 1  waiting (press";
    };
    ASSERT_TRUE(flash.readUntil(done("COM1"), 30.0)) << flash.terminal();
    ASSERT_TRUE(flash.readUntil(done("COM2"), 30.0)) << flash.terminal();
    // Sent after both units are finished and waiting for the next, so the stop costs no unit and
    // the run ends with 0, unlike the 1 of a stop during the countdown.
    flash.signal(SIGINT);
    EXPECT_EQ(flash.finish(20.0), 0) << flash.terminal();

    const std::string &terminal = flash.terminal();
    EXPECT_TRUE(contains(terminal, "\033[2A\r\033[KCOM1  unit 1  ")) << terminal;
    EXPECT_TRUE(std::regex_search(terminal, std::regex("COM1  unit 1  programming flash  [0-9]+%")))
        << terminal;
    for (const std::string &line : screenLines(terminal)) {
        // screenLines() leaves the cursor-up sequence in the text. It takes no room on the screen
        // but would add 4 characters for "\033[2A".
        const std::string shown = std::regex_replace(line, std::regex("\033\\[[0-9]*A"), "");
        EXPECT_LT(characters(shown), static_cast<size_t>(COLUMNS)) << shown;
    }
    // No line per unit on a terminal: the slot lines tell it.
    EXPECT_FALSE(contains(terminal, "COM1: unit 1: ")) << terminal;
    EXPECT_TRUE(contains(terminal, "COM1: units: 1 done, 0 failed\n")) << terminal;
    EXPECT_TRUE(contains(terminal, "COM2: units: 1 done, 0 failed\n")) << terminal;
    EXPECT_TRUE(endsWith(terminal, "units: 2 done, 0 failed\n")) << terminal;
}

TEST(UploadSummary, SaysBytesRecordsTimeAndRate)
{
    struct Case {
        unsigned long bytes, records;
        double seconds;
        const char *line;
    };
    // The rate changes unit at 1024 B/s: 65536 / 41.2 is about 1591 B/s or 1.55 KiB/s, exactly
    // 1024 already reads 1.00 KiB/s, and 32 / 0.05 stays at 640 B/s. With zero seconds the rate is
    // left out, as there is nothing to divide by.
    for (const Case &c : {
             Case{65536, 4098, 41.2,
                  "Sent 65536 bytes of firmware in 4098 records in 41.2 s (1.55 KiB/s).\r\n"},
             Case{32, 3, 0.05, "Sent 32 bytes of firmware in 3 records in 0.05 s (640 B/s).\r\n"},
             Case{1024, 65, 1.0,
                  "Sent 1024 bytes of firmware in 65 records in 1.00 s (1.00 KiB/s).\r\n"},
             Case{16, 2, 0.0, "Sent 16 bytes of firmware in 2 records in 0.00 s.\r\n"},
         })
        EXPECT_EQ(uploadSummaryLine(c.bytes, c.records, c.seconds), c.line);
}

TEST(ProgressLine, FitsEveryWidthAndKeepsWhatMattersMost)
{
    korvex::ProgressLineParts parts;
    parts.percent = 42.0;
    parts.elapsedS = 7.0;
    parts.done = 108;
    parts.total = 258;
    parts.unit = "records";
    for (int columns = 1; columns <= 200; ++columns) {
        const std::string line = korvex::ProgressLine(parts, columns);
        EXPECT_LE(line.size(), static_cast<size_t>(columns > 1 ? columns - 1 : 0)) << columns;
        // Four columns leave three characters, just enough for "42%"; below that the percent isn't
        // required.
        if (columns >= 4) {
            EXPECT_TRUE(contains(line, "42%")) << columns << ": " << line;
        }
    }
    // Wide: everything; the time left at the rate so far (150 records at 15.4/s).
    EXPECT_EQ(korvex::ProgressLine(parts, 120),
              "[#############.................]  42%  0:07  108/258 records  15 records/s"
              "  0:10 left");
    // Narrower: the rate goes first, the time left last.
    EXPECT_EQ(korvex::ProgressLine(parts, 60),
              "[########..........]  42%  0:07  108/258 records  0:10 left");
    // The line fills its 29 characters exactly: 13 for the bar with its brackets, 5 for the
    // percent and 11 for the time left. The bar takes the room that remains, and 42% of its 11
    // cells is 4.62, drawn as 5.
    EXPECT_EQ(korvex::ProgressLine(parts, 30), "[#####......]  42%  0:10 left");

    const korvex::ProgressEstimate estimate = korvex::EstimateProgress(108, 258, 7.0);
    ASSERT_TRUE(estimate.known);
    EXPECT_NEAR(estimate.secondsLeft, 150 / (108 / 7.0), 1e-9);
    // With nothing done there is no rate to extend, so the estimate must say it is unknown instead
    // of dividing by zero.
    EXPECT_FALSE(korvex::EstimateProgress(0, 258, 7.0).known);
}

}  // namespace
