// Appending to a log file, on Windows.
#include "appendable_file.h"

#include "syscalls.h"

#include <io.h>
#include <windows.h>

namespace {

// A file on a disk or a character device (NUL) takes rows; a pipe does not.
bool takesRows(int descriptor, std::string *why)
{
    // The C runtime descriptor is turned into the Windows handle beneath it, because GetFileType
    // knows only handles. A descriptor without a handle counts as an unknown type and is refused
    // as "is not a regular file".
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    const DWORD type = handle == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : ::GetFileType(handle);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_CHAR)
        return true;
    *why = type == FILE_TYPE_PIPE ? "is a named pipe" : "is not a regular file";
    return false;
}

}  // namespace

int OpenFileToAppend(const char *path, bool *empty, std::string *reason) noexcept
{
    try {
        SystemCallTable &calls = SystemCalls();
        std::string why;
        auto fail = [&]() {
            if (reason)
                *reason = why;
            return -1;
        };
        if (path == nullptr || *path == '\0') {
            why = "cannot be created: no name";
            return fail();
        }
        // A directory is named before the open, so the caller gets this reason rather than the
        // system's. A name without attributes, such as one not there yet, is no failure here and
        // goes on to the open.
        const DWORD attributes = ::GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            why = "is a directory";
            return fail();
        }
        std::string system;
        const int descriptor = calls.fileOpenAppend(path, &system);
        if (descriptor < 0) {
            why = (descriptor == kFileMissing ? "cannot be created: " : "cannot be opened: ") +
                  system;
            return fail();
        }
        // The kind is asked of what is open, not of the name. The descriptor is closed here
        // because the caller receives -1 and has nothing left to close.
        if (!takesRows(descriptor, &why)) {
            calls.fileClose(descriptor);
            return fail();
        }
        // Written only on success, so a failed open leaves the caller's value alone. NUL gives
        // false, as it is no disk file.
        if (empty)
            *empty = ::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor))) ==
                         FILE_TYPE_DISK &&
                     ::_filelengthi64(descriptor) == 0;
        return descriptor;
    } catch (...) {
        // Building the texts can throw, and noexcept would then end the program; *reason may be
        // left unset.
        return -1;
    }
}

bool AppendToFile(int descriptor, const std::string &bytes, std::string *reason) noexcept
{
    try {
        SystemCallTable &calls = SystemCalls();
        std::string system;
        const long long written = calls.fileAppend(descriptor, bytes.data(), bytes.size(), &system);
        if (written < 0) {
            if (reason)
                *reason = "cannot be written: " + system;
            return false;
        }
        if (static_cast<std::size_t>(written) == bytes.size())
            return true;
        // The part that was written ends the file: cut it off, so the next
        // row does not continue a broken one.
        const long long length = ::_filelengthi64(descriptor);
        // With 40 of 100 bytes written and a length of 1040, the file goes back to 1000. With
        // nothing written, or on NUL, there is nothing to cut.
        if (written > 0 && length >= written &&
            ::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor))) == FILE_TYPE_DISK)
            calls.fileTruncate(descriptor, length - written);
        if (reason)
            *reason = "took only " + std::to_string(written) + " of " +
                      std::to_string(bytes.size()) + " bytes";
        return false;
    } catch (...) {
        return false;
    }
}

void CloseAppendedFile(int descriptor) noexcept
{
    // A negative descriptor is let through, so the result of a failed open may be passed in.
    if (descriptor >= 0)
        SystemCalls().fileClose(descriptor);
}
