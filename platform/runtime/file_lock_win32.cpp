// The lock of a lock file, on Windows: LockFileEx, which the system lets go
// when the process ends.
#include "file_lock.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace {

std::string systemReason(DWORD error)
{
    char text[256] = "";
    ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                     text, sizeof text, nullptr);
    std::string words(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
        words.pop_back();
    return words.empty() ? "error " + std::to_string(error) : words;
}

}  // namespace

int LockFile(const char *path, std::string *reason) noexcept
{
    try {
        const HANDLE handle = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (reason)
                *reason = "cannot be opened: " + systemReason(::GetLastError());
            return -1;
        }
        OVERLAPPED whole{};
        if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            if (reason)
                *reason = "cannot be locked: " + systemReason(::GetLastError());
            ::CloseHandle(handle);
            return -1;
        }
        const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR);
        if (descriptor < 0)
            ::CloseHandle(handle);
        return descriptor;
    } catch (...) {
        return -1;
    }
}

void UnlockFile(int descriptor) noexcept
{
    if (descriptor >= 0)
        ::_close(descriptor);  // closing the handle lets the lock go
}
