// The lock of a lock file, on POSIX systems: flock, which the kernel lets go
// when the process ends.
#include "file_lock.h"

#include "platform_result.h"
#include "syscalls.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

int refused(int error, const char *what, std::string *reason)
{
    const std::string words = what + PlatformOsText(error);
    if (reason)
        *reason = words;
    return PlatformFailOs(error, words);
}

}  // namespace

int OpenLockFile(const char *path, std::string *reason) noexcept
{
    try {
        // O_NONBLOCK: a FIFO in the file's place must not hang the program.
        const int descriptor = ::open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
        if (descriptor < 0)
            return refused(errno, "cannot be opened: ", reason);
        return descriptor;
    } catch (...) {
        return kPlatformOutOfMemory;
    }
}

int TryLockFile(int descriptor, std::string *reason) noexcept
{
    try {
        for (;;) {
            if (SystemCalls().flock(descriptor, LOCK_EX | LOCK_NB) == 0)
                return 1;
            if (errno == EINTR)
                continue;
            if (errno == EWOULDBLOCK)
                return 0;
            return refused(errno, "cannot be locked: ", reason);
        }
    } catch (...) {
        return kPlatformOutOfMemory;
    }
}

void UnlockFile(int descriptor) noexcept
{
    if (descriptor >= 0)
        ::close(descriptor);  // the lock goes with the last descriptor
}
