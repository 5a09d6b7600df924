// Opening a file to read it, on POSIX systems.
#include "readable_file.h"

#include "platform_result.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "is a directory";
    if (S_ISFIFO(mode))
        return "is a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device";
    if (S_ISSOCK(mode))
        return "is a socket";
    return "is not a regular file";
}

std::string openFailure(int error)
{
    if (error == ENOENT || error == ENOTDIR)
        return "does not exist";
    return "cannot be opened: " + PlatformOsText(error);
}

// Whatever the path is, a regular file of acceptable size or a reason.
bool acceptable(const struct stat &st, long long maxBytes, std::string *why)
{
    if (!S_ISREG(st.st_mode)) {
        *why = kindOf(st.st_mode);
        return false;
    }
    if (maxBytes > 0 && static_cast<long long>(st.st_size) > maxBytes) {
        *why = "is too large (" + std::to_string(static_cast<long long>(st.st_size)) +
               " bytes, at most " + std::to_string(maxBytes) + ")";
        return false;
    }
    return true;
}

}  // namespace

std::FILE *OpenFileToRead(const char *path, const char *mode, long long maxBytes,
                          std::string *reason) noexcept
{
    try {
        std::string why;
        // The failure left for the thread too: refused by the system
        // (`error` its errno) or not a file that is read.
        auto fail = [&](int error = 0) -> std::FILE * {
            if (reason)
                *reason = why;
            if (error != 0)
                PlatformFail(kPlatformOsFailure, why, PlatformOsCause(error), error);
            else
                PlatformFail(kPlatformNotSupported, why);
            return nullptr;
        };
        if (path == nullptr || *path == '\0') {
            why = "does not exist";
            if (reason)
                *reason = why;
            PlatformFail(kPlatformBadArgument, why);
            return nullptr;
        }
        // Looked at before opening: opening some devices already does something.
        struct stat st {};
        if (::stat(path, &st) != 0) {
            const int error = errno;
            why = openFailure(error);
            return fail(error);
        }
        if (!acceptable(st, maxBytes, &why))
            return fail();
        // O_NONBLOCK: what was a file a moment ago may be a FIFO now.
        int descriptor;
        do
            descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (descriptor < 0 && errno == EINTR);
        if (descriptor < 0) {
            const int error = errno;
            why = openFailure(error);
            return fail(error);
        }
        if (::fstat(descriptor, &st) != 0 || !acceptable(st, maxBytes, &why)) {
            const int error = why.empty() ? errno : 0;
            if (why.empty())
                why = openFailure(error);
            ::close(descriptor);
            return fail(error);
        }
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags >= 0)
            ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
        std::FILE *file = ::fdopen(descriptor, mode);
        if (file == nullptr) {
            const int error = errno;
            why = openFailure(error);
            ::close(descriptor);
            return fail(error);
        }
        return file;
    } catch (...) {
        return nullptr;  // no memory for the words
    }
}
