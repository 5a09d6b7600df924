// korvex-flash --loop: units programmed one after another, each a korvex-sim
// that ends after the application start; the port goes away and comes back
// with the next unit. A unit that a pre-string brings back into its
// bootloader stays on its port: then the loop waits for a sign of the next
// unit (the port going and coming back, or Enter on the terminal).

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using korvex_test::contains;
using korvex_test::FlashProcess;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

class FlashLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        comDir_ = tmp_.file("com");
        ASSERT_EQ(::mkdir(comDir_.c_str(), 0755), 0);
        hex_ = makeHex(tmp_, "app.hex", 256, true);
        ASSERT_FALSE(hex_.empty());
    }

    // The next unit on the bench: a fresh simulator behind com7. `once`: it
    // ends after the application start, as a unit taken away with its port;
    // otherwise it stays and answers the next synchronisation, as a unit that
    // a pre-string brings back into its bootloader.
    void plugIn(const std::vector<std::string> &simArgs, bool once = true)
    {
        ::unlink(link().c_str());
        units_.push_back(std::make_unique<SimProcess>());
        std::vector<std::string> args;
        if (once)
            args.push_back("--once");
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        ASSERT_TRUE(units_.back()->start(args)) << units_.back()->error();
        ASSERT_EQ(::symlink(units_.back()->device().c_str(), link().c_str()), 0);
    }

    std::string link() const { return comDir_ + "/com7"; }

    std::vector<std::string> args(const std::vector<std::string> &more,
                                  const std::string &csv = std::string()) const
    {
        std::vector<std::string> all = {"-p",
                                        "7",
                                        "-b",
                                        "115200",
                                        "--settings",
                                        "/dev/null",
                                        "-f",
                                        hex_,
                                        "--loop",
                                        "--log-csv",
                                        csv.empty() ? tmp_.file("units.csv") : csv};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    // The simulator's events that begin with `prefix`, counted.
    static int events(const SimProcess &sim, const std::string &prefix)
    {
        int count = 0;
        for (const korvex_test::TranscriptEntry &entry : sim.transcript())
            count += entry.kind == "EVENT" && entry.data.compare(0, prefix.size(), prefix) == 0;
        return count;
    }

    // The count of such events once it reaches `want`, or after 5 s: the
    // device reads the start command after the flasher has written it.
    static int eventsReaching(const SimProcess &sim, const std::string &prefix, int want)
    {
        for (int i = 0; i < 100 && events(sim, prefix) < want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return events(sim, prefix);
    }

    TempDir tmp_;
    TempDir out_;
    std::string comDir_;
    std::string hex_;
    std::vector<std::unique_ptr<SimProcess>> units_;
};

TEST_F(FlashLoop, EachUnitIsProgrammedStartedAndLogged)
{
    FlashProcess flash(out_);
    // Started before any unit is there: it waits for the port.
    ASSERT_TRUE(flash.start(args({}), comDir_));
    ASSERT_TRUE(flash.waitForErr("waiting for port COM7\n", 10.0)) << flash.err();
    plugIn({"--version", "1.1"});
    ASSERT_TRUE(flash.waitForErr("unit 1: ", 20.0)) << flash.err();
    EXPECT_TRUE(units_[0]->waitForEvent("start-app", 5.0)) << flash.err();
    plugIn({"--version", "2.2"});
    ASSERT_TRUE(flash.waitForErr("unit 2: ", 20.0)) << flash.err();
    EXPECT_TRUE(units_[1]->waitForEvent("start-app", 5.0));
    // A unit whose programming fails is counted and the loop goes on.
    plugIn({"--version", "3.3", "--fault", "no-xoff"});
    ASSERT_TRUE(flash.waitForErr("unit 3: ", 40.0)) << flash.err();
    ::unlink(link().c_str());

    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 2) << flash.err();
    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "unit 1: COM7, bootloader 1.1, 256 bytes, ")) << err;
    EXPECT_TRUE(contains(err, "unit 2: COM7, bootloader 2.2, 256 bytes, ")) << err;
    EXPECT_TRUE(contains(err, "unit 3: COM7, bootloader 3.3, 0 bytes, ")) << err;
    EXPECT_TRUE(contains(err, " s, programming failed\n")) << err;
    EXPECT_EQ(err.substr(err.rfind("units:")), "units: 2 done, 1 failed\n");
    // Each unit got its image and nothing else was started.
    EXPECT_EQ(units_[2]->eventTime("start-app"), -1.0);

    const std::string csv = readFile(tmp_.file("units.csv"));
    ASSERT_EQ(csv.rfind("unit,time,port,bootloader,bytes,seconds,result\n", 0), 0u) << csv;
    EXPECT_TRUE(contains(csv, ",COM7,1.1,256,")) << csv;
    EXPECT_TRUE(contains(csv, ",COM7,2.2,256,")) << csv;
    EXPECT_TRUE(contains(csv, ",COM7,3.3,0,")) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
}

