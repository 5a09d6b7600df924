// Shut-down of the run-time and the sleeps that end early at it.
#include "delay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> shuttingDown{false};
std::mutex shutdownMutex;
std::condition_variable shutdownWake;

const Clock::time_point startTime = Clock::now();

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
