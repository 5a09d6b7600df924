// Windows rounds sleeps and waits up to the system timer period (15.6 ms by
// default); a 1 ms period is asked for while precise timing is held. Where
// the system offers a high-resolution waitable timer (Windows 10 1803 and
// later) the short sleeps of a precise Delay use it instead, which wakes
// far closer to the deadline than the 1 ms tick.

#include "timing.h"

#include <windows.h>
// After windows.h, which defines its types.
#include <timeapi.h>

#if defined(_MSC_VER)
#pragma comment(lib, "winmm.lib")
#endif

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

constexpr UINT kPrecisePeriodMs = 1;

thread_local int preciseDepth = 0;

// This thread's high-resolution timer, made at its first precise sleep;
// null where the system has none.
class HighResolutionTimer {
public:
    HANDLE get()
    {
        if (!tried_) {
            tried_ = true;
            handle_ = CreateWaitableTimerExW(
                nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        }
        return handle_;
    }
    ~HighResolutionTimer()
    {
        if (handle_)
            CloseHandle(handle_);
    }

private:
    bool tried_ = false;
    HANDLE handle_ = nullptr;
};

thread_local HighResolutionTimer highResolutionTimer;

}  // namespace

void BeginPreciseTiming(void)
{
    if (preciseDepth++ == 0)
        timeBeginPeriod(kPrecisePeriodMs);
}

void EndPreciseTiming(void)
{
    if (preciseDepth == 0 || --preciseDepth > 0)
        return;
    timeEndPeriod(kPrecisePeriodMs);
}

bool PreciseTimingHeld(void)
{
    return preciseDepth > 0;
}

bool SleepPreciselyUntil(std::chrono::steady_clock::time_point until)
{
    const HANDLE timer = highResolutionTimer.get();
    if (!timer)
        return false;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return true;
    // Relative due times are negative, in 100 ns units.
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() / 100);
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
        return false;
    return WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
}