TEST_F(FlashLoop, CtrlCBetweenUnitsEndsWithASummary)
{
    plugIn({});
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(args({}), comDir_));
    ASSERT_TRUE(flash.waitForErr("unit 1: ", 20.0)) << flash.err();
    // The loop is now trying the same port again: the application runs
    // there and no bootloader answers.
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 0) << flash.err();
    EXPECT_TRUE(contains(flash.err(), "units: 1 done, 0 failed\n")) << flash.err();
    // The rows of earlier runs stay; a new run appends.
    plugIn({});
    FlashProcess again(out_);
    ASSERT_TRUE(again.start(args({}), comDir_));
    ASSERT_TRUE(again.waitForErr("unit 1: ", 20.0)) << again.err();
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(20.0), 0) << again.err();
    const std::string csv = readFile(tmp_.file("units.csv"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
}

TEST_F(FlashLoop, LoopOptionsNeedEachOther)
{
    const auto r1 =
        korvex_test::runFlash({"-p", "7", "--settings", "/dev/null", "--loop"}, comDir_);
    EXPECT_EQ(r1.status, 64);
    EXPECT_TRUE(contains(r1.err, "--loop needs a file")) << r1.err;
    const auto r2 = korvex_test::runFlash(
        {"-p", "7", "--settings", "/dev/null", "-f", hex_, "--log-csv", tmp_.file("x.csv")},
        comDir_);
    EXPECT_EQ(r2.status, 64);
    EXPECT_TRUE(contains(r2.err, "--log-csv needs --loop")) << r2.err;
}

// Long enough for the unit just programmed to have been connected again
// (the pause after a unit, a pre-string, its wait and the synchronisation).
constexpr auto kNoSecondUnitWindow = std::chrono::milliseconds(2500);

TEST_F(FlashLoop, WithAPreStringTheNextUnitIsThePortComingBack)
{
    plugIn({}, false);
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(args({"--prestring", "reboot\\r", "--wait", "100", "--next", "port"}),
                            comDir_));
    ASSERT_TRUE(flash.waitForErr("unit 1: ", 20.0)) << flash.err();
    ASSERT_TRUE(flash.waitForErr(
        "unit 1 done: waiting for port COM7 to go away and come back with the next unit\n", 5.0))
        << flash.err();
    // The unit stays on its port and would answer: it is left alone.
    std::this_thread::sleep_for(kNoSecondUnitWindow);
    EXPECT_EQ(events(*units_[0], "connected"), 1) << flash.err();
    EXPECT_FALSE(contains(flash.err(), "unit 2: ")) << flash.err();

    // The port goes away (a unit with its own adapter taken off) and comes back.
    ASSERT_EQ(::unlink(link().c_str()), 0);
    ASSERT_TRUE(flash.waitForErr("port COM7 is gone: waiting for the next unit\n", 5.0))
        << flash.err();
    ASSERT_EQ(::symlink(units_[0]->device().c_str(), link().c_str()), 0);
    ASSERT_TRUE(flash.waitForErr("unit 2: COM7, bootloader 1.0, 256 bytes, ", 20.0)) << flash.err();
    ASSERT_TRUE(flash.waitForErr("unit 2 done: waiting for port COM7", 5.0)) << flash.err();

    // Ctrl-C ends the wait for the port.
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(10.0), 0) << flash.err();
    EXPECT_EQ(flash.err().substr(flash.err().rfind("units:")), "units: 2 done, 0 failed\n");
    EXPECT_EQ(events(*units_[0], "connected"), 2);
    EXPECT_EQ(eventsReaching(*units_[0], "start-app", 2), 2);
    EXPECT_EQ(events(*units_[0], "prestring 7265626f6f740d"), 2);
}

