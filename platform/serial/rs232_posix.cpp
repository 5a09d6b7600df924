// Serial ports on POSIX ttys: raw 8N1 through termios, exact rates through
// termios2 (serial_baud_linux.cpp), reads and writes on non-blocking
// descriptors with poll against a monotonic deadline.
//
// Every call looks the port up in the table and counts itself in while it
// uses the descriptor; CloseCom takes the port out of the table, wakes the
// calls through the port's self-pipe, waits for them to leave and only then
// closes. So no call ever uses a descriptor number after it was closed (and
// perhaps reused by another file).
#include "rs232.h"

#include "com_trace.h"
#include "ports.h"
#include "serial_linux.h"
#include "serial_pacing.h"
#include "serial_syscalls.h"
#include "utility.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr double kDefaultTimeoutSeconds = 10.0;
// Blocked calls look at the shut-down flag at least this often.
constexpr double kShutdownPollSeconds = 0.05;
// CloseCom waits this long at most for woken calls to leave the port.
constexpr double kCloseWaitSeconds = 2.0;
// Draining at close: the wire time of what is queued, plus this, at most kDrainMaxSeconds.
constexpr double kDrainMarginSeconds = 0.5;
constexpr double kDrainMaxSeconds = 10.0;
// Shortest pause while waiting for room in the output queue.
constexpr double kMinPaceSeconds = 50e-6;
// A write gives up after no progress for the time-out, but never sooner than this.
constexpr double kMinWriteTimeoutSeconds = 0.1;
constexpr int kDefaultOutputQueueBytes = 512;
constexpr size_t kReadChunkBytes = 4096;
// Unix98 pseudo-terminal slaves use these major numbers.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

// ---- system calls -------------------------------------------------------------

int RealOpen(const char *path, int flags) { return ::open(path, flags); }
int RealClose(int fd) { return ::close(fd); }
ssize_t RealRead(int fd, void *buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t RealWrite(int fd, const void *buffer, size_t count) { return ::write(fd, buffer, count); }
int RealPoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout)
{
    return ::ppoll(fds, count, timeout, nullptr);
}
int RealIoctl(int fd, unsigned long request, void *argument) { return ::ioctl(fd, request, argument); }
int RealTcgetattr(int fd, struct termios *settings) { return ::tcgetattr(fd, settings); }
int RealTcsetattr(int fd, int when, const struct termios *settings)
{
    return ::tcsetattr(fd, when, settings);
}
int RealTcflush(int fd, int queue) { return ::tcflush(fd, queue); }
int RealFlock(int fd, int operation) { return ::flock(fd, operation); }

SerialSystemCallTable &Sys() { return SerialSystemCalls(); }

// ---- helpers --------------------------------------------------------------------

std::string ErrnoText(int error)
{
    char text[256] = {};
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char *message = strerror_r(error, text, sizeof text);
    return message != nullptr ? std::string(message) : std::string("error ") + std::to_string(error);
}

