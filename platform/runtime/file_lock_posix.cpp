// The lock of a lock file, on POSIX systems: flock, which the kernel lets go
// when the process ends.
#include "file_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int LockFile(const char *path, std::string *reason) noexcept
{
    try {
        // O_NONBLOCK: a FIFO in the file's place must not hang the program.
        const int descriptor = ::open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            if (reason)
                *reason = std::string("cannot be opened: ") + std::strerror(errno);
            return -1;
        }
        while (::flock(descriptor, LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            if (reason)
                *reason = std::string("cannot be locked: ") + std::strerror(errno);
            ::close(descriptor);
            return -1;
        }
        return descriptor;
    } catch (...) {
        return -1;
    }
}

void UnlockFile(int descriptor) noexcept
{
    if (descriptor >= 0)
        ::close(descriptor);  // the lock goes with the last descriptor
}
