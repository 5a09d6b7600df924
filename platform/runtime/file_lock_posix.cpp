// The lock of a lock file, on POSIX systems: flock, which the kernel lets go
// when the process ends.
#include "file_lock.h"

#include "platform_result.h"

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

int LockFile(const char *path, std::string *reason) noexcept
{
    try {
        // O_NONBLOCK: a FIFO in the file's place must not hang the program.
        const int descriptor = ::open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
        if (descriptor < 0)
            return refused(errno, "cannot be opened: ", reason);
        while (::flock(descriptor, LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(descriptor);
            return refused(error, "cannot be locked: ", reason);
        }
        return descriptor;
    } catch (...) {
        return kPlatformOutOfMemory;
    }
}

void UnlockFile(int descriptor) noexcept
{
    if (descriptor >= 0)
        ::close(descriptor);  // the lock goes with the last descriptor
}
