// korvex-flash as a process against korvex-sim: options, output, exit
// statuses, Ctrl-C.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using korvex_test::contains;
using korvex_test::FlashProcess;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;
using Result = korvex_test::FlashResult;

// Fixture for the runs of korvex-flash against a simulator. GoogleTest builds a new one for each
// test, so simulator, port name and temporary directory are not shared between tests. No simulator
// runs until startSim is called; tests that need one per case start their own SimProcess in the
// loop and leave sim_ alone.
class FlashCli : public ::testing::Test {
protected:
    // ASSERT_TRUE needs a function that returns void and leaves only this helper. After a failed
    // start the test body goes on with an empty port_, so the first failure reported is the one to
    // read.
    void startSim(const std::vector<std::string> &args)
    {
        ASSERT_TRUE(sim_.start(args)) << sim_.error();
        // The program's log names ports in this form: a simulator with port number 7 makes port_
        // "COM7", which the tests then build into the text they expect.
        port_ = "COM" + std::to_string(sim_.port());
    }

    // Options every run gets: the sim's port, a fast rate, no settings file.
    std::vector<std::string> with(const std::vector<std::string> &more) const
    {
        // port_ is read at the time of the call, so startSim must come first. /dev/null as
        // settings file keeps settings stored on the machine out of the result.
        std::vector<std::string> args = {"--port", port_,        "--baud",
                                         "115200", "--settings", "/dev/null"};
        // The test's own options come last. DevicePaths relies on this: its -p follows the --port
        // given here and is the one that counts.
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    SimProcess sim_;
    // Empty until startSim has succeeded.
    std::string port_;
    TempDir tmp_;
};

TEST_F(FlashCli, ConnectPrintsTheLogAndTheStatusChanges)
{
    // The version given here must come back in the log below.
    startSim({"--version", "2.4"});
    // No file and no --start: the run connects and disconnects, which keeps the log short enough
    // to compare as a whole.
    const Result r = runFlash(with({}), sim_.comDir());
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared whole, not searched: an extra line on standard output, or one in another order,
    // fails the test.
    EXPECT_EQ(r.out, "Trying to open port " + port_ +
                         " with 115200 baud...\n"
                         "Trying to connect to bootloader at " +
                         port_ +
                         " with 115200 baud...\n"
                         "Found korvex bootloader version 2.4\n"
                         "Disconnecting bootloader.\n");
    // The disconnect's idle label is no news on a console.
    EXPECT_EQ(r.err, "status: Connected!\n");
    // The simulator is a process of its own and may note the hangup only after korvex-flash has
    // exited, so the event is waited for, with a limit, instead of being looked up once.
    EXPECT_TRUE(sim_.waitForEvent("hangup", 5.0));
}

// The program alone in a directory: it has no windows, needs no resource
// file beside it and no Qt library.
TEST_F(FlashCli, RunsAloneWithoutResourceFileOrQt)
{
    const std::string alone = tmp_.file("alone");
    std::filesystem::create_directory(alone);
    const std::string binary = alone + "/korvex-flash";
    std::filesystem::copy_file(korvex_test::flashBinary(), binary);
    // The copy has to be executable, whatever permissions came over with it.
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    const std::string hex = makeHex(tmp_, "app.hex", 300, false);
    ASSERT_FALSE(hex.empty());

    startSim({"--version", "2.4"});
    // The last argument runs the copy in place of the usual binary. The time limit is written out
    // only because it stands before it.
    const Result r = runFlash(with({"-f", hex, "--start"}), sim_.comDir(), 30.0, binary);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Found korvex bootloader version 2.4\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Starting application...\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "status: Done!\n")) << r.err;
    EXPECT_TRUE(sim_.waitForEvent("start-app", 5.0));

    const std::string libraries = tmp_.file("ldd.txt");
    // ldd must succeed before its output means anything: after a failed run the file could lack
    // libQt for the wrong reason, and the check below would pass.
    ASSERT_EQ(std::system(("ldd '" + binary + "' > '" + libraries + "'").c_str()), 0);
    EXPECT_FALSE(contains(readFile(libraries), "libQt")) << readFile(libraries);
}

// By default a write to a pipe that nobody reads any more raises SIGPIPE and ends the process.
// Exit status 0 and the start-app event together show that the job was carried through to its last
// command all the same.
TEST_F(FlashCli, AReaderThatGoesAwayDoesNotEndTheJob)
{
    startSim({});
    FlashProcess flash(tmp_);
    ASSERT_TRUE(flash.start(with({"--start"}), sim_.comDir(), true));
    EXPECT_EQ(flash.wait(10.0), 0) << flash.err();
    EXPECT_TRUE(sim_.waitForEvent("start-app", 5.0));
}

