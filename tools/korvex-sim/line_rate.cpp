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

bool setLineRate(int fd, long rate)
{
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = static_cast<speed_t>(rate);
    settings.c_ospeed = static_cast<speed_t>(rate);
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace sim
