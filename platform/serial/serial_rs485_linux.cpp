// The kernel's RS-485 mode (TIOCSRS485): the driver asserts RTS while it
// sends and releases it once the last byte has left the wire.
#include "serial_linux.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

static_assert(sizeof(struct serial_rs485) <= sizeof(SerialRs485Saved::bytes),
              "room for the kernel's RS-485 settings");

int SerialSetRs485(int fd, SerialIoctlFn ioctlFn, bool on, SerialRs485Saved *saved)
{
    if (!on) {
        if (!saved->saved)
            return 0;
        struct serial_rs485 before {};
        std::memcpy(&before, saved->bytes, sizeof before);
        saved->saved = false;
        return ioctlFn(fd, TIOCSRS485, &before) == 0 ? 0 : (errno != 0 ? errno : EIO);
    }
    struct serial_rs485 settings {};
    if (ioctlFn(fd, TIOCGRS485, &settings) != 0)
        return errno != 0 ? errno : EIO;
    if (!saved->saved) {
        std::memcpy(saved->bytes, &settings, sizeof settings);
        saved->saved = true;
    }
    settings.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    settings.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
    settings.delay_rts_before_send = 0;
    settings.delay_rts_after_send = 0;
    if (ioctlFn(fd, TIOCSRS485, &settings) != 0)
        return errno != 0 ? errno : EIO;
    // A driver may take the call and keep less of it than asked.
    struct serial_rs485 readBack {};
    if (ioctlFn(fd, TIOCGRS485, &readBack) != 0)
        return errno != 0 ? errno : EIO;
    const __u32 wanted = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if ((readBack.flags & wanted) != wanted || (readBack.flags & SER_RS485_RTS_AFTER_SEND) != 0)
        return EINVAL;
    return 0;
}
