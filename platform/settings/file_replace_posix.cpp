// The system calls of a safe file write on POSIX systems.
#include "file_replace.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask

int openFailure(int error)
{
    switch (error) {
    case EEXIST: return kFileExists;
    case ENOENT: return kFileMissing;
    case EACCES:
    case EPERM:
    case EROFS: return kFileAccessDenied;
    default: return kFileFailed;
    }
}

int openReadWrite(const char *path)
{
    // O_NONBLOCK: a FIFO in the file's place must not hang the program.
    int descriptor = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return descriptor >= 0 ? descriptor : openFailure(errno);
}

int createExclusive(const char *path)
{
    int descriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    return descriptor >= 0 ? descriptor : openFailure(errno);
}

int writeAll(int descriptor, const char *data, std::size_t size)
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

int syncFile(int descriptor)
{
    while (::fsync(descriptor) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

int closeFile(int descriptor)
{
    // After EINTR the descriptor is closed on Linux; the data was synced.
    return (::close(descriptor) == 0 || errno == EINTR) ? 0 : -1;
}

std::string directoryOf(const char *path)
{
    std::string text(path);
    std::size_t slash = text.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return text.substr(0, slash);
}

int replaceFile(const char *from, const char *to)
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

int removeFile(const char *path)
{
    return ::unlink(path) == 0 ? 0 : -1;
}

}  // namespace

const FileCalls fileCallsSystem = {
    openReadWrite, createExclusive, writeAll, syncFile, closeFile, replaceFile, removeFile,
};

FileCalls fileCalls = fileCallsSystem;

bool fileIsPathSeparator(char c)
{
    return c == '/';
}
