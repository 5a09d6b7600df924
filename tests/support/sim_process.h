// Test support: runs the simulated bootloader korvex-sim as a child process
// and opens serial ports the plain way.
//
//   korvex_test::SimProcess sim;
//   ASSERT_TRUE(sim.start({"--version", "2.1"})) << sim.error();
//   // the host under test opens sim.comPath(), or COM<sim.port()> with
//   // KORVEX_COM_DIR=sim.comDir()
//   ASSERT_TRUE(sim.waitForEvent("connected", 5.0));
//   EXPECT_EQ(sim.stop(), 0);
//
// Every SimProcess has its own temporary work directory, removed when the
// object goes: the comN link lives in workDir()/com (a fresh KORVEX_COM_DIR
// holding only this simulator's port), the transcript in
// workDir()/transcript.txt, the simulator's stderr in workDir()/stderr.txt,
// and path(name) names further files there (for --flash-out and the like).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvex_test {

// One line of the simulator's transcript.
struct TranscriptEntry {
    double timeS = 0.0;  // seconds since the simulator started (monotonic)
    std::string kind;    // "RX", "TX" or "EVENT"
    std::string data;    // RX/TX: the bytes (decoded); EVENT: the event text
};

class SimProcess {
public:
    SimProcess();
    ~SimProcess();  // stops the simulator (SIGTERM) and removes the work directory
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Starts korvex-sim with args, adding --dir and --transcript, and waits
    // up to timeoutS for its port line. On false, error() says why.
    bool start(const std::vector<std::string> &args = {}, double timeoutS = 10.0);

    // SIGTERM, then waits (SIGKILL after 5 s). Gives the exit status, 128 +
    // signal when a signal ended it, -1 when it was not running.
    int stop();
    // Waits up to timeoutS for the simulator to end by itself (--once,
    // vanish-at-line); false while it still runs. status as for stop().
    bool waitForExit(double timeoutS, int *status = nullptr);
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }                     // N of COMN
    const std::string &device() const { return device_; }  // the slave, /dev/pts/k
    const std::string &comDir() const { return comDir_; }  // KORVEX_COM_DIR for a host
    std::string comPath() const;                           // comDir()/comN
    const std::string &workDir() const { return workDir_; }
    std::string path(const std::string &name) const;  // workDir()/name
    std::string transcriptPath() const { return path("transcript.txt"); }
    std::string stderrText() const;
    const std::string &error() const { return error_; }

    // The transcript as it stands.
    std::vector<TranscriptEntry> transcript() const;
    // All bytes the simulator received, and all it sent, in order.
    std::string received() const;
    std::string sent() const;
    // Waits up to timeoutS until the transcript holds count sent bytes. A TX
    // line is written just after the bytes went out, so a reader can have
    // them a moment before the line is there.
    bool waitUntilSent(std::size_t count, double timeoutS) const;
    // Waits up to timeoutS for an EVENT whose text begins with prefix.
    bool waitForEvent(const std::string &prefix, double timeoutS) const;
    // Time of the first EVENT whose text begins with prefix; negative if none.
    double eventTime(const std::string &prefix) const;

    // The korvex-sim program: $KORVEX_BIN_DIR, else the build's bin dir.
    static std::string binary();

private:
    std::string workDir_;
    std::string comDir_;
    std::string device_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
};

// A serial port opened by the test in raw mode (8 bits, no flow control, no
// translation): the host side of a pseudo-terminal.
class RawPort {
public:
    RawPort() = default;
    ~RawPort() { close(); }
    RawPort(const RawPort &) = delete;
    RawPort &operator=(const RawPort &) = delete;

    bool open(const std::string &path);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool write(const std::string &bytes);
    // Everything that arrives within seconds.
    std::string readFor(double seconds);
    // Bytes up to and including terminator; what came when timeoutS passed
    // without it.
    std::string readUntil(char terminator, double timeoutS);
    // Bytes waiting to be read.
    int pending() const;

private:
    int fd_ = -1;
};

// Decodes two-digit hex ("6b76") into bytes.
std::string fromHex(const std::string &hex);

}  // namespace korvex_test
