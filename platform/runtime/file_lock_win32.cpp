// The lock of a lock file, on Windows: LockFileEx, which the system lets go
// when the process ends.
#include "file_lock.h"

#include "platform_result.h"
#include "syscalls.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace {

int refused(DWORD error, const char *what, std::string *reason)
{
    // The words leave out the path, which the caller puts before them; the same text goes to
    // `reason` and to the recorded failure.
    const std::string words = what + PlatformOsText(static_cast<long>(error));
    if (reason)
        *reason = words;
    return PlatformFailOs(static_cast<long>(error), words);
}

}  // namespace

int OpenLockFile(const char *path, std::string *reason) noexcept
{
    try {
        // Sharing everything lets several programs have the lock file open together, so that a
        // held lock shows up in TryLockFile as busy and not here as a failed open. OPEN_ALWAYS
        // creates the file when missing and keeps an existing one.
        const HANDLE handle = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return refused(::GetLastError(), "cannot be opened: ", reason);
        // On success the descriptor owns the handle, and closing it closes both; only when this
        // fails must the handle be closed by itself.
        const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR);
        if (descriptor < 0) {
            ::CloseHandle(handle);
            return PlatformFail(kPlatformOutOfMemory, "no descriptor is left for the lock",
                                PlatformCause::kOther);
        }
        return descriptor;
    } catch (...) {
        return kPlatformOutOfMemory;
    }
}

int TryLockFile(int descriptor, std::string *reason) noexcept
{
    try {
        const intptr_t handle = ::_get_osfhandle(descriptor);
        if (handle == -1)
            return refused(ERROR_INVALID_HANDLE, "cannot be locked: ", reason);
        if (SystemCalls().fileLockTry(reinterpret_cast<void *>(handle)))
            return 1;
        const DWORD error = ::GetLastError();
        // Both codes mean that another holder has the lock, so LockFile tries again after its
        // step; another error ends its wait.
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            return 0;
        return refused(error, "cannot be locked: ", reason);
    } catch (...) {
        return kPlatformOutOfMemory;
    }
}

void UnlockFile(int descriptor) noexcept
{
    // A negative value is passed over, so the result of a failed LockFile may be handed in as it
    // is.
    if (descriptor >= 0)
        ::_close(descriptor);  // closing the handle lets the lock go
}
