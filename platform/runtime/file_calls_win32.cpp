// The real calls of a safe file write (the file entries of the system-call
// table) on Windows.
#include "platform_result.h"
#include "syscalls_real.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <windows.h>

namespace {

// Stays within the int that _write returns, so that the count of a full chunk (1073741824) cannot
// come back negative.
constexpr unsigned int kMaxWriteBytes = 1u << 30;

}  // namespace

int RealFileOpenReadWrite(const char *path)
{
    // _O_BINARY keeps the bytes as they are, with no line feed turned into CR LF; _O_NOINHERIT
    // keeps child processes from holding the file open.
    int descriptor = ::_open(path, _O_RDWR | _O_BINARY | _O_NOINHERIT);
    return descriptor >= 0 ? descriptor : FileOpenFailure(path, errno);
}

int RealFileCreateExclusive(const char *path)
{
    // _O_EXCL makes the open fail when the name is already there, so no existing file is written
    // over. Without _S_IWRITE the new file would be left read-only after its close.
    int descriptor = ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                             _S_IREAD | _S_IWRITE);
    return descriptor >= 0 ? descriptor : FileOpenFailure(path, errno);
}

int RealFileWrite(int descriptor, const char *data, std::size_t size)
{
    // Goes on until all is written: 2.5 GiB takes at least three calls, of 1, 1 and 0.5 GiB. A
    // failure midway leaves the earlier chunks in the file; a size of 0 succeeds without a call.
    while (size > 0) {
        unsigned int chunk =
            size > kMaxWriteBytes ? kMaxWriteBytes : static_cast<unsigned int>(size);
        int written = ::_write(descriptor, data, chunk);
        // A count of zero fails too, or the loop could repeat the same chunk for ever.
        if (written <= 0)
            return -1;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int RealFileSync(int descriptor)
{
    return ::_commit(descriptor) == 0 ? 0 : -1;  // FlushFileBuffers
}

int RealFileClose(int descriptor)
{
    return ::_close(descriptor) == 0 ? 0 : -1;
}

// Without MOVEFILE_COPY_ALLOWED a file cannot be moved to another volume, so `from` has to lie on
// the volume of `to`.
int RealFileReplace(const char *from, const char *to)
{
    // Replaces an existing target in one step and returns only once the
    // move is on the disk.
    return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

int RealFileRemove(const char *path)
{
    return ::DeleteFileA(path) ? 0 : -1;
}

std::string RealFileResolve(const char *path)
{
    // These are the attributes of the link itself, so a plain file or a missing path is handed
    // back here without being opened.
    const DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return path;
    // Opening follows the link; the handle names the file at its end.
    HANDLE handle = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return path;
    char final[MAX_PATH * 4];
    const DWORD length = ::GetFinalPathNameByHandleA(handle, final, sizeof final,
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    ::CloseHandle(handle);
    // With too small a buffer the call returns the size it needs, which is caught here together
    // with plain failure (0).
    if (length == 0 || length >= sizeof final)
        return path;
    std::string resolved(final, length);
    // The longer prefix is tested first, as the shorter one matches it too: \\?\UNC\server\share\a
    // becomes \\server\share\a, and \\?\C:\a becomes C:\a.
    if (resolved.rfind("\\\\?\\UNC\\", 0) == 0)
        resolved = "\\\\" + resolved.substr(8);
    else if (resolved.rfind("\\\\?\\", 0) == 0)
        resolved = resolved.substr(4);
    return resolved;
}

int RealFileDescribe(const char *path, std::string *what)
{
    const DWORD attributes = ::GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Read before any text is built, since a later system call may replace it.
        const DWORD error = ::GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return FileCode(PlatformFail(
            kPlatformOsFailure, std::string(path) + ": " + PlatformOsText(error),
            missing ? PlatformCause::kNotFound : PlatformCause::kOther, static_cast<long>(error)));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (what)
            *what = "is a directory";
        return FileCode(PlatformFail(kPlatformNotSupported, std::string(path) + " is a directory"));
    }
    return 0;
}

std::vector<std::string> RealFileList(const char *directory)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    // The mask is the bare text plus "*", so `directory` must be empty (the current folder) or end
    // in a separator: "logs\" lists that folder, while "logs" matches names that begin with logs.
    // The names come back without the folder.
    HANDLE search = ::FindFirstFileA((std::string(directory) + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do
        names.emplace_back(found.cFileName);
    while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return names;
}

int RealFileRemoveUnused(const char *path)
{
    // A write in progress has the file open without sharing its deletion.
    return ::DeleteFileA(path) ? 0 : -1;
}

int RealFileOpenAppend(const char *path, std::string *reason)
{
    // Opening a pipe or a device does not wait on Windows.
    int descriptor = ::_open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                             _S_IREAD | _S_IWRITE);
    if (descriptor < 0) {
        const int error = errno;
        if (reason)
            *reason = PlatformErrnoText(error);
        return FileOpenFailure(path, error);
    }
    return descriptor;
}

long long RealFileAppend(int descriptor, const char *data, std::size_t size, std::string *reason)
{
    // Makes one write only, unlike RealFileWrite: the result may be less than `size`, and the
    // caller has to look at it.
    const unsigned int count =
        size > kMaxWriteBytes ? kMaxWriteBytes : static_cast<unsigned int>(size);
    const int written = ::_write(descriptor, data, count);
    if (written < 0 && reason)
        *reason = PlatformErrnoText(errno);
    return written;
}

int RealFileTruncate(int descriptor, long long size)
{
    // _chsize_s returns an error number rather than -1; a size beyond the end lengthens the file
    // with zero bytes.
    return ::_chsize_s(descriptor, size) == 0 ? 0 : -1;
}