struct timespec ToTimespec(double seconds)
{
    if (seconds < 0.0)
        seconds = 0.0;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(seconds);
    // Round up, so that a wait is never shorter than asked.
    long nanoseconds = static_cast<long>(std::ceil((seconds - static_cast<double>(ts.tv_sec)) * 1e9));
    if (nanoseconds >= 1000000000L) {
        ts.tv_sec += 1;
        nanoseconds -= 1000000000L;
    }
    ts.tv_nsec = nanoseconds;
    return ts;
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            (void)Sys().close.load()(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// ---- per-port state ---------------------------------------------------------------

struct Port {
    int number = 0;
    std::string device;
    UniqueFd fd;
    UniqueFd wakeRead;   // readable once the port is closing
    UniqueFd wakeWrite;
    bool isPseudoTerminal = false;
    std::atomic<bool> closing{false};
    std::atomic<double> timeoutSeconds{kDefaultTimeoutSeconds};

    std::mutex readMutex;    // one reader at a time
    std::mutex writeMutex;   // one writer at a time; guards wire and outputQueueBytes
    SerialWireModel wire;
    long outputQueueBytes = kDefaultOutputQueueBytes;

    std::mutex bufferMutex;  // guards pending: bytes read from the system, not yet handed out
    std::vector<unsigned char> pending;
    size_t pendingHead = 0;

    std::mutex usersMutex;
    std::condition_variable usersLeft;
    int users = 0;
};

std::mutex gTableMutex;
std::map<int, std::shared_ptr<Port>> gPorts;

std::mutex gErrorMutex;
std::map<int, std::string> gErrors;

void SetError(int number, const std::string &text)
{
    std::lock_guard<std::mutex> lock(gErrorMutex);
    gErrors[number] = text;
}

void ClearError(int number)
{
    std::lock_guard<std::mutex> lock(gErrorMutex);
    gErrors.erase(number);
}

int Fail(int number, int code, const std::string &text)
{
    SetError(number, text);
    return code;
}

// One call's use of an open port; the descriptor stays open while it lives.
class PortUse {
public:
    explicit PortUse(int number)
    {
        std::lock_guard<std::mutex> lock(gTableMutex);
        const auto found = gPorts.find(number);
        if (found == gPorts.end())
            return;
        port_ = found->second;
        std::lock_guard<std::mutex> usersLock(port_->usersMutex);
        port_->users += 1;
    }
    ~PortUse()
    {
        if (!port_)
            return;
        std::lock_guard<std::mutex> usersLock(port_->usersMutex);
        port_->users -= 1;
        if (port_->users == 0)
            port_->usersLeft.notify_all();
    }
    PortUse(const PortUse &) = delete;
    PortUse &operator=(const PortUse &) = delete;

    explicit operator bool() const { return static_cast<bool>(port_); }
    Port &operator*() const { return *port_; }
    Port *operator->() const { return port_.get(); }

private:
    std::shared_ptr<Port> port_;
};

bool Interrupted(const Port &port)
{
    return port.closing.load() || RuntimeShuttingDown();
}

// Waits until the descriptor is ready for `events`, the port is closing, or
// the deadline passes. 1 ready (revents in *revents), 0 deadline, < 0 failure.
int WaitReady(Port &port, short events, double deadline, short *revents)
{
    for (;;) {
        if (Interrupted(port))
            return kComClosed;
        // At or past the deadline one look with no wait is still taken, so
        // that a time-out of 0 sees what has already arrived.
        const double now = SerialMonotonicSeconds();
        const bool lastLook = now >= deadline;
        const struct timespec slice =
            ToTimespec(lastLook ? 0.0 : std::min(deadline - now, kShutdownPollSeconds));
        struct pollfd fds[2] = {{port.fd.get(), events, 0}, {port.wakeRead.get(), POLLIN, 0}};
        const int ready = Sys().poll.load()(fds, 2, &slice);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Fail(port.number, kComIoError, "waiting on " + port.device + " failed: " + ErrnoText(errno));
        }
        if (fds[1].revents != 0)
            continue;  // closing: seen at the top
        if ((fds[0].revents & POLLNVAL) != 0)
            return Fail(port.number, kComIoError, port.device + " is no longer open");
        if (fds[0].revents != 0) {
            *revents = fds[0].revents;
            return 1;
        }
        if (lastLook)
            return 0;
    }
}

// Reads what has arrived into port.pending, waiting until the deadline.
// The count read (> 0), 0 at the deadline, or a failure code.
int FillPending(Port &port, double deadline)
{
    for (;;) {
        short revents = 0;
        const int ready = WaitReady(port, POLLIN, deadline, &revents);
        if (ready <= 0)
            return ready;
        unsigned char chunk[kReadChunkBytes];
        const ssize_t got = Sys().read.load()(port.fd.get(), chunk, sizeof chunk);
        if (got > 0) {
            std::lock_guard<std::mutex> lock(port.bufferMutex);
            port.pending.insert(port.pending.end(), chunk, chunk + got);
            return static_cast<int>(got);
        }
        if (got == 0)
            return Fail(port.number, kComIoError, port.device + " hung up");
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if ((revents & (POLLHUP | POLLERR)) != 0)
                return Fail(port.number, kComIoError, port.device + " hung up");
            continue;
        }
        return Fail(port.number, kComIoError, "reading " + port.device + " failed: " + ErrnoText(errno));
    }
}

