// Timer resolution for the short pauses of the serial protocols.
//
// Some systems round every sleep up to a coarse timer tick (Windows: 15.6 ms
// unless a program asks for 1 ms), which would stretch a pause of a few
// milliseconds to several times its length. And even a precise sleep wakes
// a little late, which over thousands of record lines adds up. While precise
// timing is held on a thread, its Delay wakes shortly before the deadline and
// waits out the rest awake, so the pause ends within microseconds of it.
// Pairs may nest and any thread may call them; each Begin needs one End on
// the same thread.
#pragma once

#include <chrono>

void BeginPreciseTiming(void);
void EndPreciseTiming(void);
// True while this thread holds precise timing.
bool PreciseTimingHeld(void);

// The system's best sleep until `until` for the awake-finished Delay, when it
// has one better than an ordinary timed wait (Windows: a high-resolution
// waitable timer); false when it slept not at all and the caller should wait
// as usual. Used for sleeps of a few milliseconds only.
bool SleepPreciselyUntil(std::chrono::steady_clock::time_point until);

// Holds precise timing for the life of the object.
class PreciseTimingScope {
public:
    PreciseTimingScope() { BeginPreciseTiming(); }
    ~PreciseTimingScope() { EndPreciseTiming(); }
    PreciseTimingScope(const PreciseTimingScope &) = delete;
    PreciseTimingScope &operator=(const PreciseTimingScope &) = delete;
};
