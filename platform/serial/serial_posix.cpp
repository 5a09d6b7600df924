// The system's part of the serial layer on POSIX ttys: raw 8N1 through
// termios, exact rates through termios2 (serial_baud_linux.cpp), reads and
// writes on non-blocking descriptors with poll against a monotonic deadline,
// and a self-pipe per port that wakes every wait when the port closes.
#include "serial_port.h"

#include "serial_linux.h"
#include "serial_pacing.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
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

// Blocked calls look at the closing and shut-down flags at least this often.
constexpr double kShutdownPollSeconds = 0.05;
// Unix98 pseudo-terminal slaves use these major numbers.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

// What the operator can do about a port that would not open.
const char kPlugInAdvice[] = "check that the adapter is plugged in, or choose another port";
const char kOtherPortAdvice[] = "choose the port of the device";
const char kFreeThePortAdvice[] = "close the program that holds it, or choose another port";

SystemCallTable &Sys()
{
    return SystemCalls();
}

struct timespec ToTimespec(double seconds)
{
    if (seconds < 0.0)
        seconds = 0.0;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(seconds);
    // Round up, so that a wait is never shorter than asked.
    long nanoseconds =
        static_cast<long>(std::ceil((seconds - static_cast<double>(ts.tv_sec)) * 1e9));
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
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            (void)Sys().close(fd_);
        fd_ = fd;
    }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

