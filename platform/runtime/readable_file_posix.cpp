// Opening a file to read it, on POSIX systems.
#include "readable_file.h"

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
    return std::string("cannot be opened: ") + std::strerror(error);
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
        auto fail = [&]() -> std::FILE * {
            if (reason)
                *reason = why;
            return nullptr;
        };
        if (path == nullptr || *path == '\0') {
            why = "does not exist";
            return fail();
        }
        // Looked at before opening: opening some devices already does something.
        struct stat st {};
        if (::stat(path, &st) != 0) {
            why = openFailure(errno);
            return fail();
        }
        if (!acceptable(st, maxBytes, &why))
            return fail();
        // O_NONBLOCK: what was a file a moment ago may be a FIFO now.
        int descriptor;
        do
            descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        while (descriptor < 0 && errno == EINTR);
        if (descriptor < 0) {
            why = openFailure(errno);
            return fail();
        }
        if (::fstat(descriptor, &st) != 0 || !acceptable(st, maxBytes, &why)) {
            if (why.empty())
                why = openFailure(errno);
            ::close(descriptor);
            return fail();
        }
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags >= 0)
            ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
        std::FILE *file = ::fdopen(descriptor, mode);
        if (file == nullptr) {
            why = openFailure(errno);
            ::close(descriptor);
            return fail();
        }
        return file;
    } catch (...) {
        return nullptr;  // no memory for the words
    }
}
