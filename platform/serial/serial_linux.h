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
// batching on USB adapters). Failure is harmless and ignored.
void SerialSetLowLatency(int fd, SerialIoctlFn ioctlFn);

// The output rate the line is set to now (termios2), or -1 when it cannot be
// read. Used to check a port's rate from the other side of a pseudo-terminal.
long SerialReadBaud(int fd, SerialIoctlFn ioctlFn);
