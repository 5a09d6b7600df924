// The system calls of a safe file write on Windows.
#include "file_replace.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// Carries out the steps of a file write with the C runtime's descriptor calls and two Win32 calls,
// and gathers them in a table for callers. A descriptor from either open function goes on to the
// write, commit and close functions, while the move and delete functions work on path names. The
// open functions turn errno into distinct negative codes; the others report failure as plain -1.
constexpr unsigned int kMaxWriteBytes = 1u << 30;

int openFailure(int error)
{
    switch (error) {
    case EEXIST: return kFileExists;
    case ENOENT: return kFileMissing;
    case EACCES: return kFileAccessDenied;  // also a name whose deletion is pending
    default: return kFileFailed;
    }
}

int openReadWrite(const char *path)
{
    // Binary mode keeps the runtime from translating line ends, and _O_NOINHERIT keeps the
    // descriptor out of child processes.
    int descriptor = ::_open(path, _O_RDWR | _O_BINARY | _O_NOINHERIT);
    return descriptor >= 0 ? descriptor : openFailure(errno);
}

int createExclusive(const char *path)
{
    int descriptor = ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                             _S_IREAD | _S_IWRITE);
    return descriptor >= 0 ? descriptor : openFailure(errno);
}

int writeAll(int descriptor, const char *data, std::size_t size)
{
    while (size > 0) {
        // _write returns its count as an int, so a larger block goes in pieces: 3 GiB takes at
        // least three rounds.
        unsigned int chunk = size > kMaxWriteBytes ? kMaxWriteBytes : static_cast<unsigned int>(size);
        int written = ::_write(descriptor, data, chunk);
        // Zero counts as failure too, or the loop could spin without progress.
        if (written <= 0)
            return -1;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int syncFile(int descriptor)
{
    return ::_commit(descriptor) == 0 ? 0 : -1;  // FlushFileBuffers
}

int closeFile(int descriptor)
{
    return ::_close(descriptor) == 0 ? 0 : -1;
}

int replaceFile(const char *from, const char *to)
{
    // Replaces an existing target in one step and returns only once the
    // move is on the disk.
    return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

int removeFile(const char *path)
{
    return ::DeleteFileA(path) ? 0 : -1;
}

}  // namespace

const FileCalls fileCallsSystem = {
    openReadWrite, createExclusive, writeAll, syncFile, closeFile, replaceFile, removeFile,
};

FileCalls fileCalls = fileCallsSystem;

bool fileIsPathSeparator(char c)
{
    // The colon counts because in "C:name" the directory part is "C:".
    return c == '/' || c == '\\' || c == ':';
}
