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

std::string ErrnoText(int error)
{
    char text[256] = {};
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char *message = strerror_r(error, text, sizeof text);
    return message != nullptr ? std::string(message)
                              : std::string("error ") + std::to_string(error);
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

std::string OpenFailureText(int error, const std::string &label, const std::string &device,
                            int *code)
{
    *code = kComCannotOpen;
    if (error == EACCES || error == EPERM) {
        *code = kComPermissionDenied;
        return PermissionDeniedText(label, device);
    }
    if (error == EBUSY) {
        *code = kComBusy;
        return label + " is in use by another program (" + ErrnoText(error) +
               "): " + kFreeThePortAdvice;
    }
    if (error == ENOENT || error == ENXIO || error == ENODEV)
        return label + " is not there (" + ErrnoText(error) + "): " + kPlugInAdvice;
    if (error == EISDIR)
        return label + " is a directory, not a serial port: " + kOtherPortAdvice;
    return "cannot open " + label + ": " + ErrnoText(error);
}

// The errors with which a terminal whose device went away (USB adapter
// unplugged, pseudo-terminal's other side closed) fails its reads and writes.
bool DeviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

// A read or write that failed with `error`: the device gone, or another failure.
int TransferFailure(int error)
{
    return DeviceGone(error) ? kComGone : kComIoError;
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
                     SerialSystemPortPointer *opened, std::string *why)
{
    // The system's input buffer is larger than any asked for; nothing to limit.
    UniqueFd fd(Sys().open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        int code = kComCannotOpen;
        *why = OpenFailureText(errno, label, device, &code);
        return code;
    }
    if (Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        *why = label + " is in use by another program: " + kFreeThePortAdvice;
        return kComBusy;
    }

    struct termios settings {};
    if (Sys().tcgetattr(fd.get(), &settings) != 0) {
        const int error = errno;
        if (error == ENOTTY)
            *why =
                label + " is " + KindOfFile(fd.get()) + ", not a serial port: " + kOtherPortAdvice;
        else
            *why = "cannot read the settings of " + label + ": " + ErrnoText(error);
        return kComCannotOpen;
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
        *why = "cannot set the line of " + label + ": " + ErrnoText(errno);
        return kComBadSetting;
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
        *why = label + " does not take these line settings";
        return kComBadSetting;
    }

    long actualRate = 0;
    const int rateError =
        SerialSetExactBaud(fd.get(), line.baudRate, Sys().ioctl.get(), &actualRate);
    if (rateError != 0 && !pseudoTerminal) {
        if (rateError == EINVAL && actualRate > 0)
            *why = label + " cannot run at " + std::to_string(line.baudRate) +
                   " baud (the driver set " + std::to_string(actualRate) + ")";
        else
            *why = label + " refused " + std::to_string(line.baudRate) +
                   " baud: " + ErrnoText(rateError);
        return kComBadSetting;
    }
    const bool lowLatency = SerialSetLowLatency(fd.get(), Sys().ioctl.get()) == 0;
    (void)Sys().tcflush(fd.get(), TCIOFLUSH);

    int wakePipe[2] = {-1, -1};
    if (Sys().pipe(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = "cannot create a pipe: " + ErrnoText(errno);
        return kComUnknownError;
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
static int WaitReady(SerialPort &port, short events, double deadline, short *revents,
                     std::string *why)
{
    SerialSystemPort &system = *port.system;
    for (;;) {
        if (port.interrupted())
            return kComClosed;
        // At or past the deadline one look with no wait is still taken, so
        // that a time-out of 0 sees what has already arrived.
        const double now = SerialMonotonicSeconds();
        const bool lastLook = now >= deadline;
        const struct timespec slice =
            ToTimespec(lastLook ? 0.0 : std::min(deadline - now, kShutdownPollSeconds));
        struct pollfd fds[2] = {{system.fd.get(), events, 0}, {system.wakeRead.get(), POLLIN, 0}};
        const int ready = Sys().poll(fds, 2, &slice);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            *why = "waiting on " + port.device + " failed: " + ErrnoText(errno);
            return kComIoError;
        }
        if (fds[1].revents != 0)
            continue;  // closing: seen at the top
        if ((fds[0].revents & POLLNVAL) != 0) {
            *why = port.device + " is no longer open";
            return kComIoError;
        }
        if (fds[0].revents != 0) {
            *revents = fds[0].revents;
            return 1;
        }
        if (lastLook)
            return 0;
    }
}

int SerialSystemRead(SerialPort &port, unsigned char *buffer, std::size_t size, double deadline,
                     std::string *why)
{
    for (;;) {
        short revents = 0;
        const int ready = WaitReady(port, POLLIN, deadline, &revents, why);
        if (ready <= 0)
            return ready;
        const ssize_t got = Sys().read(port.system->fd.get(), buffer, size);
        if (got > 0)
            return static_cast<int>(got);
        if (got == 0) {
            *why = port.device + " hung up";
            return kComGone;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if ((revents & (POLLHUP | POLLERR)) != 0) {
                *why = port.device + " hung up";
                return kComGone;
            }
            continue;
        }
        *why = "reading " + port.device + " failed: " + ErrnoText(error);
        return TransferFailure(error);
    }
}

int SerialSystemWrite(SerialPort &port, const char *data, std::size_t count, double deadline,
                      std::string *why)
{
    for (bool first = true;; first = false) {
        if (port.interrupted())
            return kComClosed;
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
            const int ready = WaitReady(port, POLLOUT, deadline, &revents, why);
            if (ready <= 0)
                return ready;
            if ((revents & (POLLHUP | POLLERR)) != 0 && (revents & POLLOUT) == 0) {
                *why = port.device + " hung up";
                return kComGone;
            }
            continue;
        }
        *why = "writing to " + port.device + " failed: " + ErrnoText(error);
        return TransferFailure(error);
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

int SerialSystemInputQueued(SerialPort &port, std::string *why)
{
    int waiting = 0;
    if (Sys().ioctl(port.system->fd.get(), FIONREAD, &waiting) != 0) {
        const int error = errno;
        *why = "cannot query " + port.device + ": " + ErrnoText(error);
        return TransferFailure(error);
    }
    return std::max(waiting, 0);
}

int SerialSystemFlushInput(SerialPort &port, std::string *why)
{
    if (Sys().tcflush(port.system->fd.get(), TCIFLUSH) != 0) {
        const int error = errno;
        *why = "cannot empty the input of " + port.device + ": " + ErrnoText(error);
        return TransferFailure(error);
    }
    return 0;
}

int SerialSystemSetModemLines(SerialPort &port, int dtr, int rts, std::string *why)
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
        *why = port.device + " does not set its modem lines (DTR, RTS): " + ErrnoText(error);
        return kComBadSetting;
    }
    return 0;
}

int SerialSystemSetRs485(SerialPort &port, bool on, std::string *why)
{
    SerialSystemPort &system = *port.system;
    const int error = SerialSetRs485(system.fd.get(), Sys().ioctl.get(), on, &system.rs485);
    if (error == 0)
        return 0;
    // A mode that did not hold is not left half set.
    if (on)
        (void)SerialSetRs485(system.fd.get(), Sys().ioctl.get(), false, &system.rs485);
    *why = error == EINVAL ? std::string("the driver does not keep it") : ErrnoText(error);
    return kComBadSetting;
}

int SerialSystemDrain(SerialPort &port, std::string *why)
{
    while (Sys().tcdrain(port.system->fd.get()) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        *why = "waiting for " + port.device + " to send failed: " + ErrnoText(error);
        return TransferFailure(error);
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
            return kComClosed;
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
