// Worker thread, time, bounded formatting and paths.
#pragma once

#include <cstdarg>
#include <cstddef>

// ---- The worker pool -----------------------------------------------------------
// A pool of at most one thread: scheduled functions run one at a time, in the
// order scheduled. The pool lives until the program ends; at exit the
// run-time is shut down (RuntimeBeginShutdown) and the worker is joined.
typedef int (*ThreadFunctionPtr)(void *functionData);
int CmtNewThreadPool(int maxThreads, int *poolHandle);          // < 0 on failure
int CmtScheduleThreadPoolFunction(int poolHandle, ThreadFunctionPtr function,
                                  void *functionData, int *functionId);
// Waits until every function scheduled so far has ended (tests, console).
int CmtWaitForThreadPoolIdle(int poolHandle);
int CmtDiscardThreadPool(int poolHandle);

// ---- Shut-down ---------------------------------------------------------------
// Once begun, Delay returns at once and the serial layer fails fast, so a job
// still running on the worker ends promptly.
void RuntimeBeginShutdown(void);
bool RuntimeShuttingDown(void);

// ---- Time --------------------------------------------------------------------
// Sleeps that long on a monotonic clock (sub-millisecond accurate); returns
// early only at shut-down.
void Delay(double seconds);
// As Delay, but returns early once `stop` returns true: `stop` is looked at
// when the wait begins and again at each DelayWakeUp (and at shut-down).
void DelayUnless(double seconds, bool (*stop)(void));
// Makes every DelayUnless look at its stop condition again; any thread.
void DelayWakeUp(void);
// Seconds since an arbitrary start, monotonic.
double Timer(void);

// ---- Text --------------------------------------------------------------------
// Lets GCC and Clang check printf-style arguments; other compilers ignore it.
#if defined(__GNUC__)
#define KORVEX_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define KORVEX_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

// sprintf into a buffer of `size` bytes: never writes past it, always
// terminates; returns the length written (cut to fit).
int FmtN(char *buffer, size_t size, const char *format, ...) KORVEX_PRINTF_FORMAT(3, 4);
int VFmtN(char *buffer, size_t size, const char *format, va_list args);
// Fmt(buffer, format, ...) for a char array: the size comes from the array
// (a pointer does not compile) and the format is checked like printf's.
template <size_t N>
constexpr size_t FmtBufferSize(char (&)[N])
{
    return N;
}
#define Fmt(buffer, ...) FmtN((buffer), FmtBufferSize(buffer), __VA_ARGS__)
// Copies at most size - 1 bytes of text and terminates (a cut never overruns).
size_t CopyText(char *destination, size_t size, const char *text);
template <size_t N>
inline size_t CopyText(char (&destination)[N], const char *text)
{
    return CopyText(destination, N, text);
}

// ---- Files -----------------------------------------------------------------------
enum { MAX_PATHNAME_LEN = 260 };
// The directory of the running executable, without a trailing separator; -1 (and
// "") when it does not fit in `size` (ProgramDirectory in paths.h has no limit).
int GetProjectDir(char *directory, size_t size = MAX_PATHNAME_LEN);
// directory + separator + file name; < 0 when it does not fit.
int MakePathname(const char *directory, const char *fileName, char *path,
                 size_t size = MAX_PATHNAME_LEN);

// ---- Quit signals ------------------------------------------------------------------
// SIGTERM, SIGINT and SIGHUP (Windows: console close and Ctrl-C) call
// `handler` on a thread of their own, outside signal context. < 0 when that
// cannot be set up (no thread to be had): the signals keep their default
// action.
int InstallQuitSignalHandler(void (*handler)(void));
// True once a quit signal has arrived, also while its handler has yet to run:
// start-up asks this before it shows anything.
bool QuitSignalReceived(void);