// A pseudo-terminal has no modem lines: the reset is named as refused, and
// the attempt goes on to its connection.
TEST_F(FlashCli, AResetThatThePortRefusesIsNamedAndTheAttemptGoesOn)
{
    startSim({});
    const Result r = runFlash(with({"--reset", "dtr-rts"}), sim_.comDir());
    EXPECT_EQ(r.status, 0) << r.err;
    // The match stops at the colon; the reason that follows it is left open by the test.
    EXPECT_TRUE(contains(r.err, port_ + ": no reset through the modem lines: " + sim_.comPath() +
                                    " does not set its modem lines (DTR, RTS): "))
        << r.err;
    EXPECT_TRUE(contains(r.out, "Found korvex bootloader version")) << r.out;
    // The refusal is a message for standard error. Standard output holds the log and must not
    // repeat it.
    EXPECT_FALSE(contains(r.out, "modem lines")) << r.out;
}

// On a pseudo-terminal the low-latency request is refused, as by a USB
// adapter's driver that has none: the adapter's latency timer (in a fake
// /sys) is told with the command that sets it, --list -v shows it, and an
// RS-485 direction through RTS that the port cannot switch is told. Each once.
TEST_F(FlashCli, AnAdaptersLatencyAndAnRs485DirectionItCannotSwitchAreTold)
{
    startSim({});
    // Sysfs writes a slash inside a device name as an exclamation mark, so the simulator's
    // /dev/pts/5 becomes pts/5 here and pts!5 below, the directory name to look for under
    // class/tty.
    std::string name = sim_.device().substr(std::string("/dev/").size());  // pts/N
    name.replace(name.find('/'), 1, "!");
    // The fake tree is built as in the real one: the adapter's directory lies under devices, and
    // class/tty/NAME/device is a symbolic link to it. The message expected below names the link's
    // target, with /sys in place of the temporary root.
    const std::string device = tmp_.file("sys/devices/usb1/1-1:1.0/ttyUSB0");
    std::filesystem::create_directories(device);
    // The value that must show up as "16 ms" in the run's message and in the verbose list.
    std::ofstream(device + "/latency_timer") << "16\n";
    std::filesystem::create_directories(tmp_.file("sys/class/tty/" + name));
    std::filesystem::create_symlink(device, tmp_.file("sys/class/tty/" + name + "/device"));
    // Set in the test's own environment, which the three runs inherit. It must be in place before
    // the first of them.
    ASSERT_EQ(setenv("KORVEX_SYSFS_ROOT", tmp_.path().c_str(), 1), 0);
    const Result r = runFlash(with({"--rs485-rts"}), sim_.comDir());
    const Result list = runFlash({"--list", "-v"}, sim_.comDir());
    // The counterpart to the run with -v: without that option the list must not mention the
    // latency.
    const Result plainList = runFlash({"--list"}, sim_.comDir());
    // Unset right after the runs and before the checks, so that no later test in this process
    // starts korvex-flash with the fake root.
    unsetenv("KORVEX_SYSFS_ROOT");

    EXPECT_EQ(r.status, 0) << r.err;
    const std::string latency =
        port_ + ": the adapter's latency timer is 16 ms: each short answer may wait that long. "
                "To make it 1 ms: echo 1 | sudo tee /sys/devices/usb1/1-1:1.0/ttyUSB0/"
                "latency_timer.\n";
    const std::string rts = port_ + ": no RS-485 direction through RTS: " + sim_.comPath() +
                            " does not set its modem lines (DTR, RTS): ";
    // Both notices have the same rules: present on standard error, there only once, and absent
    // from the log.
    for (const std::string &told : {latency, rts}) {
        const std::size_t at = r.err.find(told);
        EXPECT_NE(at, std::string::npos) << told << "\n" << r.err;
        // The second search starts one character after the first hit. If there was no hit, npos +
        // 1 wraps to 0, the whole text is searched again without result, and only the check above
        // fails.
        EXPECT_EQ(r.err.find(told, at + 1), std::string::npos) << "told twice: " << r.err;
        EXPECT_FALSE(contains(r.out, told)) << r.out;
    }
    EXPECT_TRUE(contains(r.out, "Found korvex bootloader version")) << r.out;
    EXPECT_TRUE(contains(list.out, sim_.comPath() + " ")) << list.out;
    EXPECT_TRUE(contains(list.out, "  latency timer 16 ms\n")) << list.out;
    EXPECT_FALSE(contains(plainList.out, "latency")) << plainList.out;
}

TEST_F(FlashCli, StartTheApplication)
{
    startSim({});
    const Result r = runFlash(with({"--start"}), sim_.comDir());
    EXPECT_EQ(r.status, 0) << r.err;
    // The two lines are matched as one piece: the disconnect has to follow the start command
    // directly.
    EXPECT_TRUE(contains(r.out, "Starting application...\nDisconnecting bootloader.\n")) << r.out;
    EXPECT_TRUE(sim_.waitForEvent("start-app", 5.0));
}