// Takes one byte that has already been read; false when there is none.
bool TakePending(Port &port, unsigned char *byte)
{
    std::lock_guard<std::mutex> lock(port.bufferMutex);
    if (port.pendingHead >= port.pending.size())
        return false;
    *byte = port.pending[port.pendingHead++];
    if (port.pendingHead == port.pending.size()) {
        port.pending.clear();
        port.pendingHead = 0;
    }
    return true;
}

// Bytes in the system's output queue; 0 when it cannot tell.
long SystemOutputQueue(const Port &port)
{
    int queued = 0;
    if (Sys().ioctl.load()(port.fd.get(), TIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return queued;
}

// Sleeps, waking early when the port closes. 0, or kComClosed.
int PauseOnPort(Port &port, double seconds)
{
    const double deadline = SerialMonotonicSeconds() + seconds;
    for (;;) {
        if (Interrupted(port))
            return kComClosed;
        const double now = SerialMonotonicSeconds();
        if (now >= deadline)
            return 0;
        const struct timespec slice = ToTimespec(std::min(deadline - now, kShutdownPollSeconds));
        struct pollfd wake = {port.wakeRead.get(), POLLIN, 0};
        (void)Sys().poll.load()(&wake, 1, &slice);
    }
}

void SleepSeconds(double seconds)
{
    struct timespec ts = ToTimespec(seconds);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Lets what is queued go out, for as long as the wire needs plus a margin;
// what is left after that is dropped, so that close() does not hang on it.
void DrainOutput(Port &port)
{
    if (port.isPseudoTerminal)
        return;  // written bytes are already with the other side
    const double secondsPerByte = std::max(port.wire.secondsPerByte(), 1e-6);
    const double start = SerialMonotonicSeconds();
    const double allowed = std::min(
        static_cast<double>(SystemOutputQueue(port)) * secondsPerByte * 2.0 + kDrainMarginSeconds,
        kDrainMaxSeconds);
    for (;;) {
        const long queued = SystemOutputQueue(port);
        if (queued <= 0)
            return;
        if (SerialMonotonicSeconds() - start >= allowed || RuntimeShuttingDown()) {
            (void)Sys().tcflush.load()(port.fd.get(), TCOFLUSH);
            return;
        }
        SleepSeconds(std::max(static_cast<double>(queued) * secondsPerByte / 2.0, 1e-3));
    }
}

bool IsPseudoTerminal(int fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    const unsigned deviceMajor = major(info.st_rdev);
    return deviceMajor >= kPtySlaveMajorFirst && deviceMajor <= kPtySlaveMajorLast;
}

tcflag_t DataBitsFlag(int dataBits)
{
    switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

std::string PortLabel(int number, const std::string &device)
{
    return "COM" + std::to_string(number) + " (" + device + ")";
}

// What the operator can do about a port that would not open.
const char kPlugInAdvice[] = "check that the adapter is plugged in, or choose another port";
const char kOtherPortAdvice[] = "choose the port of the device";
const char kFreeThePortAdvice[] = "close the program that holds it, or choose another port";

std::string GroupName(gid_t group)
{
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group *found = nullptr;
    if (getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(group);
}

std::string UserName(uid_t user)
{
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(user);
}

// Joining the device's group helps only when that group may read and write
// it and is not root's own; otherwise only whoever runs the system can help.
std::string PermissionDeniedText(const std::string &label, const std::string &device)
{
    std::string text = "Permission denied opening " + label + ".";
    struct stat info {};
    if (stat(device.c_str(), &info) != 0)
        return text;
    constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
    if (info.st_gid != 0 && (info.st_mode & kGroupReadWrite) == kGroupReadWrite) {
        const std::string group = GroupName(info.st_gid);
        return text + " Members of the group '" + group +
               "' may use it: add your user to it (sudo usermod -aG " + group +
               " $USER) and log in again.";
    }
    return text + " The device is open to its owner (" + UserName(info.st_uid) +
           ") only, not to a group you could join: ask the system's administrator for "
           "access to it.";
}

// What a file that is no terminal is, in a few words.
std::string KindOfFile(int fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return "a file";
    if (S_ISREG(info.st_mode))
        return "a plain file";
    if (S_ISCHR(info.st_mode))
        return "a device";
    if (S_ISFIFO(info.st_mode))
        return "a pipe";
    if (S_ISSOCK(info.st_mode))
        return "a socket";
    return "a file";
}

int CloseOpenPort(const std::shared_ptr<Port> &port)
{
    port->closing.store(true);
    const char wake = 1;
    (void)Sys().write.load()(port->wakeWrite.get(), &wake, 1);

    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(port->usersMutex);
        idle = port->usersLeft.wait_for(lock, std::chrono::duration<double>(kCloseWaitSeconds),
                                        [&] { return port->users == 0; });
    }
    if (!idle)
        return 0;  // a call still holds the port; the last one out closes it
    DrainOutput(*port);
    (void)Sys().ioctl.load()(port->fd.get(), TIOCNXCL, nullptr);
    port->fd.reset();
    return 0;
}

std::shared_ptr<Port> TakeOutOfTable(int number)
{
    std::lock_guard<std::mutex> lock(gTableMutex);
    const auto found = gPorts.find(number);
    if (found == gPorts.end())
        return nullptr;
    std::shared_ptr<Port> port = found->second;
    gPorts.erase(found);
    return port;
}

}  // namespace

// ---- system call table ----------------------------------------------------------------

SerialSystemCallTable &SerialSystemCalls()
{
    static SerialSystemCallTable table{{RealOpen}, {RealClose}, {RealRead}, {RealWrite},
                                       {RealPoll}, {RealIoctl}, {RealTcgetattr}, {RealTcsetattr},
                                       {RealTcflush}, {RealFlock}};
    return table;
}

void SerialResetSystemCalls()
{
    SerialSystemCallTable &table = SerialSystemCalls();
    table.open = RealOpen;
    table.close = RealClose;
    table.read = RealRead;
    table.write = RealWrite;
    table.poll = RealPoll;
    table.ioctl = RealIoctl;
    table.tcgetattr = RealTcgetattr;
    table.tcsetattr = RealTcsetattr;
    table.tcflush = RealTcflush;
    table.flock = RealFlock;
}

// Every failing call leaves its own words: the codes that the calls return
// without a text of their own get theirs here, so that no earlier text is
// taken for the reason of this failure.
static int Finish(int port, int result)
{
    switch (result) {
    case kComClosed: return Fail(port, result, "the port was closed");
    case kComNotOpen: return Fail(port, result, "COM" + std::to_string(port) + " is not open");
    case kComBadArgument: return Fail(port, result, "invalid argument (null buffer or negative count)");
    default: return result;
    }
}

// ---- the serial functions ------------------------------------------------------------------

int OpenComConfig(int port, const char *deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize)
{
    (void)inputQueueSize;  // the system's input buffer is larger; nothing to limit
    if (port < 1)
        return Fail(port, kComBadPort,
                    "COM" + std::to_string(port) + " is not a valid port number: " + kPlugInAdvice);
    ClearError(port);
    if (baudRate <= 0 || parity < 0 || parity > 2 || dataBits < 5 || dataBits > 8 ||
        (stopBits != 1 && stopBits != 2))
        return Fail(port, kComBadSetting, "unsupported line settings for COM" + std::to_string(port));
    if (RuntimeShuttingDown())
        return Fail(port, kComCannotOpen, "the program is shutting down");

    if (std::shared_ptr<Port> open = TakeOutOfTable(port))
        (void)CloseOpenPort(open);

    std::string device;
    if (deviceName != nullptr && deviceName[0] != '\0')
        device = deviceName;
    else if (ResolveSerialPort(port, &device) != 0)
        return Fail(port, kComBadPort, "COM" + std::to_string(port) + " does not exist: " + kPlugInAdvice);
    const std::string label = PortLabel(port, device);

    UniqueFd fd(Sys().open.load()(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            return Fail(port, kComPermissionDenied, PermissionDeniedText(label, device));
        if (error == EBUSY)
            return Fail(port, kComBusy, label + " is in use by another program (" + ErrnoText(error) +
                                            "): " + kFreeThePortAdvice);
        if (error == ENOENT || error == ENXIO || error == ENODEV)
            return Fail(port, kComCannotOpen, label + " is not there (" + ErrnoText(error) + "): " +
                                                  kPlugInAdvice);
        if (error == EISDIR)
            return Fail(port, kComCannotOpen, label + " is a directory, not a serial port: " +
                                                  kOtherPortAdvice);
        return Fail(port, kComCannotOpen, "cannot open " + label + ": " + ErrnoText(error));
    }
    if (Sys().flock.load()(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return Fail(port, kComBusy, label + " is in use by another program: " + kFreeThePortAdvice);

    struct termios settings {};
    if (Sys().tcgetattr.load()(fd.get(), &settings) != 0) {
        const int error = errno;
        if (error == ENOTTY)
            return Fail(port, kComCannotOpen, label + " is " + KindOfFile(fd.get()) +
                                                  ", not a serial port: " + kOtherPortAdvice);
        return Fail(port, kComCannotOpen, "cannot read the settings of " + label + ": " + ErrnoText(error));
    }
    (void)Sys().ioctl.load()(fd.get(), TIOCEXCL, nullptr);

    cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD | DataBitsFlag(dataBits);
    if (parity != 0)
        settings.c_cflag |= PARENB | (parity == 1 ? PARODD : 0);
    if (stopBits == 2)
        settings.c_cflag |= CSTOPB;
    // With O_NONBLOCK, VMIN 1 makes "no data" EAGAIN and a hang-up a read of 0.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (Sys().tcsetattr.load()(fd.get(), TCSANOW, &settings) != 0)
        return Fail(port, kComBadSetting, "cannot set the line of " + label + ": " + ErrnoText(errno));

    // A pseudo-terminal has no line: it keeps 8 data bits without parity
    // whatever is asked, and any rate is as good as another.
    const bool pseudoTerminal = IsPseudoTerminal(fd.get());
    struct termios readBack {};
    const tcflag_t lineBits = pseudoTerminal ? 0 : CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    const tcflag_t flowBits = IXON | IXOFF;
    if (Sys().tcgetattr.load()(fd.get(), &readBack) != 0 ||
        (readBack.c_cflag & lineBits) != (settings.c_cflag & lineBits) ||
        (readBack.c_iflag & flowBits) != 0)
        return Fail(port, kComBadSetting, label + " does not take these line settings");

    long actualRate = 0;
    const int rateError = SerialSetExactBaud(fd.get(), baudRate, Sys().ioctl.load(), &actualRate);
    if (rateError != 0 && !pseudoTerminal) {
        if (rateError == EINVAL && actualRate > 0)
            return Fail(port, kComBadSetting,
                        label + " cannot run at " + std::to_string(baudRate) + " baud (the driver set " +
                            std::to_string(actualRate) + ")");
        return Fail(port, kComBadSetting,
                    label + " refused " + std::to_string(baudRate) + " baud: " + ErrnoText(rateError));
    }
    SerialSetLowLatency(fd.get(), Sys().ioctl.load());
    (void)Sys().tcflush.load()(fd.get(), TCIOFLUSH);

    int wakePipe[2] = {-1, -1};
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return Fail(port, kComUnknownError, "cannot create a pipe: " + ErrnoText(errno));

    auto opened = std::make_shared<Port>();
    opened->number = port;
    opened->device = device;
    opened->fd = std::move(fd);
    opened->wakeRead.reset(wakePipe[0]);
    opened->wakeWrite.reset(wakePipe[1]);
    opened->isPseudoTerminal = pseudoTerminal;
    opened->outputQueueBytes = outputQueueSize >= 1 ? outputQueueSize : kDefaultOutputQueueBytes;
    opened->wire.setLine(baudRate, 1 + dataBits + (parity != 0 ? 1 : 0) + stopBits);

    ComTraceOpened(port, device, baudRate, parity, dataBits, stopBits,
                   opened->outputQueueBytes);
    std::lock_guard<std::mutex> lock(gTableMutex);
    gPorts[port] = std::move(opened);
    return 0;
}

static int SetComTimeCall(int port, double timeoutSeconds)
{
    if (!(timeoutSeconds >= 0.0) || !std::isfinite(timeoutSeconds))
        return kComBadArgument;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    use->timeoutSeconds.store(timeoutSeconds);
    return 0;
}

static int ComWrtCall(int port, const char *buffer, int count)
{
    if (count < 0 || (buffer == nullptr && count > 0))
        return kComBadArgument;
    if (RuntimeShuttingDown())
        return kComClosed;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    std::lock_guard<std::mutex> writeLock(p.writeMutex);

    const double secondsPerByte = p.wire.secondsPerByte();
    const double noProgressSeconds =
        std::max({p.timeoutSeconds.load(), kMinWriteTimeoutSeconds, 10.0 * secondsPerByte});
    double giveUpAt = SerialMonotonicSeconds() + noProgressSeconds;
    int done = 0;
    while (done < count) {
        if (Interrupted(p))
            return kComClosed;
        const double now = SerialMonotonicSeconds();
        if (now >= giveUpAt)
            return Fail(port, kComTimeout, "writing to " + p.device + " timed out");

        // Room in the output queue: the wire model, and the system's own count
        // where it has one (a pseudo-terminal's says nothing about its peer).
        const long systemQueued = p.isPseudoTerminal ? 0 : SystemOutputQueue(p);
        const long queued = std::max(p.wire.backlog(now), systemQueued);
        const long room = p.outputQueueBytes - queued;
        if (room <= 0) {
            const double modelWait = p.wire.secondsUntilBacklog(now, p.outputQueueBytes - 1);
            const double systemWait =
                static_cast<double>(systemQueued - (p.outputQueueBytes - 1)) * secondsPerByte;
            const double wait = std::max({modelWait, systemWait, kMinPaceSeconds});
            if (PauseOnPort(p, std::min(wait, giveUpAt - now)) != 0)
                return kComClosed;
            continue;
        }

        const size_t chunk = static_cast<size_t>(std::min<long>(room, count - done));
        const ssize_t written = Sys().write.load()(p.fd.get(), buffer + done, chunk);
        if (written > 0) {
            p.wire.sent(SerialMonotonicSeconds(), static_cast<long>(written));
            done += static_cast<int>(written);
            giveUpAt = SerialMonotonicSeconds() + noProgressSeconds;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            short revents = 0;
            const int ready = WaitReady(p, POLLOUT, giveUpAt, &revents);
            if (ready == 0)
                return Fail(port, kComTimeout, "writing to " + p.device + " timed out");
            if (ready < 0)
                return ready;
            if ((revents & (POLLHUP | POLLERR)) != 0 && (revents & POLLOUT) == 0)
                return Fail(port, kComIoError, p.device + " hung up");
            continue;
        }
        return Fail(port, kComIoError, "writing to " + p.device + " failed: " + ErrnoText(errno));
    }
    return count;
}

int ComWrtByte(int port, int byte)
{
    const char value = static_cast<char>(static_cast<unsigned char>(byte & 0xFF));
    const int result = ComWrt(port, &value, 1);
    return result < 0 ? result : 1;
}

static int ComRdByteCall(int port)
{
    if (RuntimeShuttingDown())
        return kComClosed;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    std::lock_guard<std::mutex> readLock(p.readMutex);
    const double deadline = SerialMonotonicSeconds() + p.timeoutSeconds.load();
    for (;;) {
        unsigned char byte = 0;
        if (TakePending(p, &byte))
            return byte;
        const int got = FillPending(p, deadline);
        if (got == 0)
            return Fail(port, kComTimeout, "no byte came from " + p.device + " within the time-out");
        if (got < 0)
            return got;
    }
}

static int ComRdTermCall(int port, char *buffer, int count, int terminationByte)
{
    if (count < 0 || (buffer == nullptr && count > 0))
        return kComBadArgument;
    if (RuntimeShuttingDown())
        return kComClosed;
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    std::lock_guard<std::mutex> readLock(p.readMutex);
    const bool hasTerminator = terminationByte >= 0 && terminationByte <= 0xFF;
    const double timeout = p.timeoutSeconds.load();
    double deadline = SerialMonotonicSeconds() + timeout;
    int stored = 0;
    while (stored < count) {
        unsigned char byte = 0;
        if (TakePending(p, &byte)) {
            if (hasTerminator && byte == terminationByte)
                return stored;
            buffer[stored++] = static_cast<char>(byte);
            continue;
        }
        const int got = FillPending(p, deadline);
        if (got == 0)
            return Fail(port, kComTimeout, "no byte came from " + p.device + " within the time-out");
        if (got < 0)
            return got;
        deadline = SerialMonotonicSeconds() + timeout;  // each byte starts the time-out again
    }
    return stored;
}

static int GetInQLenCall(int port)
{
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    int waiting = 0;
    if (Sys().ioctl.load()(p.fd.get(), FIONREAD, &waiting) != 0)
        return Fail(port, kComIoError, "cannot query " + p.device + ": " + ErrnoText(errno));
    std::lock_guard<std::mutex> lock(p.bufferMutex);
    const size_t held = p.pending.size() - p.pendingHead;
    return static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(waiting, 0)) + held, INT_MAX));
}

static int FlushInQCall(int port)
{
    PortUse use(port);
    if (!use)
        return kComNotOpen;
    Port &p = *use;
    std::lock_guard<std::mutex> lock(p.bufferMutex);
    p.pending.clear();
    p.pendingHead = 0;
    if (Sys().tcflush.load()(p.fd.get(), TCIFLUSH) != 0)
        return Fail(port, kComIoError, "cannot empty the input of " + p.device + ": " + ErrnoText(errno));
    return 0;
}

static int CloseComCall(int port)
{
    std::shared_ptr<Port> open = TakeOutOfTable(port);
    if (!open)
        return kComNotOpen;
    return CloseOpenPort(open);
}

// ---- the public calls: each one reports its own failure ------------------------------------

int SetComTime(int port, double timeoutSeconds)
{
    const int result = Finish(port, SetComTimeCall(port, timeoutSeconds));
    ComTraceTimeout(port, timeoutSeconds, result);
    return result;
}

int ComWrt(int port, const char *buffer, int count)
{
    const int result = Finish(port, ComWrtCall(port, buffer, count));
    ComTraceWritten(port, buffer, result);
    return result;
}

int ComRdByte(int port)
{
    const int result = Finish(port, ComRdByteCall(port));
    if (ComTraceWanted()) {
        const char byte = static_cast<char>(result);
        ComTraceRead(port, &byte, 1, -1, result < 0 ? result : 1);
    }
    return result;
}

int ComRdTerm(int port, char *buffer, int count, int terminationByte)
{
    const int result = Finish(port, ComRdTermCall(port, buffer, count, terminationByte));
    ComTraceRead(port, buffer, count, terminationByte, result);
    return result;
}

int GetInQLen(int port)
{
    return Finish(port, GetInQLenCall(port));
}

int FlushInQ(int port)
{
    return Finish(port, FlushInQCall(port));
}

int CloseCom(int port)
{
    const int result = Finish(port, CloseComCall(port));
    ComTraceClosed(port, result);
    return result;
}

std::string GetComErrorText(int port)
{
    std::lock_guard<std::mutex> lock(gErrorMutex);
    const auto found = gErrors.find(port);
    return found == gErrors.end() ? std::string() : found->second;
}
