// korvex-sim: a simulated korvex bootloader on a pseudo-terminal.
#include "device.h"
#include "line_rate.h"
#include "options.h"
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

namespace sim {
namespace {

// Longest sleep of the loop when nothing is due.
constexpr double kIdlePollS = 1.0;
// Retry delay when the master cannot take more bytes.
constexpr double kWriteRetryS = 0.001;
constexpr std::size_t kReadChunkBytes = 4096;

volatile std::sig_atomic_t g_signal = 0;

extern "C" void onSignal(int number)
{
    g_signal = number;
}

using Clock = std::chrono::steady_clock;

timespec toTimespec(double seconds)
{
    seconds = std::max(0.0, seconds);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L)
        ts.tv_nsec = 999999999L;
    return ts;
}

// One line per event, written whole and at once, so a reader following the
// file never sees half a line.
class Transcript {
public:
    bool open(const std::string &path, std::string &error)
    {
        fd_ = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (fd_.get() < 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    void write(double timeS, const char *kind, const std::string &text)
    {
        if (fd_.get() < 0)
            return;
        char stamp[48];
        std::snprintf(stamp, sizeof stamp, "%.6f %s ", timeS, kind);
        const std::string line = stamp + text + "\n";
        ssize_t n;
        do
            n = ::write(fd_.get(), line.data(), line.size());
        while (n < 0 && errno == EINTR);
    }

private:
    Fd fd_;
};

class Simulator final : public DeviceHost {
public:
    Simulator(const Options &options, Pty &pty, ComLink &link)
        : options_(options), pty_(pty), link_(link), device_(options.device, *this)
    {
    }

    bool openTranscript(std::string &error)
    {
        return options_.transcript.empty() || transcript_.open(options_.transcript, error);
    }

    int run(const sigset_t &waitMask);

    void send(const std::string &bytes, double notBeforeS) override
    {
        if (!bytes.empty())
            output_.push_back({bytes, notBeforeS});
    }
    void event(const std::string &text, bool notable) override
    {
        transcript_.write(now(), "EVENT", text);
        if (notable && !options_.quiet)
            std::fprintf(stderr, "korvex-sim: %s\n", text.c_str());
    }
    void programmingEnded(Memory memory) override { writeImage(memory); }
    void applicationStarted() override
    {
        if (options_.once)
            finishing_ = true;
    }
    void vanish() override
    {
        vanished_ = true;
        output_.clear();
    }

    void writeImages()
    {
        writeImage(Memory::Flash);
        writeImage(Memory::Eeprom);
    }

private:
    double now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    bool paced() const { return options_.device.byteTimeS > 0.0; }
    // Reads one chunk; true when more may wait.
    bool readInput();
    void hangUp();
    void echo(const std::uint8_t *received, std::size_t receivedCount);
    void hearAtOwnRate(std::uint8_t *bytes, std::size_t count);
    double pumpOutput(double nowS);
    void writeImage(Memory memory);

    struct Pending {
        std::string bytes;
        double notBeforeS;
    };

    const Options &options_;
    Pty &pty_;
    ComLink &link_;
    Device device_;
    Transcript transcript_;
    Clock::time_point start_ = Clock::now();
    std::deque<Pending> output_;
    double txFreeS_ = 0.0;  // when the sending wire is free again
    bool linkUp_ = false;
    bool finishing_ = false;
    bool vanished_ = false;
    long heardRate_ = 0;  // the host's rate when it last differed from ours (0: same)
};

void Simulator::writeImage(Memory memory)
{
    const std::string &path = memory == Memory::Flash ? options_.flashOut : options_.eepromOut;
    if (path.empty())
        return;
    std::string error;
    if (!writeFileAtomically(path, device_.memory(memory), error))
        std::fprintf(stderr, "korvex-sim: %s\n", error.c_str());
}

bool Simulator::readInput()
{
    std::uint8_t buffer[kReadChunkBytes];
    for (;;) {
        const ssize_t n = ::read(pty_.master.get(), buffer, sizeof buffer);
        const double readTimeS = now();
        if (n > 0) {
            if (!linkUp_) {
                linkUp_ = true;
                event("open", false);
            }
            transcript_.write(readTimeS, "RX",
                              toHex(std::string(reinterpret_cast<const char *>(buffer),
                                                static_cast<std::size_t>(n))));
            if (options_.echo)
                echo(buffer, static_cast<std::size_t>(n));
            hearAtOwnRate(buffer, static_cast<std::size_t>(n));
            device_.receive(buffer, static_cast<std::size_t>(n), readTimeS);
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return false;
        // EIO (or end of file): no one holds the slave any more.
        hangUp();
        return false;
    }
}

// The host's own bytes, back on its receiver as they pass: ahead of anything
// the device has still to send.
void Simulator::echo(const std::uint8_t *received, std::size_t receivedCount)
{
    // The adapter's faults change or lose bytes of a record line's echo.
    const Faults &faults = options_.device.faults;
    std::string out;
    out.reserve(receivedCount);
    Device::LinePlace place = device_.nextBytePlace();
    for (std::size_t k = 0; k < receivedCount; ++k) {
        auto byte = static_cast<char>(received[k]);
        const bool inLine = place.line > 0;
        if (inLine && place.line == faults.echoCorruptLine && place.column == 1) {
            byte = static_cast<char>(byte ^ 0x01);
            event("echo of line " + std::to_string(place.line) + " corrupted (echo-corrupt)", true);
        }
        const bool lineEnd = received[k] == kLf;
        if (inLine && lineEnd && place.line == faults.echoDropLine)
            event("echo of line " + std::to_string(place.line) + " lost its LF (echo-drop)", true);
        else
            out += byte;
        if (inLine) {
            place.column += 1;
            if (lineEnd) {
                place.line += 1;
                place.column = 0;
            }
        }
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(out.data());
    const std::size_t count = out.size();
    std::size_t done = 0;
    int retries = 0;
    while (done < count) {
        const ssize_t n = ::write(pty_.master.get(), bytes + done, count - done);
        if (n > 0) {
            transcript_.write(now(), "TX",
                              toHex(std::string(reinterpret_cast<const char *>(bytes + done),
                                                static_cast<std::size_t>(n))));
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A host that reads nothing for a second loses the rest of the echo.
        if (n < 0 && errno == EAGAIN && ++retries < 1000) {
            const timespec pause = toTimespec(kWriteRetryS);
            ::nanosleep(&pause, nullptr);
            continue;
        }
        event(std::string("echo lost: ") + (n < 0 ? std::strerror(errno) : "nothing written"),
              true);
        return;
    }
}

// A UART at another rate than the sender's samples the wrong bits: what it
// reads is noise. The host's rate is the terminal's, which it set on its
// side. The noise has the top bit set, so it is never a byte the device
// acts on (0x55, 0x20, CR, LF, ':').
void Simulator::hearAtOwnRate(std::uint8_t *bytes, std::size_t count)
{
    if (options_.baud <= 0)
        return;
    const long hostRate = lineRate(pty_.master.get());
    if (hostRate < 0 || hostRate == options_.baud) {
        heardRate_ = 0;
        return;
    }
    if (hostRate != heardRate_) {
        heardRate_ = hostRate;
        event("host sends at " + std::to_string(hostRate) + " baud, not " +
                  std::to_string(options_.baud) + ": noise",
              true);
    }
    for (std::size_t k = 0; k < count; ++k)
        bytes[k] = static_cast<std::uint8_t>(0x80 | ((bytes[k] * 7 + 3) & 0x7F));
}

void Simulator::hangUp()
{
    if (!linkUp_)
        return;
    linkUp_ = false;
    output_.clear();
    // Bytes for the closed side would greet the next program that opens it.
    ::tcflush(pty_.master.get(), TCIOFLUSH);
    event("hangup", true);
    device_.hangUp();
    if (options_.once)
        finishing_ = true;
}

double Simulator::pumpOutput(double nowS)
{
    while (!output_.empty()) {
        if (!linkUp_) {
            output_.clear();
            break;
        }
        Pending &pending = output_.front();
        const double dueS = paced() ? std::max(pending.notBeforeS, txFreeS_) : pending.notBeforeS;
        if (dueS > nowS)
            return dueS;
        std::size_t count = pending.bytes.size();
        if (paced()) {
            // The bytes whose time on the wire has begun by now.
            const double started = std::floor((nowS - dueS) / options_.device.byteTimeS) + 1.0;
            count = std::min(count, static_cast<std::size_t>(std::min(started, 1e6)));
        }
        const ssize_t n = ::write(pty_.master.get(), pending.bytes.data(), count);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return nowS + kWriteRetryS;
        if (n <= 0) {
            event(std::string("write failed: ") + std::strerror(errno), true);
            output_.clear();
            break;
        }
        const auto written = static_cast<std::size_t>(n);
        transcript_.write(now(), "TX", toHex(pending.bytes.substr(0, written)));
        if (paced())
            txFreeS_ = dueS + static_cast<double>(written) * options_.device.byteTimeS;
        pending.bytes.erase(0, written);
        if (pending.bytes.empty())
            output_.pop_front();
    }
    return -1.0;
}

int Simulator::run(const sigset_t &waitMask)
{
    // Edge-triggered: while no one holds the slave the master stays hung up,
    // which a level-triggered poll would report without end. An edge comes
    // with every arrival of data and with every hang-up, so the time of each
    // read is the time the bytes came.
    Fd watcher(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLET;
    interest.data.fd = pty_.master.get();
    if (watcher.get() < 0 ||
        ::epoll_ctl(watcher.get(), EPOLL_CTL_ADD, pty_.master.get(), &interest) != 0) {
        std::fprintf(stderr, "korvex-sim: epoll: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    event("ready " + pty_.slavePath, false);
    bool readable = false;  // an edge came and the input is not drained yet
    while (g_signal == 0 && !vanished_ && !(finishing_ && output_.empty())) {
        double nowS = now();
        device_.tick(nowS);
        double deadline = pumpOutput(nowS);
        const double timer = device_.nextDeadline();
        if (timer >= 0.0 && (deadline < 0.0 || timer < deadline))
            deadline = timer;
        nowS = now();
        const double waitS = readable ? 0.0 : deadline < 0.0 ? kIdlePollS : deadline - nowS;
        const timespec timeout = toTimespec(waitS);

        pollfd watch{watcher.get(), POLLIN, 0};
        const int ready = ::ppoll(&watch, 1, &timeout, &waitMask);
        if (ready < 0 && errno != EINTR) {
            event(std::string("poll failed: ") + std::strerror(errno), true);
            return kExitFailure;
        }
        epoll_event events[4];
        if (ready > 0 && ::epoll_wait(watcher.get(), events, 4, 0) > 0)
            readable = true;
        // One chunk per pass, so that answers go out while a host floods.
        if (readable)
            readable = readInput();
    }
    if (g_signal != 0)
        event(std::string("signal ") + std::to_string(static_cast<int>(g_signal)), false);
    if (vanished_)
        link_.remove();  // gone like an unplugged adapter, before the line drops
    event("exit", false);
    return kExitOk;
}

}  // namespace
}  // namespace sim

int main(int argc, char **argv)
{
    using namespace sim;
    Options options;
    std::string message;
    switch (parseOptions(argc, argv, options, message)) {
    case ParseResult::Help:
        std::fputs(usageText(), stdout);
        return kExitOk;
    case ParseResult::Error:
        std::fprintf(stderr, "korvex-sim: %s\nTry 'korvex-sim --help'.\n", message.c_str());
        return kExitUsage;
    case ParseResult::Run:
        break;
    }

    // Signals wait until the loop's ppoll, so none slips in between checks.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGHUP);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    OwnedDir ownedDir;
    std::string dir = options.dir;
    if (dir.empty()) {
        const char *fromEnv = std::getenv("KORVEX_COM_DIR");
        if (fromEnv != nullptr && *fromEnv != '\0')
            dir = fromEnv;
    }
    bool made = false;
    if (dir.empty()) {
        if (!makeTempDir(dir, message)) {
            std::fprintf(stderr, "korvex-sim: %s\n", message.c_str());
            return kExitFailure;
        }
        made = true;
    } else if (!ensureDir(dir, made, message)) {
        std::fprintf(stderr, "korvex-sim: %s\n", message.c_str());
        return kExitFailure;
    }
    if (made)
        ownedDir.own(dir);
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) != nullptr)
        dir = resolved;

    Pty pty;
    if (!openPty(pty, message)) {
        std::fprintf(stderr, "korvex-sim: %s\n", message.c_str());
        return kExitFailure;
    }
    // A host that sets no rate of its own sends at the device's.
    if (options.baud > 0 && !setLineRate(pty.master.get(), options.baud)) {
        std::fprintf(stderr, "korvex-sim: cannot set the line rate %ld\n", options.baud);
        return kExitFailure;
    }
    ComLink link;
    int port = options.port;
    if (!link.publish(dir, port, pty.slavePath, message)) {
        std::fprintf(stderr, "korvex-sim: %s\n", message.c_str());
        return kExitFailure;
    }

    Simulator simulator(options, pty, link);
    if (!simulator.openTranscript(message)) {
        std::fprintf(stderr, "korvex-sim: %s\n", message.c_str());
        return kExitFailure;
    }
    std::printf("korvex-sim: COM%d -> %s (KORVEX_COM_DIR=%s)\n", port, pty.slavePath.c_str(),
                dir.c_str());
    std::fflush(stdout);

    const int status = simulator.run(waitMask);
    link.remove();
    pty.master.reset();
    simulator.writeImages();
    return status;
}
