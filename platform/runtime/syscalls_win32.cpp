// The real Win32 calls of the serial layer's entries in the system-call table.
#include "syscalls_real.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Forwards the Windows entries for serial ports, lock files and process creation to Win32. Handles
// and structures arrive as void pointers or forward-declared types, so the table's header needs no
// windows.h, and they are cast back here. Results stay BOOL, with the reason for a failure left in
// GetLastError. The port is opened with no sharing and for overlapped use, which the read and
// write calls rely on.
void *RealCommOpen(const char *device)
{
    return CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}
// The byte count pointer is null because the transfer may still be running on return: FALSE with
// ERROR_IO_PENDING means it has started. Buffer and OVERLAPPED must stay alive until it completes.
int RealCommRead(void *handle, void *buffer, unsigned long count, void *overlapped)
{
    return ReadFile(static_cast<HANDLE>(handle), buffer, count, nullptr,
                    static_cast<OVERLAPPED *>(overlapped));
}
int RealCommWrite(void *handle, const void *buffer, unsigned long count, void *overlapped)
{
    return WriteFile(static_cast<HANDLE>(handle), buffer, count, nullptr,
                     static_cast<OVERLAPPED *>(overlapped));
}
int RealCommStatus(void *handle, unsigned long *errors, struct _COMSTAT *status)
{
    return ClearCommError(static_cast<HANDLE>(handle), errors, status);
}
int RealCommGetState(void *handle, struct _DCB *state)
{
    return GetCommState(static_cast<HANDLE>(handle), state);
}
int RealCommSetState(void *handle, struct _DCB *state)
{
    return SetCommState(static_cast<HANDLE>(handle), state);
}
int RealCommEscape(void *handle, unsigned long function)
{
    return EscapeCommFunction(static_cast<HANDLE>(handle), function);
}
int RealCommSetTimeouts(void *handle, void *timeouts)
{
    return SetCommTimeouts(static_cast<HANDLE>(handle), static_cast<COMMTIMEOUTS *>(timeouts));
}
int RealCommSetMask(void *handle, unsigned long mask)
{
    return SetCommMask(static_cast<HANDLE>(handle), mask);
}
int RealCommDrain(void *handle)
{
    return FlushFileBuffers(static_cast<HANDLE>(handle));
}
int RealFileLockTry(void *handle)
{
    // Zeroed offsets start the lock at byte 0, and the two MAXDWORD halves of the length stretch
    // it over the largest range.
    OVERLAPPED whole{};
    return LockFileEx(static_cast<HANDLE>(handle),
                      LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &whole);
}
int RealProcessCreate(const wchar_t *program, wchar_t *commandLine, int inheritHandles,
                      unsigned long flags, void *startup, void *process)
{
    // The null environment and directory make the child inherit the caller's. commandLine must be
    // writable, as CreateProcessW may change it.
    return CreateProcessW(program, commandLine, nullptr, nullptr, inheritHandles, flags, nullptr,
                          nullptr, static_cast<STARTUPINFOW *>(startup),
                          static_cast<PROCESS_INFORMATION *>(process));
}
