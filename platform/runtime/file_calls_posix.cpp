// The real calls of a safe file write (the file entries of the system-call
// table) on POSIX systems.
#include "platform_result.h"
#include "syscalls_real.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask

}  // namespace

int RealFileOpenReadWrite(const char *path)
{
    // O_NONBLOCK: a FIFO in the file's place must not hang the program.
    int descriptor = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return descriptor >= 0 ? descriptor : FileOpenFailure(path, errno);
}

int RealFileCreateExclusive(const char *path)
{
    int descriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (descriptor < 0)
        return FileOpenFailure(path, errno);
    // Marks the file as being written: a stale-file clean-up must not take it.
    ::flock(descriptor, LOCK_EX | LOCK_NB);
    return descriptor;
}

int RealFileWrite(int descriptor, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (written == 0)
            return -1;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int RealFileSync(int descriptor)
{
    while (::fsync(descriptor) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

int RealFileClose(int descriptor)
{
    // After EINTR the descriptor is closed on Linux; the data was synced.
    return (::close(descriptor) == 0 || errno == EINTR) ? 0 : -1;
}

static std::string directoryOf(const char *path)
{
    std::string text(path);
    std::size_t slash = text.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return text.substr(0, slash);
}

int RealFileReplace(const char *from, const char *to)
{
    // The new file keeps the permissions of the one it replaces.
    struct stat old {};
    if (::stat(to, &old) == 0 && S_ISREG(old.st_mode))
        ::chmod(from, old.st_mode & 07777);
    if (::rename(from, to) != 0)
        return -1;
    // Make the rename itself durable; the file is in place whatever this says.
    int directory = ::open(directoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return 0;
}

int RealFileRemove(const char *path)
{
    return ::unlink(path) == 0 ? 0 : -1;
}

constexpr int kMaxLinkHops = 40;  // as the kernel allows

std::string RealFileResolve(const char *path)
{
    std::string current(path);
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t length = ::readlink(current.c_str(), &target[0], target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
            break;
        target.resize(static_cast<std::size_t>(length));
        if (target[0] != '/' && current.find('/') != std::string::npos) {
            std::string directory = directoryOf(current.c_str());
            target = (directory == "/" ? directory : directory + "/") + target;
        }
        current = target;
    }
    return current;
}

static const char *kindOf(mode_t mode)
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

int RealFileDescribe(const char *path, std::string *what)
{
    struct stat st {};
    if (::stat(path, &st) != 0) {
        const int error = errno;
        // Only a missing name is told apart from other refusals.
        return FileCode(PlatformFail(
            kPlatformOsFailure, std::string(path) + ": " + PlatformErrnoText(error),
            error == ENOENT ? PlatformCause::kNotFound : PlatformCause::kOther, error));
    }
    if (S_ISREG(st.st_mode))
        return 0;
    if (what)
        *what = kindOf(st.st_mode);
    return FileCode(
        PlatformFail(kPlatformNotSupported, std::string(path) + " " + kindOf(st.st_mode)));
}

std::vector<std::string> RealFileList(const char *directory)
{
    std::vector<std::string> names;
    DIR *stream = ::opendir(*directory ? directory : ".");
    if (stream == nullptr)
        return names;
    while (const struct dirent *entry = ::readdir(stream))
        names.emplace_back(entry->d_name);
    ::closedir(stream);
    return names;
}

int RealFileRemoveUnused(const char *path)
{
    int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    struct stat st {};
    int result = -1;
    // A write in progress holds the lock until it is done.
    if (::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode) &&
        ::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
        result = ::unlink(path) == 0 ? 0 : -1;
    ::close(descriptor);
    return result;
}

int RealFileOpenAppend(const char *path, std::string *reason)
{
    // O_NONBLOCK: a named pipe without a reader fails at once (ENXIO)
    // instead of waiting for one.
    int descriptor;
    do
        descriptor = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                            kNewFileMode);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        const int error = errno;
        if (reason)
            *reason = PlatformErrnoText(error);
        return FileOpenFailure(path, error);
    }
    // The writes to what was opened (a terminal, say) wait as usual.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    return descriptor;
}

long long RealFileAppend(int descriptor, const char *data, std::size_t size, std::string *reason)
{
    ssize_t written;
    do
        written = ::write(descriptor, data, size);
    while (written < 0 && errno == EINTR);
    if (written < 0 && reason)
        *reason = PlatformErrnoText(errno);
    return static_cast<long long>(written);
}

int RealFileTruncate(int descriptor, long long size)
{
    return ::ftruncate(descriptor, static_cast<off_t>(size)) == 0 ? 0 : -1;
}
