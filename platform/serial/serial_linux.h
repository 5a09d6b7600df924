// Linux-only tty settings that need the kernel's own termios2 structure.
// They live in serial_baud_linux.cpp, apart from <termios.h>, whose struct
// termios clashes with the kernel's.
#pragma once

// The ioctl entry of the system-call table (syscalls.h).
using SerialIoctlFn = int (*)(int fd, unsigned long request, void *argument);

// Sets the line to exactly `rate` bits per second (BOTHER, input and output)
// and reads it back. 0 when the read-back rate equals `rate`; otherwise an
// errno value (EINVAL when the driver chose another rate, which goes to
// *actualRate when given; the errno of the failing ioctl otherwise).
int SerialSetExactBaud(int fd, long rate, SerialIoctlFn ioctlFn, long *actualRate);

// Asks the driver for low-latency delivery of received bytes (no 16 ms
// batching on USB adapters): 0 when it is on, else the errno of the refusal.
// A refusal is harmless; the adapter's own latency timer then holds.
int SerialSetLowLatency(int fd, SerialIoctlFn ioctlFn);

// The kernel's RS-485 settings of a port as they were before they were changed.
struct SerialRs485Saved {
    bool saved = false;
    unsigned char bytes[32] = {};  // struct serial_rs485
};

// The kernel's RS-485 mode with RTS asserted while sending and released
// after it (on), or the settings in *saved put back (off). 0, or an errno
// (ENOTTY: the driver has no RS-485 mode; EINVAL: it did not keep the mode).
int SerialSetRs485(int fd, SerialIoctlFn ioctlFn, bool on, SerialRs485Saved *saved);

// The output rate the line is set to now (termios2), or -1 when it cannot be
// read. Used to check a port's rate from the other side of a pseudo-terminal.
long SerialReadBaud(int fd, SerialIoctlFn ioctlFn);
