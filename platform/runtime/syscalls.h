// The system calls that tests replace, in one table.
//
// Each entry starts as the real call. A test sets an entry to a function of
// the same shape (SystemCalls().read = fake), may call the real one through
// the entry's `real`, and ResetSystemCalls() puts every entry back. Entries
// are atomic, so a test may swap one while another thread is inside a layer.
// Every entry carries its name and is listed in the table's `entries`, so
// one loop restores them all and an entry can be found by its name.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <poll.h>
#include <sys/types.h>
#include <time.h>
struct stat;
struct termios;
#else
struct _DCB;
struct _COMSTAT;
#endif

// What every entry has, whatever the shape of its call.
class SystemCallEntry {
public:
    SystemCallEntry(std::vector<SystemCallEntry *> &entries, const char *name) : name_(name)
    {
        entries.push_back(this);
    }
    SystemCallEntry(const SystemCallEntry &) = delete;
    SystemCallEntry &operator=(const SystemCallEntry &) = delete;
    virtual ~SystemCallEntry() = default;

    const char *name() const { return name_; }
    // Puts the real call back.
    virtual void reset() = 0;
    // Whether a replacement stands in for the real call.
    virtual bool replaced() const = 0;

private:
    const char *name_;
};

template <typename Function>
class SystemCall;

template <typename Result, typename... Args>
class SystemCall<Result (*)(Args...)> final : public SystemCallEntry {
public:
    using Function = Result (*)(Args...);

    SystemCall(std::vector<SystemCallEntry *> &entries, const char *name, Function realFunction)
        : SystemCallEntry(entries, name), real(realFunction), current_(realFunction)
    {
    }

    Result operator()(Args... args) const { return current_.load()(std::forward<Args>(args)...); }

    // A null function puts the real one back.
    SystemCall &operator=(Function function)
    {
        current_.store(function != nullptr ? function : real);
        return *this;
    }
    void reset() override { current_.store(real); }
    bool replaced() const override { return current_.load() != real; }
    Function get() const { return current_.load(); }

    const Function real;

private:
    std::atomic<Function> current_;
};

// Negative results of the file open calls, mapped from the platform's
// vocabulary (platform_result.h) by FileCode.
enum {
    kFileExists = -1,        // fileCreateExclusive: the name is taken
    kFileAccessDenied = -2,  // refused for lack of access
    kFileMissing = -3,       // fileOpenReadWrite: no such file
    kFileFailed = -4,        // any other refusal
};

// The one place where a real file call's failure becomes its kFile code: the
// cause of this thread's last failure tells which. A descriptor (>= 0) stays.
int FileCode(int result);

struct SystemCallTable {
    SystemCallTable();

    // Every entry below, in their order; filled as they are made.
    std::vector<SystemCallEntry *> entries;

#if !defined(_WIN32)
    // ---- Serial ports ----
    SystemCall<int (*)(const char *path, int flags)> open;
    SystemCall<int (*)(int fd)> close;
    SystemCall<ssize_t (*)(int fd, void *buffer, size_t count)> read;
    SystemCall<ssize_t (*)(int fd, const void *buffer, size_t count)> write;
    // ppoll without a signal mask.
    SystemCall<int (*)(struct pollfd *fds, nfds_t count, const struct timespec *timeout)> poll;
    SystemCall<int (*)(int fd, unsigned long request, void *argument)> ioctl;
    SystemCall<int (*)(int fd, struct termios *settings)> tcgetattr;
    SystemCall<int (*)(int fd, int when, const struct termios *settings)> tcsetattr;
    SystemCall<int (*)(int fd, int queue)> tcflush;
    // Returns once every byte written has left the wire.
    SystemCall<int (*)(int fd)> tcdrain;
    SystemCall<int (*)(int fd, int operation)> flock;
    // pipe2: the port's wake-up pipe, a child process's standard input and
    // output.
    SystemCall<int (*)(int fds[2], int flags)> pipe;
    SystemCall<int (*)(int fd, struct stat *info)> fstat;
    SystemCall<int (*)(const char *path, struct stat *info)> stat;
    // ---- Child processes ----
    SystemCall<pid_t (*)(void)> fork;
#else
    // ---- Serial ports (BOOL results, as the system's; GetLastError tells
    // why) ----
    // CreateFileA of the device for overlapped reading and writing: the
    // handle, or INVALID_HANDLE_VALUE.
    SystemCall<void *(*)(const char *device)> commOpen;
    // ReadFile and WriteFile, overlapped (the OVERLAPPED as `overlapped`).
    SystemCall<int (*)(void *handle, void *buffer, unsigned long count, void *overlapped)> commRead;
    SystemCall<int (*)(void *handle, const void *buffer, unsigned long count, void *overlapped)>
        commWrite;
    // ClearCommError: the line's errors and its queues.
    SystemCall<int (*)(void *handle, unsigned long *errors, struct _COMSTAT *status)> commStatus;
    SystemCall<int (*)(void *handle, struct _DCB *state)> commGetState;
    SystemCall<int (*)(void *handle, struct _DCB *state)> commSetState;
    SystemCall<int (*)(void *handle, unsigned long function)> commEscape;  // EscapeCommFunction
    SystemCall<int (*)(void *handle, void *timeouts)> commSetTimeouts;     // COMMTIMEOUTS
    SystemCall<int (*)(void *handle, unsigned long mask)> commSetMask;
    // FlushFileBuffers: returns once what was written has left the port.
    SystemCall<int (*)(void *handle)> commDrain;
    // ---- Lock files ----
    // LockFileEx of the whole file, exclusive, failing at once when another
    // holder has it (GetLastError: ERROR_LOCK_VIOLATION).
    SystemCall<int (*)(void *handle)> fileLockTry;
    // ---- Child processes ----
    // CreateProcessW: the STARTUPINFOEXW as `startup`, the
    // PROCESS_INFORMATION as `process`.
    SystemCall<int (*)(const wchar_t *program, wchar_t *commandLine, int inheritHandles,
                       unsigned long flags, void *startup, void *process)>
        processCreate;
#endif