bool IsPseudoTerminal(int fd)
{
    struct stat info {};
    if (Sys().fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    const unsigned deviceMajor = major(info.st_rdev);
    return deviceMajor >= kPtySlaveMajorFirst && deviceMajor <= kPtySlaveMajorLast;
}

tcflag_t DataBitsFlag(int dataBits)
{
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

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
    if (Sys().stat(device.c_str(), &info) != 0)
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
    if (Sys().fstat(fd, &info) != 0)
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

int OpenFailure(int error, const std::string &label, const std::string &device)
{
    if (error == EACCES || error == EPERM)
        return PlatformFail(kPlatformOsFailure, PermissionDeniedText(label, device),
                            PlatformCause::kAccessDenied, error);
    if (error == EBUSY)
        return PlatformFail(kPlatformOsFailure,
                            label + " is in use by another program (" + PlatformOsText(error) +
                                "): " + kFreeThePortAdvice,
                            PlatformCause::kBusy, error);
    std::string text = "cannot open " + label + ": " + PlatformOsText(error);
    if (error == ENOENT || error == ENXIO || error == ENODEV)
        text = label + " is not there (" + PlatformOsText(error) + "): " + kPlugInAdvice;
    else if (error == EISDIR)
        text = label + " is a directory, not a serial port: " + kOtherPortAdvice;
    return PlatformFail(kPlatformOsFailure, std::move(text), PlatformCause::kOther, error);
}

// The errors with which a terminal whose device went away (USB adapter
// unplugged, pseudo-terminal's other side closed) fails its reads and writes.
bool DeviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

// A read or write that failed with `error`: the device gone, or another failure.
int TransferFailure(int error, std::string text)
{
    return PlatformFail(kPlatformOsFailure, std::move(text),
                        DeviceGone(error) ? PlatformCause::kGone : PlatformCause::kOther, error);
}

int HungUp(const SerialPort &port)
{
    return PlatformFail(kPlatformOsFailure, port.device + " hung up", PlatformCause::kGone);
}

}  // namespace

struct SerialSystemPort {
    UniqueFd fd;
    UniqueFd wakeRead;  // readable once the port is closing
    UniqueFd wakeWrite;
    bool isPseudoTerminal = false;
    bool lowLatency = false;  // the driver took the low-latency request
    SerialRs485Saved rs485;   // the kernel's RS-485 mode before it was switched on
};

void SerialSystemPortClose::operator()(SerialSystemPort *system) const
{
    if (system->fd.get() >= 0) {
        (void)SerialSetRs485(system->fd.get(), Sys().ioctl.get(), false, &system->rs485);
        (void)Sys().ioctl(system->fd.get(), TIOCNXCL, nullptr);
    }
    delete system;
}

int SerialSystemOpen(const std::string &label, const std::string &device, const SerialLine &line,
                     SerialSystemPortPointer *opened)
{
    // The system's input buffer is larger than any asked for; nothing to limit.
    UniqueFd fd(Sys().open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return OpenFailure(errno, label, device);
    if (Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return PlatformFail(kPlatformOsFailure,
                            label + " is in use by another program: " + kFreeThePortAdvice,
                            PlatformCause::kBusy, EWOULDBLOCK);

    struct termios settings {};
    if (Sys().tcgetattr(fd.get(), &settings) != 0) {
        const int error = errno;
        return PlatformFail(
            kPlatformOsFailure,
            error == ENOTTY
                ? label + " is " + KindOfFile(fd.get()) + ", not a serial port: " + kOtherPortAdvice
                : "cannot read the settings of " + label + ": " + PlatformOsText(error),
            PlatformCause::kOther, error);
    }
    (void)Sys().ioctl(fd.get(), TIOCEXCL, nullptr);

    cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD | DataBitsFlag(line.dataBits);
    if (line.parity != 0)
        settings.c_cflag |= PARENB | (line.parity == 1 ? PARODD : 0);
    if (line.stopBits == 2)
        settings.c_cflag |= CSTOPB;
    // With O_NONBLOCK, VMIN 1 makes "no data" EAGAIN and a hang-up a read of 0.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (Sys().tcsetattr(fd.get(), TCSANOW, &settings) != 0) {
        const int error = errno;
        return PlatformFail(kPlatformNotSupported,
                            "cannot set the line of " + label + ": " + PlatformOsText(error),
                            PlatformCause::kOther, error);
    }

    // A pseudo-terminal has no line: it keeps 8 data bits without parity
    // whatever is asked, and any rate is as good as another.
    const bool pseudoTerminal = IsPseudoTerminal(fd.get());
    struct termios readBack {};
    const tcflag_t lineBits = pseudoTerminal ? 0 : CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    const tcflag_t flowBits = IXON | IXOFF;
    if (Sys().tcgetattr(fd.get(), &readBack) != 0 ||
        (readBack.c_cflag & lineBits) != (settings.c_cflag & lineBits) ||
        (readBack.c_iflag & flowBits) != 0) {
        return PlatformFail(kPlatformNotSupported, label + " does not take these line settings");
    }

    long actualRate = 0;
    const int rateError =
        SerialSetExactBaud(fd.get(), line.baudRate, Sys().ioctl.get(), &actualRate);
    if (rateError != 0 && !pseudoTerminal) {
        return PlatformFail(kPlatformNotSupported,
                            rateError == EINVAL && actualRate > 0
                                ? label + " cannot run at " + std::to_string(line.baudRate) +
                                      " baud (the driver set " + std::to_string(actualRate) + ")"
                                : label + " refused " + std::to_string(line.baudRate) +
                                      " baud: " + PlatformOsText(rateError),
                            PlatformCause::kOther, rateError);
    }
    const bool lowLatency = SerialSetLowLatency(fd.get(), Sys().ioctl.get()) == 0;
    (void)Sys().tcflush(fd.get(), TCIOFLUSH);

    int wakePipe[2] = {-1, -1};
    if (Sys().pipe(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Out of descriptors (or memory): the port itself is not to blame.
        const int error = errno;
        return PlatformFail(kPlatformOutOfMemory, "cannot create a pipe: " + PlatformOsText(error),
                            PlatformCause::kOther, error);
    }

    SerialSystemPortPointer system(new SerialSystemPort);
    system->fd.reset(fd.release());
    system->wakeRead.reset(wakePipe[0]);
    system->wakeWrite.reset(wakePipe[1]);
    system->isPseudoTerminal = pseudoTerminal;
    system->lowLatency = lowLatency;
    *opened = std::move(system);
    return 0;
}

// Waits until the descriptor is ready for `events`, the port is closing, or
// the deadline passes. 1 ready (revents in *revents), 0 deadline, < 0 failure.
static int WaitReady(SerialPort &port, short events, double deadline, short *revents)
{
    SerialSystemPort &system = *port.system;
    for (;;) {
        if (port.interrupted())
            return kPlatformClosed;
        // At or past the deadline one look with no wait is still taken, so
        // that a time-out of 0 sees what has already arrived.
        const double now = SerialMonotonicSeconds();
        const bool lastLook = now >= deadline;
        const struct timespec slice =
            ToTimespec(lastLook ? 0.0 : std::min(deadline - now, kShutdownPollSeconds));
        struct pollfd fds[2] = {{system.fd.get(), events, 0}, {system.wakeRead.get(), POLLIN, 0}};
        const int ready = Sys().poll(fds, 2, &slice);
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            return PlatformFail(kPlatformOsFailure,
                                "waiting on " + port.device + " failed: " + PlatformOsText(error),
                                PlatformCause::kOther, error);
        }
        if (fds[1].revents != 0)
            continue;  // closing: seen at the top
        if ((fds[0].revents & POLLNVAL) != 0) {
            return PlatformFail(kPlatformOsFailure, port.device + " is no longer open");
        }
        if (fds[0].revents != 0) {
            *revents = fds[0].revents;
            return 1;
        }
        if (lastLook)
            return 0;
    }
}

int SerialSystemRead(SerialPort &port, unsigned char *buffer, std::size_t size, double deadline)
{
    for (;;) {
        short revents = 0;
        const int ready = WaitReady(port, POLLIN, deadline, &revents);
        if (ready <= 0)
            return ready;
        const ssize_t got = Sys().read(port.system->fd.get(), buffer, size);
        if (got > 0)
            return static_cast<int>(got);
        if (got == 0)
            return HungUp(port);
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if ((revents & (POLLHUP | POLLERR)) != 0)
                return HungUp(port);
            continue;
        }
        return TransferFailure(error,
                               "reading " + port.device + " failed: " + PlatformOsText(error));
    }
}

int SerialSystemWrite(SerialPort &port, const char *data, std::size_t count, double deadline)
{
    for (bool first = true;; first = false) {
        if (port.interrupted())
            return kPlatformClosed;
        // A descriptor that polls ready but takes nothing gives up at the deadline too.
        if (!first && SerialMonotonicSeconds() >= deadline)
            return 0;
        const ssize_t written = Sys().write(port.system->fd.get(), data, count);
        if (written > 0)
            return static_cast<int>(written);
        const int error = written < 0 ? errno : 0;
        if (error == EINTR)
            continue;
        if (written == 0 || error == EAGAIN || error == EWOULDBLOCK) {
            short revents = 0;
            const int ready = WaitReady(port, POLLOUT, deadline, &revents);
            if (ready <= 0)
                return ready;
            if ((revents & (POLLHUP | POLLERR)) != 0 && (revents & POLLOUT) == 0)
                return HungUp(port);
            continue;
        }
        return TransferFailure(error,
                               "writing to " + port.device + " failed: " + PlatformOsText(error));
    }
}

long SerialSystemOutputQueued(SerialPort &port)
{
    // Written bytes are already with the other side of a pseudo-terminal.
    if (port.system->isPseudoTerminal)
        return 0;
    int queued = 0;
    if (Sys().ioctl(port.system->fd.get(), TIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return queued;
}

int SerialSystemInputQueued(SerialPort &port)
{
    int waiting = 0;
    if (Sys().ioctl(port.system->fd.get(), FIONREAD, &waiting) != 0) {
        const int error = errno;
        return TransferFailure(error, "cannot query " + port.device + ": " + PlatformOsText(error));
    }
    return std::max(waiting, 0);
}

int SerialSystemFlushInput(SerialPort &port)
{
    if (Sys().tcflush(port.system->fd.get(), TCIFLUSH) != 0) {
        const int error = errno;
        return TransferFailure(error, "cannot empty the input of " + port.device + ": " +
                                          PlatformOsText(error));
    }
    return 0;
}

int SerialSystemSetModemLines(SerialPort &port, int dtr, int rts)
{
    int setBits = 0;
    int clearBits = 0;
    (dtr == 1 ? setBits : clearBits) |= dtr >= 0 ? TIOCM_DTR : 0;
    (rts == 1 ? setBits : clearBits) |= rts >= 0 ? TIOCM_RTS : 0;
    // Released first: a step that swaps the lines never has both asserted.
    const int fd = port.system->fd.get();
    if ((clearBits != 0 && Sys().ioctl(fd, TIOCMBIC, &clearBits) != 0) ||
        (setBits != 0 && Sys().ioctl(fd, TIOCMBIS, &setBits) != 0)) {
        const int error = errno;
        return PlatformFail(
            kPlatformNotSupported,
            port.device + " does not set its modem lines (DTR, RTS): " + PlatformOsText(error),
            PlatformCause::kOther, error);
    }
    return 0;
}

int SerialSystemSetRs485(SerialPort &port, bool on)
{
    SerialSystemPort &system = *port.system;
    const int error = SerialSetRs485(system.fd.get(), Sys().ioctl.get(), on, &system.rs485);
    if (error == 0)
        return 0;
    // A mode that did not hold is not left half set.
    if (on)
        (void)SerialSetRs485(system.fd.get(), Sys().ioctl.get(), false, &system.rs485);
    return PlatformFail(kPlatformNotSupported,
                        error == EINVAL ? std::string("the driver does not keep it")
                                        : PlatformOsText(error),
                        PlatformCause::kOther, error);
}

int SerialSystemDrain(SerialPort &port)
{
    while (Sys().tcdrain(port.system->fd.get()) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        return TransferFailure(error, "waiting for " + port.device +
                                          " to send failed: " + PlatformOsText(error));
    }
    return 0;
}

int SerialSystemLowLatency(SerialPort &port)
{
    return port.system->lowLatency ? 1 : 0;
}

void SerialSystemDropOutput(SerialPort &port)
{
    (void)Sys().tcflush(port.system->fd.get(), TCOFLUSH);
}

int SerialSystemPause(SerialPort &port, double seconds)
{
    const double deadline = SerialMonotonicSeconds() + seconds;
    for (;;) {
        if (port.interrupted())
            return kPlatformClosed;
        const double now = SerialMonotonicSeconds();
        if (now >= deadline)
            return 0;
        const struct timespec slice = ToTimespec(std::min(deadline - now, kShutdownPollSeconds));
        struct pollfd wake = {port.system->wakeRead.get(), POLLIN, 0};
        (void)Sys().poll(&wake, 1, &slice);
    }
}

void SerialSystemWake(SerialPort &port)
{
    const char wake = 1;
    (void)Sys().write(port.system->wakeWrite.get(), &wake, 1);
}