TEST_F(FlashLoop, WithAPreStringTheNextUnitIsEnterOnTheTerminal)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closeMaster{master}, closeSlave{slave};

    // With a terminal on standard input, Enter is the sign unasked.
    plugIn({}, false);
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(args({"--prestring", "reboot\\r", "--wait", "100"}), comDir_, false, "",
                            slave));
    ASSERT_TRUE(flash.waitForErr("unit 1: ", 20.0)) << flash.err();
    // The unit stays on its port and would answer: it is left alone.
    std::this_thread::sleep_for(kNoSecondUnitWindow);
    EXPECT_EQ(events(*units_[0], "connected"), 1) << flash.err();
    EXPECT_FALSE(contains(flash.err(), "unit 2: ")) << flash.err();
    ASSERT_TRUE(contains(flash.err(), "unit 1 done: put the next unit in and press Enter\n"))
        << flash.err();

    ASSERT_EQ(::write(master, "\n", 1), 1);
    ASSERT_TRUE(flash.waitForErr("unit 2 done: put the next unit in and press Enter\n", 20.0))
        << flash.err();
    // Ctrl-C ends the wait for Enter.
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(10.0), 0) << flash.err();
    EXPECT_EQ(flash.err().substr(flash.err().rfind("units:")), "units: 2 done, 0 failed\n");
    EXPECT_EQ(events(*units_[0], "connected"), 2);
    EXPECT_EQ(eventsReaching(*units_[0], "start-app", 2), 2);

    // Asked for by name, Enter is the sign with any standard input.
    ASSERT_EQ(::unlink(link().c_str()), 0);
    TempDir out;
    FlashProcess named(out);
    ASSERT_TRUE(named.start(args({"--prestring", "reboot\\r", "--next", "enter"}), comDir_));
    ASSERT_TRUE(named.waitForErr("waiting for port COM7\n", 10.0)) << named.err();
    named.signal(SIGINT);
    EXPECT_EQ(named.wait(10.0), 0) << named.err();
}

TEST_F(FlashLoop, ARowThatCannotBeWrittenIsToldAndFailsTheLoop)
{
    struct stat full {};
    if (::stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode))
        GTEST_SKIP() << "no /dev/full here";
    plugIn({});
    FlashProcess flash(out_);
    ASSERT_TRUE(flash.start(args({"--progress=json"}, "/dev/full"), comDir_));
    ASSERT_TRUE(flash.waitForErr("unit 1: ", 20.0)) << flash.err();
    const std::string lost = std::string("/dev/full cannot be written: ") + std::strerror(ENOSPC);
    ASSERT_TRUE(flash.waitForErr("korvex-flash: unit 1 is not in the log: " + lost + "\n", 5.0))
        << flash.err();
    flash.signal(SIGINT);
    // The unit itself was done, its record was lost.
    EXPECT_EQ(flash.wait(20.0), 2) << flash.err();
    EXPECT_TRUE(contains(flash.err(), " s, done\n")) << flash.err();
    EXPECT_EQ(flash.err().substr(flash.err().rfind("units:")),
              "units: 1 done, 0 failed, 1 not logged\n");
    EXPECT_TRUE(contains(flash.out(), "\"result\":\"done\",\"csv_error\":\"" + lost + "\"}\n"))
        << flash.out();
    EXPECT_TRUE(contains(flash.out(), "\"outcome\":\"programming failed\",\"exit\":2"))
        << flash.out();
}

