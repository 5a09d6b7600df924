// Windows rounds sleeps and waits up to the system timer period (15.6 ms by
// default); a 1 ms period is asked for while precise timing is held. The
// system counts the requests itself, so nested pairs need no bookkeeping.

#include "timing.h"

#include <windows.h>
// After windows.h, which defines its types.
#include <timeapi.h>

#if defined(_MSC_VER)
#pragma comment(lib, "winmm.lib")
#endif

namespace {
constexpr UINT kPrecisePeriodMs = 1;
}

void BeginPreciseTiming(void)
{
    timeBeginPeriod(kPrecisePeriodMs);
}

void EndPreciseTiming(void)
{
    timeEndPeriod(kPrecisePeriodMs);
}
