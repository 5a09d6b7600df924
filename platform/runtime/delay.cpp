// Shut-down of the run-time and the sleeps that end early at it.
#include "delay.h"

#include "timing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> shuttingDown{false};
std::mutex shutdownMutex;
std::condition_variable shutdownWake;

const Clock::time_point startTime = Clock::now();

// A precise Delay sleeps until shortly before its deadline and waits out the
// rest awake. How early to wake is learnt from how late this thread's
// sleeps woke (tens of microseconds on an idle Linux, up to a timer tick
// elsewhere), so that the awake part, which costs CPU, stays short.
constexpr Clock::duration kWakeMarginFloor = std::chrono::microseconds(20);
constexpr Clock::duration kWakeMarginCeiling = std::chrono::milliseconds(3);
// Sleeps longer than this use the ordinary wait, which shut-down interrupts.
constexpr Clock::duration kSystemSleepLongest = std::chrono::milliseconds(50);
thread_local Clock::duration typicalLateness = std::chrono::microseconds(100);

// True when shut-down ended the sleep.
bool sleepUntil(Clock::time_point until)
{
    if (until - Clock::now() <= kSystemSleepLongest && SleepPreciselyUntil(until))
        return shuttingDown.load();
    std::unique_lock<std::mutex> lock(shutdownMutex);
    return shutdownWake.wait_until(lock, until, [] { return shuttingDown.load(); });
}

void preciseDelayUntil(Clock::time_point deadline)
{
    const Clock::duration margin =
        std::clamp(typicalLateness + kWakeMarginFloor, kWakeMarginFloor, kWakeMarginCeiling);
    const Clock::time_point wakeAt = deadline - margin;
    if (wakeAt > Clock::now()) {
        if (sleepUntil(wakeAt))
            return;
        // The margin follows the late wake-ups closely and the early ones
        // slowly, so that it covers nearly all of them; one stall of the
        // machine must still not make every later pause spin.
        const Clock::duration late = std::min(Clock::now() - wakeAt, kWakeMarginCeiling);
        if (late > typicalLateness)
            typicalLateness += (late - typicalLateness) / 2;
        else
            typicalLateness -= (typicalLateness - late) / 16;
    }
    while (Clock::now() < deadline && !shuttingDown.load())
        std::this_thread::yield();
}

}  // namespace

void RuntimeBeginShutdown(void)
{
    {
        std::lock_guard<std::mutex> lock(shutdownMutex);
        shuttingDown = true;
    }
    shutdownWake.notify_all();
}

bool RuntimeShuttingDown(void)
{
    return shuttingDown.load();
}

void Delay(double seconds)
{
    if (!(seconds > 0.0))
        return;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    if (PreciseTimingHeld()) {
        preciseDelayUntil(deadline);
        return;
    }
    std::unique_lock<std::mutex> lock(shutdownMutex);
    shutdownWake.wait_until(lock, deadline, [] { return shuttingDown.load(); });
}

void DelayUnless(double seconds, const std::function<bool()> &stop)
{
    if (!(seconds > 0.0))
        return;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> lock(shutdownMutex);
    shutdownWake.wait_until(lock, deadline,
                            [&stop] { return shuttingDown.load() || (stop && stop()); });
}

void DelayWakeUp(void)
{
    // Taking the lock orders the caller's change before the waiters' next look.
    {
        std::lock_guard<std::mutex> lock(shutdownMutex);
    }
    shutdownWake.notify_all();
}

double Timer(void)
{
    return std::chrono::duration<double>(Clock::now() - startTime).count();
}
