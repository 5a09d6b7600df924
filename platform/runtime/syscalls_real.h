// The real calls behind the entries of the system-call table (syscalls.h):
// the serial ones in syscalls_posix.cpp and syscalls_win32.cpp, the file ones in
// file_calls_posix.cpp and file_calls_win32.cpp.
#pragma once

#include "syscalls.h"

// An open of `path` refused with the C library's `error` (errno; on Windows
// EACCES is also a name whose deletion is pending): the failure left for the
// thread and in errno, its kFile code returned.
int FileOpenFailure(const char *path, int error);

#if !defined(_WIN32)
int RealOpen(const char *path, int flags);
int RealClose(int fd);
ssize_t RealRead(int fd, void *buffer, size_t count);
ssize_t RealWrite(int fd, const void *buffer, size_t count);
int RealPoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout);
int RealIoctl(int fd, unsigned long request, void *argument);
int RealTcgetattr(int fd, struct termios *settings);
int RealTcsetattr(int fd, int when, const struct termios *settings);
int RealTcflush(int fd, int queue);
int RealTcdrain(int fd);
int RealFlock(int fd, int operation);
int RealPipe(int fds[2], int flags);
int RealFstat(int fd, struct stat *info);
int RealStat(const char *path, struct stat *info);
pid_t RealFork(void);
#else
void *RealCommOpen(const char *device);
int RealCommRead(void *handle, void *buffer, unsigned long count, void *overlapped);
int RealCommWrite(void *handle, const void *buffer, unsigned long count, void *overlapped);
int RealCommStatus(void *handle, unsigned long *errors, struct _COMSTAT *status);
int RealCommGetState(void *handle, struct _DCB *state);
int RealCommSetState(void *handle, struct _DCB *state);
int RealCommEscape(void *handle, unsigned long function);
int RealCommSetTimeouts(void *handle, void *timeouts);
int RealCommSetMask(void *handle, unsigned long mask);
int RealCommDrain(void *handle);
int RealFileLockTry(void *handle);
int RealProcessCreate(const wchar_t *program, wchar_t *commandLine, int inheritHandles,
                      unsigned long flags, void *startup, void *process);
#endif

int RealFileOpenReadWrite(const char *path);
int RealFileCreateExclusive(const char *path);
int RealFileWrite(int descriptor, const char *data, std::size_t size);
int RealFileSync(int descriptor);
int RealFileClose(int descriptor);
int RealFileReplace(const char *from, const char *to);
int RealFileRemove(const char *path);
std::string RealFileResolve(const char *path);
int RealFileDescribe(const char *path, std::string *what);
std::vector<std::string> RealFileList(const char *directory);
int RealFileRemoveUnused(const char *path);
int RealFileOpenAppend(const char *path, std::string *reason);
long long RealFileAppend(int descriptor, const char *data, std::size_t size, std::string *reason);
int RealFileTruncate(int descriptor, long long size);
long long RealFileSystemKind(const char *path);
