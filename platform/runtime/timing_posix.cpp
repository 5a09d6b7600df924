// POSIX sleeps run on a monotonic clock and are precise already. Linux lets
// each thread's timed waits end up to its "timer slack" late (50 us by
// default); while precise timing is held the thread asks for none, which
// takes that much off every short pause.

#include "timing.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

thread_local int preciseDepth = 0;

#if defined(__linux__)
constexpr unsigned long kPreciseSlackNs = 1;  // 0 would mean "back to the default"
thread_local long savedSlackNs = -1;
#endif

}  // namespace

void BeginPreciseTiming(void)
{
    if (preciseDepth++ > 0)
        return;
#if defined(__linux__)
    savedSlackNs = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, kPreciseSlackNs, 0, 0, 0);
#endif
}

void EndPreciseTiming(void)
{
    if (preciseDepth == 0 || --preciseDepth > 0)
        return;
#if defined(__linux__)
    if (savedSlackNs > 0)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(savedSlackNs), 0, 0, 0);
#endif
}

bool PreciseTimingHeld(void)
{
    return preciseDepth > 0;
}

// A timed wait on a condition variable is as good as any sleep here.
bool SleepPreciselyUntil(std::chrono::steady_clock::time_point)
{
    return false;
}
