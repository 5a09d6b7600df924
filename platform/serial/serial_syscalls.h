// The system calls of the POSIX serial layer, swappable so that tests can
// force failures (EIO, EACCES, a refused ioctl) without hardware.
//
// Each entry starts as the real call; set one to a function of the same
// shape, and SerialResetSystemCalls() puts every entry back. Entries are
// atomic, so a test may swap one while another thread is inside the layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <poll.h>
#include <sys/types.h>
#include <time.h>

struct termios;

using SerialOpenFn = int (*)(const char *path, int flags);
using SerialCloseFn = int (*)(int fd);
using SerialReadFn = ssize_t (*)(int fd, void *buffer, size_t count);
using SerialWriteFn = ssize_t (*)(int fd, const void *buffer, size_t count);
using SerialPollFn = int (*)(struct pollfd *fds, nfds_t count, const struct timespec *timeout);
using SerialIoctlFn = int (*)(int fd, unsigned long request, void *argument);
using SerialTcgetattrFn = int (*)(int fd, struct termios *settings);
using SerialTcsetattrFn = int (*)(int fd, int when, const struct termios *settings);
using SerialTcflushFn = int (*)(int fd, int queue);
using SerialFlockFn = int (*)(int fd, int operation);

struct SerialSystemCallTable {
    std::atomic<SerialOpenFn> open;
    std::atomic<SerialCloseFn> close;
    std::atomic<SerialReadFn> read;
    std::atomic<SerialWriteFn> write;
    std::atomic<SerialPollFn> poll;  // ppoll without a signal mask
    std::atomic<SerialIoctlFn> ioctl;
    std::atomic<SerialTcgetattrFn> tcgetattr;
    std::atomic<SerialTcsetattrFn> tcsetattr;
    std::atomic<SerialTcflushFn> tcflush;
    std::atomic<SerialFlockFn> flock;
};

SerialSystemCallTable &SerialSystemCalls();
void SerialResetSystemCalls();
