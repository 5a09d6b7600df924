// Opening a file to read it, on Windows.
#include "readable_file.h"

#include "platform_result.h"

#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// Turns a GetLastError code into words that follow "The file ...". A bad name counts as a missing
// file, since no file can have it.
std::string systemReason(DWORD error)
{
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_INVALID_NAME)
        return "does not exist";
    char text[256] = "";
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, error, 0, text, sizeof text, nullptr);
    // System messages end in a full stop and a line break, which would break the sentence they are
    // put into: "Access is denied.\r\n" becomes "Access is denied".
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == '.' || text[length - 1] == ' '))
        text[--length] = '\0';
    // No text for this code, or nothing left after trimming: the bare number is still something to
    // look up.
    if (length == 0)
        return "cannot be opened: error " + std::to_string(error);
    return std::string("cannot be opened: ") + text;
}

}  // namespace

std::FILE *OpenFileToRead(const char *path, const char *mode, long long maxBytes,
                          std::string *reason) noexcept
{
    try {
        // Empty as long as nothing speaks against the file; the checks after the open rely on
        // that.
        std::string why;
        // The failure left for the thread too: refused by the system
        // (`error` its GetLastError) or not a file that is read.
        auto fail = [&](DWORD error = 0) -> std::FILE * {
            if (reason)
                *reason = why;
            // With 0 the system refused nothing: the path was reached, but its kind or size is not
            // accepted.
            if (error != 0)
                PlatformFail(kPlatformOsFailure, why, PlatformOsCause(static_cast<long>(error)),
                             static_cast<long>(error));
            else
                PlatformFail(kPlatformNotSupported, why);
            return nullptr;
        };
        // Answered without asking the system, and not through `fail`, which would record a kind
        // that is not supported instead of a bad argument.
        if (path == nullptr || *path == '\0') {
            why = "does not exist";
            if (reason)
                *reason = why;
            PlatformFail(kPlatformBadArgument, why);
            return nullptr;
        }
        // CreateFileA without backup semantics fails on a directory with "access denied", which
        // would hide the real reason. A failed query is passed over here, as the open below then
        // gives the cause.
        const DWORD attributes = ::GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            why = "is a directory";
            return fail();
        }
        // Opening a pipe or a device does not wait; its type tells what it is.
        HANDLE handle = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // Taken at once, since later system calls may overwrite it.
            const DWORD error = ::GetLastError();
            why = systemReason(error);
            return fail(error);
        }
        const DWORD type = ::GetFileType(handle);
        LARGE_INTEGER size{};
        DWORD error = 0;
        // The size is asked only of disk files. `error` stays 0 for a wrong kind or size, so only
        // a failed size query is reported as a system failure. A file of exactly `maxBytes`
        // passes.
        if (type != FILE_TYPE_DISK) {
            why = type == FILE_TYPE_PIPE   ? "is a named pipe"
                  : type == FILE_TYPE_CHAR ? "is a device"
                                           : "is not a regular file";
        } else if (!::GetFileSizeEx(handle, &size)) {
            error = ::GetLastError();
            why = systemReason(error);
        } else if (maxBytes > 0 && size.QuadPart > maxBytes) {
            why = "is too large (" + std::to_string(static_cast<long long>(size.QuadPart)) +
                  " bytes, at most " + std::to_string(maxBytes) + ")";
        }
        if (!why.empty()) {
            ::CloseHandle(handle);
            return fail(error);
        }
        const bool binary = std::strchr(mode, 'b') != nullptr;
        // On success the descriptor owns the handle, so from then on only the descriptor may be
        // closed. On failure the handle is still ours to close. The text or binary flag follows
        // `mode`, so that descriptor and stream agree on line ends.
        const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                                 _O_RDONLY | (binary ? _O_BINARY : _O_TEXT));
        if (descriptor < 0) {
            ::CloseHandle(handle);
            why = "cannot be opened: no file descriptor left";
            if (reason)
                *reason = why;
            PlatformFail(kPlatformOutOfMemory, why);
            return nullptr;
        }
        // On success the stream owns the descriptor, and the caller's fclose releases the handle
        // as well.
        std::FILE *file = ::_fdopen(descriptor, mode);
        if (file == nullptr) {
            ::_close(descriptor);  // closes the handle too
            why = "cannot be opened: no memory";
            if (reason)
                *reason = why;
            PlatformFail(kPlatformOutOfMemory, why);
            return nullptr;
        }
        return file;
    } catch (...) {
        // Building the texts can throw, and an exception leaving a noexcept function would end the
        // program. `reason` may be unset in this case.
        return nullptr;
    }
}
