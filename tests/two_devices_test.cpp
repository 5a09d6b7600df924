// Two device links served by one process at once: two sessions on two
// korvex-sim ports, each on a thread of its own, connect, program different
// images and start their applications. Each device ends with its own image
// and each reporter heard only its own link.

#include "program_fixture.h"
#include "sim_process.h"
#include "test_files.h"

#include "jobs/connection.h"
#include "jobs/programming.h"
#include "state/reporter.h"
#include "state/session.h"

#include "syscalls.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Everything a job tells, as text.
class RecordingReporter final : public Reporter {
public:
    void logText(const std::string &text) override { add(text); }
    void logLine(const std::string &text) override { add(text + "\r\n"); }
    void status(LedColour, const char *label) override { statuses.push_back(label); }
    void statusLabel(const char *label) override { statuses.push_back(label); }
    void statusLed(bool) override {}
    void progress(int percent, long long, long long) override { lastPercent = percent; }
    void progressReset() override {}
    void attemptStarted() override {}
    void attemptClock(double, double) override {}
    void connected(const std::string &v) override { version = v; }
    void attemptFailed(const Outcome &why) override { failures.push_back(reasonText(why)); }
    void disconnected() override {}
    void portGone(const Outcome &why) override { failures.push_back(reasonText(why)); }
    void startFailed(const Outcome &why) override { failures.push_back(reasonText(why)); }
    void runStarted() override {}
    void runEnded(const Outcome &result) override { runs.push_back(result); }
    void uploadLineTimedOut() override {}
    void notice(const std::string &text) override { notices.push_back(text); }
    void message(const std::string &, const std::string &text) override
    {
        failures.push_back(text);
    }

    std::string log;
    std::vector<std::string> statuses;
    std::vector<std::string> failures;
    std::vector<std::string> notices;
    std::vector<Outcome> runs;
    std::string version;
    int lastPercent = -1;

private:
    void add(const std::string &text) { log += text; }
};

struct Device {
    korvex_test::SimProcess sim;
    LinkState state;
    RecordingReporter reporter;
    std::string hex;
    std::string image;  // what the flash must hold
    ConnectOutcome connected = ConnectOutcome::Timeout;
    ProgramOutcome programmed = ProgramOutcome::FileError;
    StartOutcome started = StartOutcome::NotConnected;
};

void serve(Device &d, int port)
{
    Session s = sessionOver(d.state, d.reporter);
    s.link.port = port;
    s.link.baud = 115200;
    s.memory = MEMORY_FLASH;
    s.firmwarePath = d.hex;
    d.connected = connectBootloader(s);
    if (d.connected != ConnectOutcome::Connected)
        return;
    d.programmed = programBootloader(s);
    d.started = startApplication(s);
}

TEST(TwoDevices, TwoSessionsAtOnceEachWithItsOwnImageAndLog)
{
    test_files::TempDir dir;
    Device devices[2];
    const char *versions[2] = {"7.1", "7.2"};
    // Different images of different sizes: a mix-up shows in the memories.
    const char *bodies[2] = {
        "r = random.Random(1)\nfor a in range(0, 0x1400):\n    ih[a] = r.randrange(256)\n",
        "r = random.Random(2)\nfor a in range(0x200, 0x2210):\n    ih[a] = r.randrange(256)\n",
    };
    const std::string comDir = dir.path() + "/com";
    ASSERT_EQ(::mkdir(comDir.c_str(), 0700), 0);
    for (int k = 0; k < 2; ++k) {
        Device &d = devices[k];
        ASSERT_TRUE(d.sim.start(
            {"--version", versions[k], "--flash-out", d.sim.path("flash.bin"), "--quiet"}))
            << d.sim.error();
        d.hex = dir.path() + "/image" + std::to_string(k) + ".hex";
        const std::string bin = dir.path() + "/image" + std::to_string(k) + ".bin";
        ASSERT_TRUE(makeIntelHex(bodies[k], d.hex, bin));
        d.image = test_files::readFile(bin);
        // One port folder that holds both devices, as COM1 and COM2.
        const std::string link = comDir + "/com" + std::to_string(k + 1);
        ASSERT_EQ(::symlink(d.sim.device().c_str(), link.c_str()), 0);
    }
    setenv("KORVEX_COM_DIR", comDir.c_str(), 1);

    std::thread first([&] { serve(devices[0], 1); });
    std::thread second([&] { serve(devices[1], 2); });
    first.join();
    second.join();
    unsetenv("KORVEX_COM_DIR");

    for (int k = 0; k < 2; ++k) {
        Device &d = devices[k];
        SCOPED_TRACE("COM" + std::to_string(k + 1));
        EXPECT_EQ(d.connected, ConnectOutcome::Connected) << d.reporter.log;
        EXPECT_EQ(d.programmed, ProgramOutcome::Done) << d.reporter.log;
        EXPECT_EQ(d.started, StartOutcome::Started) << d.reporter.log;
        EXPECT_EQ(d.reporter.version, versions[k]);
        EXPECT_EQ(d.reporter.lastPercent, 100);
        ASSERT_EQ(d.reporter.runs.size(), 1u);
        EXPECT_TRUE(d.reporter.runs[0].done());
        EXPECT_TRUE(d.sim.waitForEvent("start-app", 5.0)) << d.sim.stderrText();
        d.sim.stop();
        // The flash holds this device's image, 0xFF behind it.
        const std::string flash = test_files::readFile(d.sim.path("flash.bin"));
        ASSERT_GE(flash.size(), d.image.size());
        EXPECT_TRUE(flash == d.image) << "the flash of COM" << k + 1 << " is not its image";
        // Each log names its own port only.
        const std::string own = "COM" + std::to_string(k + 1);
        const std::string other = "COM" + std::to_string(2 - k);
        EXPECT_NE(d.reporter.log.find("at " + own + " with 115200 baud"), std::string::npos)
            << d.reporter.log;
        EXPECT_EQ(d.reporter.log.find(other), std::string::npos) << d.reporter.log;
        EXPECT_NE(
            d.reporter.log.find("Found korvex bootloader version " + std::string(versions[k])),
            std::string::npos);
        EXPECT_EQ(d.state.connected.load(), 0) << "the start closes the link";
    }
}

}  // namespace