    // ---- Safe file writes (the settings file) ----
    // Opens an existing file for reading and writing: a descriptor, or
    // kFileMissing / kFileAccessDenied / kFileFailed.
    SystemCall<int (*)(const char *path)> fileOpenReadWrite;
    // Creates a new file for writing, failing if the name exists: a
    // descriptor, or kFileExists / kFileAccessDenied / kFileFailed. While the
    // descriptor is open, fileRemoveUnused leaves the file alone.
    SystemCall<int (*)(const char *path)> fileCreateExclusive;
    // Writes all `size` bytes: 0, or -1 when not all could be written.
    SystemCall<int (*)(int descriptor, const char *data, std::size_t size)> fileWrite;
    // Puts what was written on the disk: 0 or -1.
    SystemCall<int (*)(int descriptor)> fileSync;
    // 0 or -1; the descriptor is gone either way.
    SystemCall<int (*)(int descriptor)> fileClose;
    // Puts `from` in the place of `to` in one step (an existing `to` is
    // replaced, never first removed), durably: 0 or -1 (nothing changed).
    SystemCall<int (*)(const char *from, const char *to)> fileReplace;
    // 0 or -1.
    SystemCall<int (*)(const char *path)> fileRemove;
    // The file that a write to `path` replaces: symbolic links followed to
    // their end, even when that end does not exist yet.
    SystemCall<std::string (*)(const char *path)> fileResolve;
    // 0: a regular file; kFileMissing: nothing there; kFileFailed: something
    // else, and *what says what ("is a directory", "is a named pipe", ...).
    SystemCall<int (*)(const char *path, std::string *what)> fileDescribe;
    // The names in a directory ("" is the current one); empty if unreadable.
    SystemCall<std::vector<std::string> (*)(const char *directory)> fileList;
    // Removes a temporary file that no write has open any more: 0, or -1 (in
    // use, gone, or not removable).
    SystemCall<int (*)(const char *path)> fileRemoveUnused;

    // ---- Appending to a log (the rows of the production loop) ----
    // Opens `path` to append to, created when missing (the umask applies),
    // without waiting for anything: a named pipe without a reader is refused
    // at once; writes to what was opened wait as usual. A descriptor, or
    // kFileMissing (no such folder) / kFileAccessDenied / kFileFailed with the
    // system's words in *reason.
    SystemCall<int (*)(const char *path, std::string *reason)> fileOpenAppend;
    // One write of `size` bytes at the end of the file: the count written
    // (fewer when only part fitted), or -1 with the system's words in *reason.
    SystemCall<long long (*)(int descriptor, const char *data, std::size_t size,
                             std::string *reason)>
        fileAppend;
    // Cuts the file back to `size` bytes: 0 or -1.
    SystemCall<int (*)(int descriptor, long long size)> fileTruncate;

    // ---- The file system a file lies on (a database refused on a network one) ----
    // The kind of file system that holds `path` (statfs's f_type on Linux; 0
    // where the system has no such number), or -1 when it cannot be told.
    SystemCall<long long (*)(const char *path)> fileSystemKind;

    // ---- Threads of the run-time (the worker, the quit-signal watcher) ----
    // Starts `body` on a new thread; a start that fails throws
    // std::system_error, as std::thread does.
    SystemCall<std::thread (*)(std::function<void()> body)> threadStart;
};

SystemCallTable &SystemCalls();
// Puts every entry back to the real call.
void ResetSystemCalls();
// The entry of that name, or null.
SystemCallEntry *FindSystemCall(const char *name);
// The entry of that name when its call has the shape `Function`, or null.
template <typename Function>
SystemCall<Function> *FindSystemCall(const char *name)
{
    return dynamic_cast<SystemCall<Function> *>(FindSystemCall(name));
}