// A device that goes away is a failure, named on stderr with what to check,
// and nothing more is sent to it: gone before the start command (exit 1; the
// wire trace says why the write failed in words) and in the middle of an
// upload (exit 2).
TEST_F(FlashCli, ADeviceThatGoesAwayIsNamedAndEndsTheRun)
{
    const std::string flash = makeHex(tmp_, "flash.hex", 100, false);
    ASSERT_FALSE(flash.empty());
    // One way of losing the device, with the exit status and the log text it must lead to.
    struct Case {
        const char *name;
        const char *fault;
        std::vector<std::string> args;
        int status;
        // May hold %N for the port number, which is known only once the case's simulator runs.
        const char *logged;  // what the log says of the failed step
    };
    // Both runs ask for --start, so the missing start-app event below means something in each.
    // Only the first passes -v, which the wire trace check at the end of the loop depends on.
    const Case cases[] = {
        {"before the start command",
         "vanish-at-wake=1",
         {"--start", "-v"},
         1,
         "Starting application...\nPort COM%N failed: "},
        {"during the upload",
         "vanish-at-line=2",
         {"-f", flash, "--start"},
         2,
         "Error during upload.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case, because the fault takes the device away for good as far
        // as the run is concerned.
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--fault", c.fault})) << sim.error();
        const std::string port = "COM" + std::to_string(sim.port());
        std::vector<std::string> args = {"-p", port, "-b", "115200", "--settings", "/dev/null"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = runFlash(args, sim.comDir());

        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string gone = port + " (" + sim.comPath() +
                                 ") disappeared: check the cable and the adapter, then connect "
                                 "again.";
        // Told once, with what to do.
        EXPECT_TRUE(contains(r.err, "korvex-flash: " + gone +
                                        " Wait for the port to come back in the list.\n"))
            << r.err;
        // First and last occurrence at the same place means a single one. That there is one at all
        // is secured by the check above.
        EXPECT_EQ(r.err.find("korvex-flash: "), r.err.rfind("korvex-flash: ")) << r.err;
        std::string logged = c.logged;
        // With port number 7, "Port COM%N failed: " becomes "Port COM7 failed: ". The upload case
        // has no placeholder and is used as it stands.
        const size_t number = logged.find("%N");
        if (number != std::string::npos)
            logged.replace(number, 2, std::to_string(sim.port()));
        EXPECT_TRUE(contains(r.out, logged)) << r.out;
        EXPECT_TRUE(contains(r.out, gone + "\n")) << r.out;
        // No disconnect and no new attempt on the port that is gone.
        EXPECT_FALSE(contains(r.out, "Disconnecting bootloader.")) << r.out;
        // The same comparison of first and last place: a second attempt would put the last
        // occurrence further on.
        EXPECT_EQ(r.out.find("Trying to open port"), r.out.rfind("Trying to open port")) << r.out;
        // eventTime gives -1 for an event that did not happen: the start command never reached the
        // simulator.
        EXPECT_EQ(sim.eventTime("start-app"), -1.0);
        // Status 1 stands for the first case here, the one that runs with -v and so has a wire
        // trace on standard error.
        if (c.status == 1) {
            EXPECT_TRUE(
                contains(r.err, "> write failed: writing to " + sim.comPath() + " failed: "))
                << r.err;
        }
    }
}

TEST_F(FlashCli, UsageErrors)
{
    // An empty directory to look for ports in. COM1 does not exist there, yet the cases expect the
    // complaint about the option: bad usage is told before the port is looked for.
    const std::string noPorts = tmp_.file("none");
    std::filesystem::create_directory(noPorts);
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // Each row breaks one rule and names a part of the message for it. Limits are tried one step
    // outside, such as 60001 where 60000 is the longest wait. Backslashes are doubled for C++, so
    // "a\\qb" reaches the program as a\qb. The first row needs its settings file to be /dev/null,
    // or a stored port could stand in for the missing one.
    const Case cases[] = {
        {{"--settings", "/dev/null"}, "no port given"},
        {{"-p", "COM1", "-b", "12345"}, "'12345' is not one of the baud rates"},
        {{"-p", "COM1", "--baud=fast"}, "not one of the baud rates"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-p", "COM0"}, "'COM0' is not a port"},
        {{"-p"}, "option -p needs a value"},
        {{"-p", "1", "--prestring", "a\\qb"}, "unknown escape \\q"},
        {{"-p", "1", "--prestring", "\\x00"}, "NUL byte"},
        {{"-p", "1", "--prestring-hex", "4"}, "not pairs of hex digits"},
        {{"-p", "1", "--prestring", "a", "--prestring-hex", "41"}, "only one of"},
        {{"-p", "1", "--wait", "60001"}, "--wait"},
        {{"-p", "1", "--reset", "dsr"}, "--reset: 'dsr' is not dtr, rts, dtr-rts or steps"},
        {{"-p", "1", "--reset", "D1,W"}, "'W': a wait is W and 0 to 60000 milliseconds"},
        {{"-p", "1", "--reset", "D1R0,W60001"}, "'W60001': a wait is W and 0 to 60000"},
        {{"-p", "1", "--reset", "D2"}, "'D2': a step sets D or R to 1 or 0"},
        {{"-p", "1", "--reset", "D1D0"}, "'D1D0' sets DTR twice"},
        {{"-p", "1", "--reset", "D1,,W5"}, "an empty step"},
        {{"-p", "1", "--reset"}, "option --reset needs a value"},
        {{"-p", "1", "stray"}, "unexpected argument 'stray'"},
        {{"-p", "1", "--settings", "/nonexistent/korvex.ini"}, "cannot read the settings file"},
        {{"-p", "1", "-f", "a.hex", "--crc32-at", "0x1zz"}, "--crc32-at: 0x1zz is not an address"},
        {{"-p", "1", "-e", "a.hex", "--crc32-at", "0x100"}, "--crc32-at needs a flash file (-f)"},
        {{"-p", "1", "-f", "a.hex", "--crc32-overwrite"}, "--crc32-overwrite needs --crc32-at"},
        {{"-f", "a.hex", "-e", "b.hex", "--export", "out.hex"}, "write one image: give -f or -e"},
        {{"-f", "a.hex", "--export-bin", "out.bin", "--watch"}, "go with neither --loop"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = runFlash(c.args, noPorts);
        // 64 is EX_USAGE of sysexits.h. It keeps a wrong command line apart from a failed
        // connection (1), a failed upload (2) and a refused file (3).
        EXPECT_EQ(r.status, 64);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "Try 'korvex-flash --help'.")) << r.err;
        // Nothing on standard output: the log has not begun when the options are refused.
        EXPECT_EQ(r.out, "");
    }

    // No argument at all and no port stored (a portable copy with an empty
    // settings file): how to begin.
    const std::string bare = tmp_.file("bare");
    std::filesystem::create_directory(bare);
    std::filesystem::copy_file(korvex_test::flashBinary(), bare + "/korvex-flash");
    std::filesystem::permissions(bare + "/korvex-flash", std::filesystem::perms::owner_all);
    std::ofstream(bare + "/korvex_gui.ini") << "";
    // Run with no arguments from the copy's own directory, so the empty settings file beside it is
    // the one in question. The answer is a short usage text, with the same status 64 as the errors
    // above.
    const Result nothing = runFlash({}, noPorts, 30.0, bare + "/korvex-flash");
    EXPECT_EQ(nothing.status, 64) << nothing.err;
    EXPECT_EQ(nothing.out, "");
    EXPECT_TRUE(contains(nothing.err, "Usage: korvex-flash -p PORT [-b RATE] [-f FLASH.hex]"))
        << nothing.err;
    EXPECT_TRUE(contains(nothing.err, "Try 'korvex-flash --help' for all options.\n"))
        << nothing.err;
}

TEST_F(FlashCli, ConnectionFailuresExitWithOne)
{
    // A device at another rate hears noise and never answers: the attempt
    // runs to its time limit, beside the other cases.
    SimProcess fast;
    ASSERT_TRUE(fast.start({"--baud", "115200"})) << fast.error();
    // Started first and waited for last: its time limit runs out while the other cases are
    // checked, which saves the test that time.
    FlashProcess slow(tmp_);
    ASSERT_TRUE(
        slow.start({"-p", std::to_string(fast.port()), "-b", "9600", "--settings", "/dev/null"},
                   fast.comDir()));

    const std::string noPorts = tmp_.file("none");
    std::filesystem::create_directory(noPorts);
    // A number that no port has is named like an unknown path: nothing is
    // opened, the ports there are listed.
    startSim({"--fault", "wrong-id"});
    // The list is taken from the program itself, because the message for an unknown number must
    // repeat it word for word.
    const Result listed = runFlash({"--list"}, sim_.comDir());
    ASSERT_EQ(listed.status, 0);
    // With the simulator on port 7, both "8" and "COM8" are tried, and both must be answered with
    // the name COM8.
    const int absentNumber = sim_.port() + 1;
    for (const std::string &number :
         {std::to_string(absentNumber), "COM" + std::to_string(absentNumber)}) {
        const Result absent = runFlash({"-p", number, "--settings", "/dev/null"}, sim_.comDir());
        // An unknown port counts as wrong usage (64), not as a failed connection (1).
        EXPECT_EQ(absent.status, 64) << number;
        EXPECT_EQ(absent.out, "");
        EXPECT_EQ(absent.err, "korvex-flash: no listed serial port is COM" +
                                  std::to_string(absentNumber) + "; name one of these:\n  " +
                                  listed.out)
            << absent.err;
    }

    // A failure is explained once, after the status: what happened, what to do.
    const Result wrong = runFlash(with({}), sim_.comDir());
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(contains(wrong.out, "Wrong bootloader found: abcde.\n")) << wrong.out;
    // The whole of standard error, so the explanation comes after the status and only once.
    EXPECT_EQ(wrong.err, "status: Failed\n"
                         "korvex-flash: The device answered \"abcde\", not as a korvex bootloader "
                         "does. Check that the device runs the korvex bootloader and that the baud "
                         "rate is right.\n");

    // This run has to end by its own time limit; the 30 seconds here only keep the test from
    // hanging.
    EXPECT_EQ(slow.wait(30.0), 1) << slow.out() << slow.err();
    EXPECT_TRUE(contains(slow.out(), "No bootloader found.\n")) << slow.out();
    EXPECT_TRUE(contains(slow.err(), "status: Timeout\n")) << slow.err();
    // A time of 0 or more means the event took place: the simulator did receive something and took
    // it for noise.
    EXPECT_GE(fast.eventTime("host sends at 9600 baud, not 115200: noise"), 0.0);
    EXPECT_FALSE(contains(fast.sent(), "kvxbl"));
}

TEST_F(FlashCli, CtrlCStopsTheAttempt)
{
    // The simulator gives no answer, so the attempt is still going on when the signal comes.
    startSim({"--fault", "silent"});
    FlashProcess flash(tmp_);
    ASSERT_TRUE(flash.start(with({}), sim_.comDir()));
    const auto until = Clock::now() + std::chrono::seconds(5);
    // Ten bytes received prove that the program is in the middle of its attempt; a signal sent too
    // early could meet it before it is ready. The deadline keeps the test from hanging if nothing
    // is sent.
    while (sim_.received().size() < 10 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(5.0), 1);
    EXPECT_TRUE(contains(flash.out(), "No bootloader found.\n")) << flash.out();
    // Compared whole: an attempt stopped by the user gets its status but no explanation after it,
    // unlike the wrong device in ConnectionFailuresExitWithOne.
    EXPECT_EQ(flash.err(), "status: Stopped\n");
}

TEST_F(FlashCli, CtrlCEndsThePreStringWriteAndItsWaitAtOnce)
{
    struct Case {
        const char *name;
        std::vector<std::string> simArgs;
        std::vector<std::string> args;
        // How much the simulator must have received before Ctrl-C, which decides the phase the
        // signal falls into.
        size_t receivedBeforeSignal;
    };
    // 1000 bytes take about 4 s at 2400 baud; the wait is a minute.
    const Case cases[] = {
        {"during the wait", {}, {"--prestring", "x"}, 1},
        {"during the write",
         {"--baud", "2400"},
         {"-b", "2400", "--prestring", std::string(1000, 'a')},
         50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.simArgs)) << sim.error();
        std::vector<std::string> args = {
            "-p",   std::to_string(sim.port()), "-b", "115200", "--settings", "/dev/null", "--wait",
            "60000"};
        // The case's options come after the common ones, so the -b 2400 of the second case
        // replaces 115200 and matches its simulator.
        args.insert(args.end(), c.args.begin(), c.args.end());
        FlashProcess flash(tmp_);
        ASSERT_TRUE(flash.start(args, sim.comDir()));
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (sim.received().size() < c.receivedBeforeSignal && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A byte seen by the simulator does not mean that the program has finished its write. The
        // pause lets the first case get into its wait; in the second it costs about 24 bytes more,
        // far from the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flash.signal(SIGINT);
        // Ends as a stopped attempt, in the attempt's order, and no late
        // answer connects: the device would have answered.
        EXPECT_EQ(flash.wait(10.0), 1) << "not ended within 10 s of Ctrl-C";
        EXPECT_TRUE(contains(flash.out(), " milliseconds.\nTrying to connect to bootloader at COM"))
            << flash.out();
        EXPECT_TRUE(contains(flash.out(), "No bootloader found.\n")) << flash.out();
        EXPECT_FALSE(contains(flash.out(), "Found korvex")) << flash.out();
        EXPECT_EQ(flash.err(), "status: Stopped\n");
        // Speaks for the case of the long pre-string; the other one sends a single byte.
        EXPECT_LT(sim.received().size(), 1000u) << "the pre-string was cut";
        // Neither pre-string contains a U, so one in the received bytes could only come from the
        // synchronisation that follows the wait.
        EXPECT_EQ(sim.received().find('U'), std::string::npos) << "no synchronisation after a quit";
    }
}

TEST_F(FlashCli, ListShowsTheSimulatedPort)
{
    startSim({});
    const Result r = runFlash({"--list"}, sim_.comDir());
    EXPECT_EQ(r.status, 0);
    // A listed port shows three things: its COM name, the path in the port directory and the
    // device behind it.
    EXPECT_TRUE(contains(r.out, port_ + " ")) << r.out;
    EXPECT_TRUE(contains(r.out, sim_.comPath())) << r.out;
    EXPECT_TRUE(contains(r.out, sim_.device())) << r.out;
}

TEST_F(FlashCli, DefaultsComeFromTheSettingsFileWhichStaysUntouched)
{
    startSim({});
    const std::string settings = tmp_.file("korvex_gui.ini");
    {
        // Binary mode and the written-out CR LF fix the file byte for byte. The inner block closes
        // the stream, so the file is complete before it is read back and its time is taken.
        std::ofstream out(settings, std::ios::binary);
        out << "[basic_configuration]\r\nselectedComPort = " << sim_.port()
            << "\r\nselectedBaudrate = 9600\r\nflagSendPreString = 1\r\n"
               "preString = \"hello\"\r\nmilliseconds = 50\r\n";
    }
    const std::string before = readFile(settings);
    // The time as well as the content: a file rewritten with the same bytes would pass the
    // comparison of text alone.
    const auto stamp = std::filesystem::last_write_time(settings);
    // Neither port nor rate nor pre-string is given, so each value seen in the log must come from
    // the file. The port is stored as a bare number and logged as COM and that number.
    const Result r = runFlash({"--settings", settings}, sim_.comDir());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Trying to open port " + port_ + " with 9600 baud...\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Sending Prestring: 'hello'\nWaiting 50 milliseconds.\n")) << r.out;
    EXPECT_EQ(readFile(settings), before);
    EXPECT_EQ(std::filesystem::last_write_time(settings), stamp);

    // Options override the file.
    const Result over = runFlash(
        {"--settings", settings, "-b", "38400", "--prestring", "a\\x41\\r\\\\", "--wait", "0"},
        sim_.comDir());
    EXPECT_EQ(over.status, 0) << over.err;
    // The log's CR is a line end on the console.
    EXPECT_TRUE(contains(over.out, "with 38400 baud...\nSending Prestring: 'aA\n\\'\n"))
        << over.out;
    // The four bytes as they went over the wire, with the CR unchanged, and directly behind them
    // the U of the synchronisation, since the wait is 0.
    EXPECT_TRUE(contains(sim_.received(), "aA\r\\U")) << sim_.received();
}

TEST_F(FlashCli, DevicePaths)
{
    startSim({"--version", "5.5"});
    // A listed port's device: its own number.
    const Result listed = runFlash(with({"-p", sim_.comPath()}), sim_.comDir());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, "Trying to open port " + port_ + " ")) << listed.out;

    // A device that no port names is refused; no other port stands in for it.
    const std::string noPorts = tmp_.file("none");
    std::filesystem::create_directory(noPorts);
    // The simulator's device exists and would answer, but the directory searched is empty. The -p
    // also outdoes the --port that with() puts in front, so that port must not be used either.
    const Result unlisted = runFlash(with({"-p", sim_.device()}), noPorts);
    EXPECT_EQ(unlisted.status, 64) << unlisted.err;
    EXPECT_EQ(unlisted.out, "");
    EXPECT_TRUE(contains(unlisted.err, "no listed serial port is " + sim_.device()))
        << unlisted.err;
}

