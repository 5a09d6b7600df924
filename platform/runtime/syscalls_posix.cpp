// The real POSIX calls of the serial layer's entries in the system-call table.
#include "syscalls_real.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Forwards the serial and fork entries of the table straight to the system, giving plain functions
// whose addresses fit the entries' shapes. Results and errno pass through untouched, and an
// interrupted call is not retried, so EINTR is left to the caller.
int RealOpen(const char *path, int flags)
{
    return ::open(path, flags);
}
int RealClose(int fd)
{
    return ::close(fd);
}
ssize_t RealRead(int fd, void *buffer, size_t count)
{
    return ::read(fd, buffer, count);
}
ssize_t RealWrite(int fd, const void *buffer, size_t count)
{
    return ::write(fd, buffer, count);
}
// A null timeout waits without a limit and a zero one returns at once; the null mask leaves the
// thread's signal mask alone.
int RealPoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout)
{
    return ::ppoll(fds, count, timeout, nullptr);
}
int RealIoctl(int fd, unsigned long request, void *argument)
{
    return ::ioctl(fd, request, argument);
}
int RealTcgetattr(int fd, struct termios *settings)
{
    return ::tcgetattr(fd, settings);
}
int RealTcsetattr(int fd, int when, const struct termios *settings)
{
    return ::tcsetattr(fd, when, settings);
}
int RealTcflush(int fd, int queue)
{
    return ::tcflush(fd, queue);
}
int RealTcdrain(int fd)
{
    return ::tcdrain(fd);
}
int RealFlock(int fd, int operation)
{
    return ::flock(fd, operation);
}
// pipe2 sets the flags as the pipe is made, so with O_CLOEXEC no fork and exec on another thread
// can slip in between and inherit it.
int RealPipe(int fds[2], int flags)
{
    return ::pipe2(fds, flags);
}
int RealFstat(int fd, struct stat *info)
{
    return ::fstat(fd, info);
}
int RealStat(const char *path, struct stat *info)
{
    return ::stat(path, info);
}
pid_t RealFork(void)
{
    return ::fork();
}
