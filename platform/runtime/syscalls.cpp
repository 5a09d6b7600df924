// The one table of replaceable system calls.
#include "syscalls.h"

#include "syscalls_real.h"

namespace {

std::thread RealThreadStart(std::function<void()> body)
{
    return std::thread(std::move(body));
}

}  // namespace

SystemCallTable &SystemCalls()
{
    static SystemCallTable table
    {
#if !defined(_WIN32)
        SystemCall<decltype(&RealOpen)>(RealOpen), SystemCall<decltype(&RealClose)>(RealClose),
            SystemCall<decltype(&RealRead)>(RealRead), SystemCall<decltype(&RealWrite)>(RealWrite),
            SystemCall<decltype(&RealPoll)>(RealPoll), SystemCall<decltype(&RealIoctl)>(RealIoctl),
            SystemCall<decltype(&RealTcgetattr)>(RealTcgetattr),
            SystemCall<decltype(&RealTcsetattr)>(RealTcsetattr),
            SystemCall<decltype(&RealTcflush)>(RealTcflush),
            SystemCall<decltype(&RealTcdrain)>(RealTcdrain),
            SystemCall<decltype(&RealFlock)>(RealFlock), SystemCall<decltype(&RealPipe)>(RealPipe),
            SystemCall<decltype(&RealFstat)>(RealFstat), SystemCall<decltype(&RealStat)>(RealStat),
#else
        SystemCall<decltype(&RealCommGetState)>(RealCommGetState),
            SystemCall<decltype(&RealCommSetState)>(RealCommSetState),
            SystemCall<decltype(&RealCommEscape)>(RealCommEscape),
            SystemCall<decltype(&RealCommSetTimeouts)>(RealCommSetTimeouts),
            SystemCall<decltype(&RealCommSetMask)>(RealCommSetMask),
            SystemCall<decltype(&RealCommDrain)>(RealCommDrain),
#endif
            SystemCall<decltype(&RealFileOpenReadWrite)>(RealFileOpenReadWrite),
            SystemCall<decltype(&RealFileCreateExclusive)>(RealFileCreateExclusive),
            SystemCall<decltype(&RealFileWrite)>(RealFileWrite),
            SystemCall<decltype(&RealFileSync)>(RealFileSync),
            SystemCall<decltype(&RealFileClose)>(RealFileClose),
            SystemCall<decltype(&RealFileReplace)>(RealFileReplace),
            SystemCall<decltype(&RealFileRemove)>(RealFileRemove),
            SystemCall<decltype(&RealFileResolve)>(RealFileResolve),
            SystemCall<decltype(&RealFileDescribe)>(RealFileDescribe),
            SystemCall<decltype(&RealFileList)>(RealFileList),
            SystemCall<decltype(&RealFileRemoveUnused)>(RealFileRemoveUnused),
            SystemCall<decltype(&RealFileOpenAppend)>(RealFileOpenAppend),
            SystemCall<decltype(&RealFileAppend)>(RealFileAppend),
            SystemCall<decltype(&RealFileTruncate)>(RealFileTruncate),
            SystemCall<decltype(&RealThreadStart)>(RealThreadStart),
    };
    return table;
}

void ResetSystemCalls()
{
    SystemCallTable &table = SystemCalls();
#if !defined(_WIN32)
    table.open.reset();
    table.close.reset();
    table.read.reset();
    table.write.reset();
    table.poll.reset();
    table.ioctl.reset();
    table.tcgetattr.reset();
    table.tcsetattr.reset();
    table.tcflush.reset();
    table.tcdrain.reset();
    table.flock.reset();
    table.pipe.reset();
    table.fstat.reset();
    table.stat.reset();
#else
    table.commGetState.reset();
    table.commSetState.reset();
    table.commEscape.reset();
    table.commSetTimeouts.reset();
    table.commSetMask.reset();
    table.commDrain.reset();
#endif
    table.fileOpenReadWrite.reset();
    table.fileCreateExclusive.reset();
    table.fileWrite.reset();
    table.fileSync.reset();
    table.fileClose.reset();
    table.fileReplace.reset();
    table.fileRemove.reset();
    table.fileResolve.reset();
    table.fileDescribe.reset();
    table.fileList.reset();
    table.fileRemoveUnused.reset();
    table.fileOpenAppend.reset();
    table.fileAppend.reset();
    table.fileTruncate.reset();
    table.threadStart.reset();
}