TEST_F(FlashCli, ProgrammingOutcomesGiveTheirExitStatus)
{
    const std::string flash = makeHex(tmp_, "flash.hex", 100, false);
    const std::string eeprom = makeHex(tmp_, "eeprom.eep", 40, true);
    ASSERT_FALSE(flash.empty());
    ASSERT_FALSE(eeprom.empty());
    const std::string corrupt = tmp_.file("corrupt.hex");
    // The bytes 04 00 00 00 01 02 03 04 add up to 0x0E, and 0x100 - 0x0E is 0xF2. The F1 written
    // here is off by one, so only the checksum is wrong and not the form of the line.
    std::ofstream(corrupt) << ":0400000001020304F1\n:00000001FF\n";  // checksum should be F2

    struct Case {
        const char *name;
        std::vector<std::string> simArgs;
        std::vector<std::string> args;
        int status;
        // Looked at only for a failed run that got as far as the port; the other cases leave it
        // empty.
        const char *lastStatus;
    };
    const Case cases[] = {
        {"flash and EEPROM, then start", {}, {"-f", flash, "-e", eeprom, "-s"}, 0, ""},
        // Files are refused before the port is opened.
        {"missing file", {}, {"-f", tmp_.file("missing.hex")}, 3, ""},
        {"corrupt file", {}, {"-e", corrupt}, 3, ""},
        {"no XOFF", {"--fault", "no-xoff"}, {"-f", flash}, 2, "status: XOFF Error\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.simArgs)) << sim.error();
        std::vector<std::string> args = {
            "-p", std::to_string(sim.port()), "-b", "115200", "--settings", "/dev/null"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = runFlash(args, sim.comDir());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Status 3 means that a file was refused. The simulator has received no byte and the log
        // is empty, so the checks on the disconnect below do not apply.
        if (c.status == 3) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(sim.received(), "");
            continue;
        }
        // The failing run's status stays the last one.
        if (c.status != 0) {
            EXPECT_TRUE(contains(r.err, c.lastStatus)) << r.err;
            EXPECT_FALSE(contains(r.err, "status: Status")) << r.err;
        }
        EXPECT_TRUE(contains(r.out, "Disconnecting bootloader.\n")) << r.out;
        if (c.status == 0) {
            // One connection and then a full round of reading, uploading and done for each of the
            // two files, with nothing else on standard error.
            EXPECT_EQ(r.err,
                      "status: Connected!\nstatus: Reading...\nstatus: Uploading\nstatus: Done!\n"
                      "status: Reading...\nstatus: Uploading\nstatus: Done!\n");
            EXPECT_TRUE(sim.waitForEvent("start-app", 5.0));
        }
    }
}

TEST_F(FlashCli, ALineTimeOutIsLoggedOnceOnStandardOutput)
{
    const std::string flash = makeHex(tmp_, "flash.hex", 64, false);
    ASSERT_FALSE(flash.empty());
    // The simulator leaves the second line unanswered, so the upload begins well and then runs
    // into its time-out.
    startSim({"--fault", "no-answer-line=2"});
    const Result r = runFlash(with({"-f", flash}), sim_.comDir());
    EXPECT_EQ(r.status, 2) << r.err;
    // Standard output is the log: the log line only; the debug print goes
    // to standard error.
    EXPECT_TRUE(contains(r.out, "uploadHexLine -> timeout.\nError during upload.\n")) << r.out;
    // The full stop tells the two apart: the log line ends in "timeout." and the debug print in
    // "timeout". The search with the line end right after the word therefore finds only the debug
    // print.
    EXPECT_FALSE(contains(r.out, "uploadHexLine -> timeout\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "uploadHexLine -> timeout\n")) << r.err;
}

TEST_F(FlashCli, CtrlCDuringProgrammingClosesThePort)
{
    // Paced at 9600 baud, 8 KiB take many seconds: the interrupt comes first.
    const std::string flash = makeHex(tmp_, "big.hex", 8192, false);
    ASSERT_FALSE(flash.empty());
    startSim({"--baud", "9600"});
    FlashProcess run(tmp_);
    ASSERT_TRUE(run.start({"-p", port_, "-b", "9600", "--settings", "/dev/null", "-f", flash},
                          sim_.comDir()));
    // Waits for the upload itself. A signal during the connection would end the run with status 1,
    // as in CtrlCStopsTheAttempt.
    ASSERT_TRUE(run.waitForErr("status: Uploading", 10.0)) << run.err();
    // Lets some lines go out. At 9600 baud, about 960 bytes a second, the 8192 bytes need more
    // than 8 seconds, so the upload is far from done after this.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.signal(SIGINT);
    // 130 is 128 + 2, the shell's usual status for a program ended by SIGINT. Here the program
    // exits with it in an orderly way, as the disconnect in the log shows.
    EXPECT_EQ(run.wait(10.0), 130);
    EXPECT_TRUE(sim_.waitForEvent("hangup", 5.0));
    EXPECT_TRUE(contains(run.out(), "Disconnecting bootloader.\n")) << run.out();
    EXPECT_FALSE(contains(run.out(), "Upload successful")) << run.out();
    // The line cut short by the close says so, not a bare code.
    EXPECT_TRUE(contains(run.out(), "uploadHexLine -> port error: the port was closed.\n"))
        << run.out();
    EXPECT_FALSE(contains(run.out(), "error -")) << run.out();
}

}  // namespace

// An adapter whose receiver hears its own sender: every byte comes back
// before the device answers. The runs go as without it, plain and RS-485,
// with a pre-string; the echo is told once, beside the log.
TEST(FlashCliEcho, AnAdapterThatEchoesIsHeardThrough)
{
    TempDir tmp;
    const std::string flash = makeHex(tmp, "flash.hex", 300, false);
    ASSERT_FALSE(flash.empty());
    // makeHex leaves the plain bytes beside the hex file under the added ending .bin; they are
    // what the simulated flash must hold in the end.
    const std::string image = readFile(tmp.file("flash.hex.bin"));
    // Makes sure there is something to compare: with an empty image the comparison in the loop
    // would be true for whatever was written.
    ASSERT_EQ(image.size(), 300u);
    const std::string notice =
        "The adapter echoes what is sent (half-duplex): the echo is left out of what is read.\n";
    struct Case {
        const char *name;
        std::vector<std::string> simArgs;
        std::vector<std::string> args;
    };
    // The case without an echo has to stay first, because its log becomes the pattern for the
    // others.
    const Case cases[] = {
        {"plain, no echo", {}, {"-s"}},
        {"plain", {"--echo"}, {"-s", "--prestring", "reset", "--wait", "20"}},
        {"RS-485, paced", {"--echo", "--baud", "115200"}, {"--rs485", "-s"}},
    };
    // The filtered log of the first case, empty until that case has run.
    std::string plainLog;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        std::vector<std::string> simArgs = {"--flash-out", sim.path("flash.bin")};
        simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
        ASSERT_TRUE(sim.start(simArgs)) << sim.error();
        std::vector<std::string> args = {
            "-p", std::to_string(sim.port()), "-b", "115200", "--settings", "/dev/null", "-f",
            flash};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = runFlash(args, sim.comDir());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "Wrong bootloader")) << r.out;
        // Derived from the simulator's options, which are empty only in the case without an echo.
        // A new case that passes other options but no --echo would need a different test here.
        const bool echoes = !c.simArgs.empty();
        // Told once on stderr, never in the log.
        const std::size_t told = r.err.find(notice);
        EXPECT_EQ(told != std::string::npos, echoes) << r.err;
        if (told != std::string::npos) {
            EXPECT_EQ(r.err.find(notice, told + 1), std::string::npos) << r.err;
        }
        EXPECT_FALSE(contains(r.out, "echo")) << r.out;
        EXPECT_TRUE(sim.waitForEvent("start-app", 5.0));
        // Only the first 300 bytes are compared, so the simulator's file may go on beyond the
        // image.
        EXPECT_TRUE(readFile(sim.path("flash.bin")).compare(0, image.size(), image) == 0)
            << "flash image differs";
        // The log as without an echo, but for the lines of the pre-string
        // and the upload's speed.
        std::string log;
        // Drops the lines that may differ between the cases: the two about the pre-string and its
        // wait, which only one case has, and the one starting with "Sent ", which holds the speed.
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Prestring") == std::string::npos &&
                line.find("Waiting") == std::string::npos && line.compare(0, 5, "Sent ") != 0)
                log += line + "\n";
        // The first case stores its log; each later one must match it line for line.
        if (plainLog.empty())
            plainLog = log;
        else
            EXPECT_EQ(log, plainLog);
    }
}

