// Kept apart from <termios.h>: the kernel's struct termios2 comes from its
// own headers, which clash with the C library's.
#include "line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace sim {

long lineRate(int fd)
{
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return -1;
    return static_cast<long>(settings.c_ospeed);
}

namespace {

// A standard rate goes in as its own code, so that a host that knows only
// those codes (Wine's serial driver reads the line's settings on opening)
// can use the line; any other rate as BOTHER with the number.
tcflag_t rateCode(long rate)
{
    static const struct {
        long rate;
        tcflag_t code;
    } kCodes[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
                  {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
                  {230400, B230400}, {460800, B460800}, {500000, B500000}, {921600, B921600}};
    for (const auto &entry : kCodes)
        if (entry.rate == rate)
            return entry.code;
    return BOTHER;
}

}  // namespace

bool setLineRate(int fd, long rate)
{
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    const tcflag_t code = rateCode(rate);
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= code | (code << IBSHIFT);
    settings.c_ispeed = static_cast<speed_t>(rate);
    settings.c_ospeed = static_cast<speed_t>(rate);
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace sim