namespace {

// The modem-line calls of a reset as the system saw them, and the first write.
struct LineCall {
    unsigned long request;  // TIOCMBIS or TIOCMBIC
    int bits;
    double timeS;
};
std::mutex gLineMutex;
std::vector<LineCall> gLineCalls;
double gFirstWriteS = -1.0;
std::atomic<bool> gRefuseLines{false};

double nowS()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int recordingIoctl(int fd, unsigned long request, void *argument)
{
    if (request != TIOCMBIS && request != TIOCMBIC)
        return SystemCalls().ioctl.real(fd, request, argument);
    std::lock_guard<std::mutex> lock(gLineMutex);
    gLineCalls.push_back({request, *static_cast<int *>(argument), nowS()});
    if (gRefuseLines.load()) {
        errno = EIO;
        return -1;
    }
    return 0;  // as an adapter with the lines does
}

ssize_t recordingWrite(int fd, const void *buffer, size_t count)
{
    {
        std::lock_guard<std::mutex> lock(gLineMutex);
        if (gFirstWriteS < 0.0)
            gFirstWriteS = nowS();
    }
    return SystemCalls().write.real(fd, buffer, count);
}

// The reset's calls, in order, with their waits as lower bounds, all before
// the first byte; a port that refuses the lines is told once and the
// attempt goes on to connect.
TEST(ModemLineReset, StepsGoToTheLinesInOrderBeforeThePreString)
{
    struct Case {
        const char *name;
        bool refuse;
        std::vector<LineCall> calls;  // time: the least wait before the call
    };
    const Case cases[] = {
        {"dtr-rts",
         false,
         {{TIOCMBIC, TIOCM_DTR, 0.0},
          {TIOCMBIS, TIOCM_RTS, 0.0},
          {TIOCMBIC, TIOCM_RTS, 0.1},
          {TIOCMBIS, TIOCM_DTR, 0.0},
          {TIOCMBIC, TIOCM_DTR | TIOCM_RTS, 0.05}}},
        {"refused", true, {{TIOCMBIC, TIOCM_DTR, 0.0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        korvex_test::SimProcess sim;
        ASSERT_TRUE(sim.start({"--quiet"})) << sim.error();
        setenv("KORVEX_COM_DIR", sim.comDir().c_str(), 1);
        {
            std::lock_guard<std::mutex> lock(gLineMutex);
            gLineCalls.clear();
            gFirstWriteS = -1.0;
        }
        gRefuseLines = c.refuse;
        SystemCalls().ioctl = recordingIoctl;
        SystemCalls().write = recordingWrite;

        LinkState state;
        RecordingReporter reporter;
        Session s = sessionOver(state, reporter);
        s.link.port = sim.port();
        s.link.baud = 115200;
        s.link.sendPreString = true;
        s.link.preString = "x";
        std::string why;
        ASSERT_TRUE(parseLineReset("dtr-rts", &s.link.reset, &why)) << why;
        const ConnectOutcome outcome = connectBootloader(s);
        connectBootloader(s);  // the disconnect
        ResetSystemCalls();
        unsetenv("KORVEX_COM_DIR");

        EXPECT_EQ(outcome, ConnectOutcome::Connected) << reporter.log;
        std::lock_guard<std::mutex> lock(gLineMutex);
        ASSERT_EQ(gLineCalls.size(), c.calls.size());
        for (std::size_t k = 0; k < c.calls.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(gLineCalls[k].request, c.calls[k].request);
            EXPECT_EQ(gLineCalls[k].bits, c.calls[k].bits);
            if (k > 0) {
                EXPECT_GE(gLineCalls[k].timeS - gLineCalls[k - 1].timeS, c.calls[k].timeS);
            }
        }
        EXPECT_GE(gFirstWriteS, gLineCalls.back().timeS);
        if (!c.refuse) {
            EXPECT_TRUE(reporter.notices.empty());
        } else {
            ASSERT_EQ(reporter.notices.size(), 1u);
            EXPECT_NE(reporter.notices[0].find("no reset through the modem lines"),
                      std::string::npos)
                << reporter.notices[0];
        }
        EXPECT_EQ(sim.received().substr(0, 2), "xU");
    }
}

}  // namespace

namespace {

// The calls on the line of an RS-485 adapter without a driver mode, in order:
// "+RTS", "-RTS", "drain", and the bytes of each write.
std::mutex gRs485Mutex;
std::vector<std::string> gRs485Calls;

void recordRs485(const std::string &call)
{
    std::lock_guard<std::mutex> lock(gRs485Mutex);
    gRs485Calls.push_back(call);
}

int rtsIoctl(int fd, unsigned long request, void *argument)
{
    if (request == TIOCMBIS || request == TIOCMBIC) {
        if ((*static_cast<int *>(argument) & TIOCM_RTS) != 0)
            recordRs485(request == TIOCMBIS ? "+RTS" : "-RTS");
        return 0;  // an adapter with RTS; its driver has no RS-485 mode (the pty's refusal)
    }
    return SystemCalls().ioctl.real(fd, request, argument);
}

ssize_t rs485Write(int fd, const void *buffer, size_t count)
{
    const ssize_t written = SystemCalls().write.real(fd, buffer, count);
    if (written > 0)
        recordRs485(std::string(static_cast<const char *>(buffer), static_cast<size_t>(written)));
    return written;
}

int rs485Drain(int fd)
{
    recordRs485("drain");
    return SystemCalls().tcdrain.real(fd);
}

// Every write of a connection through an RS-485 adapter switched by RTS goes
// out with RTS asserted, and RTS is released only once the bytes have left:
// the pre-string and each synchronisation byte alike. A port that sets no
// RTS at all is told once and the connection is made without.
TEST(Rs485Rts, EachWriteOfTheConnectionIsFramedByRts)
{
    for (const bool rtsSettable : {true, false}) {
        SCOPED_TRACE(rtsSettable ? "RTS set" : "no RTS");
        korvex_test::SimProcess sim;
        ASSERT_TRUE(sim.start({"--quiet"})) << sim.error();
        setenv("KORVEX_COM_DIR", sim.comDir().c_str(), 1);
        {
            std::lock_guard<std::mutex> lock(gRs485Mutex);
            gRs485Calls.clear();
        }
        if (rtsSettable)
            SystemCalls().ioctl = rtsIoctl;
        SystemCalls().write = rs485Write;
        SystemCalls().tcdrain = rs485Drain;

        LinkState state;
        RecordingReporter reporter;
        Session s = sessionOver(state, reporter);
        s.link.port = sim.port();
        s.link.baud = 115200;
        s.link.sendPreString = true;
        s.link.preString = "x";
        s.link.rs485Rts = true;
        const ConnectOutcome outcome = connectBootloader(s);
        const std::vector<std::string> notices = reporter.notices;
        connectBootloader(s);  // the disconnect
        ResetSystemCalls();
        unsetenv("KORVEX_COM_DIR");

        EXPECT_EQ(outcome, ConnectOutcome::Connected) << reporter.log;
        EXPECT_EQ(sim.received().substr(0, 2), "xU");
        std::lock_guard<std::mutex> lock(gRs485Mutex);
        if (!rtsSettable) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices[0].find("no RS-485 direction through RTS: "), std::string::npos)
                << notices[0];
            EXPECT_NE(notices[0].find("does not set its modem lines"), std::string::npos)
                << notices[0];
            EXPECT_EQ(std::count(gRs485Calls.begin(), gRs485Calls.end(), "drain"), 0);
            continue;
        }
        EXPECT_TRUE(notices.empty()) << notices[0];
        // Released while idle, then +RTS, the bytes, drain, -RTS for each write.
        ASSERT_GE(gRs485Calls.size(), 9u);
        EXPECT_EQ(gRs485Calls[0], "-RTS");
        std::string sent;
        std::size_t k = 1;
        int writes = 0;
        while (k < gRs485Calls.size() && gRs485Calls[k] == "+RTS") {
            SCOPED_TRACE(k);
            ++k;
            std::string bytes;
            while (k < gRs485Calls.size() && gRs485Calls[k] != "drain" &&
                   gRs485Calls[k] != "-RTS" && gRs485Calls[k] != "+RTS")
                bytes += gRs485Calls[k++];
            EXPECT_FALSE(bytes.empty());
            ASSERT_LT(k + 1, gRs485Calls.size());
            EXPECT_EQ(gRs485Calls[k], "drain");
            EXPECT_EQ(gRs485Calls[k + 1], "-RTS");
            k += 2;
            sent += bytes;
            ++writes;
        }
        EXPECT_GE(writes, 2);
        EXPECT_EQ(sent.substr(0, 2), "xU");
        // What the device heard (its transcript may lag by the last bytes).
        const std::string received = sim.received();
        const std::size_t common = std::min(sent.size(), received.size());
        EXPECT_GE(common, 2u);
        EXPECT_EQ(sent.substr(0, common), received.substr(0, common));
    }
}

}  // namespace