// A port named by a link (/dev/serial/by-id/...) is looked up again for each
// unit: the loop waits for a link that is not there yet, and a unit whose
// adapter comes back as another device is followed there.
TEST_F(FlashLoop, APortNamedByALinkIsFollowedToAnotherDevice)
{
    SimProcess first;
    SimProcess second;
    ASSERT_TRUE(first.start({"--once", "--flash-out", first.path("flash.bin")})) << first.error();
    ASSERT_TRUE(second.start({"--once", "--flash-out", second.path("flash.bin")}))
        << second.error();
    ASSERT_EQ(::symlink(first.device().c_str(), (comDir_ + "/com1").c_str()), 0);
    ASSERT_EQ(::symlink(second.device().c_str(), (comDir_ + "/com2").c_str()), 0);
    const std::string byId = tmp_.file("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

    // Started before the first unit's adapter is there: no link yet.
    FlashProcess flash(out_);
    std::vector<std::string> all = args({});
    all[1] = byId;
    ASSERT_TRUE(flash.start(all, comDir_));
    ASSERT_TRUE(flash.waitForErr("waiting for port " + byId + "\n", 10.0)) << flash.err();
    ASSERT_EQ(::symlink(first.device().c_str(), byId.c_str()), 0);
    ASSERT_TRUE(flash.waitForErr("unit 1: ", 20.0)) << flash.err();
    // The unit goes; the next one's adapter comes back under another device.
    ASSERT_EQ(::unlink(byId.c_str()), 0);
    ASSERT_EQ(::symlink(second.device().c_str(), byId.c_str()), 0);
    ASSERT_TRUE(flash.waitForErr("unit 2: ", 20.0)) << flash.err();
    flash.signal(SIGINT);
    EXPECT_EQ(flash.wait(20.0), 0) << flash.err();

    const std::string err = flash.err();
    EXPECT_TRUE(contains(err, "unit 1: COM1, bootloader 1.0, 256 bytes, ")) << err;
    EXPECT_TRUE(contains(err, "unit 2: COM2, bootloader 1.0, 256 bytes, ")) << err;
    EXPECT_EQ(err.substr(err.rfind("units:")), "units: 2 done, 0 failed\n");
    const std::string image = readFile(hex_ + ".bin");
    ASSERT_EQ(image.size(), 256u);
    for (SimProcess *unit : {&first, &second}) {
        ASSERT_TRUE(unit->waitForExit(10.0));
        EXPECT_EQ(events(*unit, "connected"), 1);
        EXPECT_EQ(events(*unit, "start-app"), 1);
        EXPECT_EQ(readFile(unit->path("flash.bin")).substr(0, image.size()), image);
    }
}

TEST_F(FlashLoop, WhatCannotWorkIsAUsageErrorBeforeTheFirstUnit)
{
    const std::string fifo = tmp_.file("fifo.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = tmp_.file("socket.csv");
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string settings = tmp_.file("korvex_gui.ini");
    std::ofstream(settings, std::ios::binary)
        << "[basic_configuration]\r\nflagSendPreString = 1\r\npreString = \"reboot\\r\"\r\n";

    const std::vector<std::string> base = {"-p", "7", "--settings", "/dev/null", "-f", hex_};
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--next", "port"}, "--next needs --loop"},
        {{"--watch", "--next", "enter"}, "--next needs --loop"},
        {{"--loop", "--next", "sometimes"},
         "--next: 'sometimes' is not a sign of the next unit (port, enter or answer)"},
        // Standard input is no terminal here.
        {{"--loop", "--prestring", "reboot\\r"},
         "with a pre-string, --loop needs --next port (the port goes away and comes back with "
         "each unit) or --next enter"},
        {{"--loop", "--prestring", "reboot\\r", "--next", "answer"},
         "--next answer cannot go with a pre-string"},
        {{"--loop", "--settings", settings, "--next", "answer"},
         "--next answer cannot go with the settings file's pre-string (--no-prestring switches "
         "it off)"},
        {{"--loop", "--settings", settings}, "the settings file's pre-string"},
        {{"--loop", "--log-csv", fifo}, "--log-csv: " + fifo + " is a named pipe\n"},
        {{"--loop", "--log-csv", socketPath}, "--log-csv: " + socketPath + " is a socket\n"},
        {{"--loop", "--log-csv", tmp_.path()}, "--log-csv: " + tmp_.path() + " is a directory\n"},
        {{"--loop", "--log-csv", tmp_.file("none/units.csv")},
         " cannot be created: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        // A later --settings stands for the one in base.
        std::vector<std::string> all = base;
        all.insert(all.end(), c.args.begin(), c.args.end());
        // Bounded: a log that blocks its opener must not hang the test.
        const auto r = korvex_test::runFlash(all, comDir_, 10.0);
        EXPECT_EQ(r.status, 64) << c.message << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    ::close(server);
}

}  // namespace