// An echo that came back changed or without a byte is never the device's
// answer: the line's step fails there, logged and shown as its time-out,
// with the bytes as the reason, and no later line goes out.
TEST(FlashCliEcho, AnEchoThatWentWrongFailsTheLine)
{
    TempDir tmp;
    const std::string flash = makeHex(tmp, "flash.hex", 100, false);
    ASSERT_FALSE(flash.empty());
    struct Case {
        const char *fault;
        // With --progress=json the reason is looked for in the result event on standard output,
        // otherwise in the text on standard error.
        bool json;
        const char *reason;
    };
    // In the first case the byte comes back changed, 0x30 for 0x31. In the second the echo of 0x0A
    // is missing, so the next byte to arrive, 0x11, is held against it and does not match.
    const Case cases[] = {
        {"echo-corrupt=3", false, "echo mismatch: sent 0x31, heard 0x30"},
        {"echo-drop=3", true, "echo mismatch: sent 0x0A, heard 0x11"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--echo", "--fault", c.fault})) << sim.error();
        std::vector<std::string> args = {
            "-p", std::to_string(sim.port()), "-b", "115200", "--settings", "/dev/null", "-f",
            flash};
        if (c.json)
            args.push_back("--progress=json");
        const Result r = runFlash(args, sim.comDir());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "status: Upload Error\n")) << r.err;
        if (c.json) {
            // From the last result event to the end of the output, so the reason must stand there
            // and not merely in an earlier event. Without such an event rfind gives npos and
            // substr throws, which also fails the test.
            const std::string result = r.out.substr(r.out.rfind("\"event\":\"result\""));
            EXPECT_TRUE(contains(result, c.reason)) << result;
            EXPECT_TRUE(contains(r.out, "uploadHexLine -> timeout.")) << r.out;
        } else {
            EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
            EXPECT_TRUE(contains(r.out, "uploadHexLine -> timeout.\nError during upload.\n"))
                << r.out;
        }
        // The fault touches only the echo: the third line itself reached the device whole and was
        // accepted.
        EXPECT_TRUE(sim.waitForEvent("line 3 ok", 5.0));
        // A negative time means that the event did not happen.
        EXPECT_LT(sim.eventTime("line 4"), 0.0) << "a line after the failed one went out";
    }
}
