// The one table of replaceable system calls.
#include "syscalls.h"

#include "platform_result.h"
#include "syscalls_real.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Builds the process-wide table that pairs each replaceable call with its real function and its
// name, and turns failures of file calls into kFile codes. Entries add themselves to the table's
// list as they are constructed, and both the reset and the search by name walk that list. The
// failure path goes through state kept per thread: a failure is recorded first, and FileCode then
// reads its cause.
std::thread RealThreadStart(std::function<void()> body)
{
    return std::thread(std::move(body));
}

}  // namespace

// Each entry named by its member: the table is filled by name, never by
// position.
SystemCallTable::SystemCallTable()
    : entries(),
#if !defined(_WIN32)
      open(entries, "open", RealOpen), close(entries, "close", RealClose),
      read(entries, "read", RealRead), write(entries, "write", RealWrite),
      poll(entries, "poll", RealPoll), ioctl(entries, "ioctl", RealIoctl),
      tcgetattr(entries, "tcgetattr", RealTcgetattr),
      tcsetattr(entries, "tcsetattr", RealTcsetattr), tcflush(entries, "tcflush", RealTcflush),
      tcdrain(entries, "tcdrain", RealTcdrain), flock(entries, "flock", RealFlock),
      pipe(entries, "pipe", RealPipe), fstat(entries, "fstat", RealFstat),
      stat(entries, "stat", RealStat), fork(entries, "fork", RealFork),
#else
      commOpen(entries, "commOpen", RealCommOpen), commRead(entries, "commRead", RealCommRead),
      commWrite(entries, "commWrite", RealCommWrite),
      commStatus(entries, "commStatus", RealCommStatus),
      commGetState(entries, "commGetState", RealCommGetState),
      commSetState(entries, "commSetState", RealCommSetState),
      commEscape(entries, "commEscape", RealCommEscape),
      commSetTimeouts(entries, "commSetTimeouts", RealCommSetTimeouts),
      commSetMask(entries, "commSetMask", RealCommSetMask),
      commDrain(entries, "commDrain", RealCommDrain),
      fileLockTry(entries, "fileLockTry", RealFileLockTry),
      processCreate(entries, "processCreate", RealProcessCreate),
#endif
      fileOpenReadWrite(entries, "fileOpenReadWrite", RealFileOpenReadWrite),
      fileCreateExclusive(entries, "fileCreateExclusive", RealFileCreateExclusive),
      fileWrite(entries, "fileWrite", RealFileWrite), fileSync(entries, "fileSync", RealFileSync),
      fileClose(entries, "fileClose", RealFileClose),
      fileReplace(entries, "fileReplace", RealFileReplace),
      fileRemove(entries, "fileRemove", RealFileRemove),
      fileResolve(entries, "fileResolve", RealFileResolve),
      fileDescribe(entries, "fileDescribe", RealFileDescribe),
      fileList(entries, "fileList", RealFileList),
      fileRemoveUnused(entries, "fileRemoveUnused", RealFileRemoveUnused),
      fileOpenAppend(entries, "fileOpenAppend", RealFileOpenAppend),
      fileAppend(entries, "fileAppend", RealFileAppend),
      fileTruncate(entries, "fileTruncate", RealFileTruncate),
      fileSystemKind(entries, "fileSystemKind", RealFileSystemKind),
      threadStart(entries, "threadStart", RealThreadStart)
{
}

// Only the sign of result counts; the code comes from the recorded failure. It must therefore run
// on the thread that failed, before another failure is recorded there.
int FileCode(int result)
{
    if (result >= 0)
        return result;
    switch (PlatformLastFailure().cause) {
    case PlatformCause::kExists:
        return kFileExists;
    case PlatformCause::kAccessDenied:
        return kFileAccessDenied;
    case PlatformCause::kNotFound:
        return kFileMissing;
    default:
        return kFileFailed;
    }
}

int FileOpenFailure(const char *path, int error)
{
    // The argument is evaluated before FileCode runs, so the cause it looks up is the one recorded
    // here.
    const int code = FileCode(PlatformFail(kPlatformOsFailure,
                                           std::string(path) + ": " + PlatformErrnoText(error),
                                           PlatformErrnoCause(error), error));
    // Set last, since building the message and recording the failure may change errno.
    errno = error;  // callers read it too
    return code;
}

SystemCallTable &SystemCalls()
{
    // Made on first use, which C++ guards against racing threads. The list points into this very
    // object, so the table must stay in place; its entries cannot be copied.
    static SystemCallTable table;
    return table;
}

void ResetSystemCalls()
{
    // Each entry is restored atomically but the table as a whole is not, so another thread may
    // meet a mix of real and replaced calls during the loop.
    for (SystemCallEntry *entry : SystemCalls().entries)
        entry->reset();
}

SystemCallEntry *FindSystemCall(const char *name)
{
    // The match is exact and name must not be null. Serial names depend on the platform: "read" is
    // found on POSIX, "commRead" on Windows.
    for (SystemCallEntry *entry : SystemCalls().entries)
        if (std::strcmp(entry->name(), name) == 0)
            return entry;
    return nullptr;
}
