// Shut-down of the run-time, and time: sleeps that end early at shut-down, a
// monotonic timer.
#pragma once

#include <functional>

// Once begun, Delay returns at once and the serial layer fails fast, so a job
// still running on the worker ends promptly.
void RuntimeBeginShutdown(void);
bool RuntimeShuttingDown(void);

// Time.
// Sleeps that long on a monotonic clock (sub-millisecond accurate, and within
// microseconds while this thread holds precise timing); returns early only at
// shut-down.
void Delay(double seconds);
// As Delay, but returns early once `stop` returns true: `stop` is looked at
// when the wait begins and again at each DelayWakeUp (and at shut-down).
void DelayUnless(double seconds, const std::function<bool()> &stop);
// Makes every DelayUnless look at its stop condition again; any thread.
void DelayWakeUp(void);
// Seconds since an arbitrary start, monotonic.
double Timer(void);
