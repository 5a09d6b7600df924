// Exact line rates through termios2 and BOTHER, and low-latency mode.
// Kept apart from <termios.h>: the kernel's headers define their own
// struct termios.
#include "serial_linux.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>

#include <cerrno>

// Sets and reads line rates as plain numbers and turns on low-latency mode, through an ioctl
// function that the caller passes in. Setters return 0 or an errno value, with EIO standing in
// when errno is 0 so that a failure never looks like success.
int SerialSetExactBaud(int fd, long rate, SerialIoctlFn ioctlFn, long *actualRate)
{
    if (rate <= 0 || rate > 0x7FFFFFFFL)
        return EINVAL;
    struct termios2 settings {};
    if (ioctlFn(fd, TCGETS2, &settings) != 0)
        return errno != 0 ? errno : EIO;
    // Both rate fields are cleared first, since BOTHER or-ed onto old rate bits would select
    // something else.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = static_cast<speed_t>(rate);
    settings.c_ospeed = static_cast<speed_t>(rate);
    if (ioctlFn(fd, TCSETS2, &settings) != 0)
        return errno != 0 ? errno : EIO;

    struct termios2 readBack {};
    if (ioctlFn(fd, TCGETS2, &readBack) != 0)
        return errno != 0 ? errno : EIO;
    // Stored before the comparison, so a caller refused with EINVAL still learns the rate in
    // force.
    if (actualRate != nullptr)
        *actualRate = static_cast<long>(readBack.c_ospeed);
    // An input speed of 0 means "as the output".
    if (static_cast<long>(readBack.c_ospeed) != rate ||
        (readBack.c_ispeed != 0 && static_cast<long>(readBack.c_ispeed) != rate))
        return EINVAL;
    return 0;
}

int SerialSetLowLatency(int fd, SerialIoctlFn ioctlFn)
{
    struct serial_struct info {};
    if (ioctlFn(fd, TIOCGSERIAL, &info) != 0)
        return errno != 0 ? errno : EIO;
    if ((info.flags & ASYNC_LOW_LATENCY) != 0)
        return 0;
    // Changes one flag in the settings just read and writes the rest back unaltered.
    info.flags |= ASYNC_LOW_LATENCY;
    if (ioctlFn(fd, TIOCSSERIAL, &info) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

long SerialReadBaud(int fd, SerialIoctlFn ioctlFn)
{
    struct termios2 settings {};
    if (ioctlFn(fd, TCGETS2, &settings) != 0)
        return -1;
    return static_cast<long>(settings.c_ospeed);
}
