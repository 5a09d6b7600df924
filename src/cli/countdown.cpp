// The countdown of a connection attempt.

#include "countdown.h"

#include "jobs/protocol.h"

#include "utility.h"

#include <chrono>
#include <cmath>
#include <string>

namespace {

// The shown second changes at most about this long after it is due.
constexpr auto TICK = std::chrono::milliseconds(200);
constexpr double MILLISECONDS_PER_SECOND = 1000.0;

}  // namespace

std::string countdownText(double secondsLeft)
{
    // Rounded up, so 11.2 s left reads 12 and 0 appears only once the deadline is reached; a
    // passed deadline stays at 0.
    const long whole = secondsLeft > 0.0 ? static_cast<long>(std::ceil(secondsLeft)) : 0;
    return "waiting for the bootloader \xE2\x80\x94 reset the device now, " +
           std::to_string(whole) + " s left";
}

double connectAttemptSeconds(const Session &session)
{
    // With 0 the SyncCountdown constructor starts no thread and shows nothing.
    if (session.connected->load() != 0)
        return 0.0;
    const double wait =
        session.link.sendPreString ? session.link.preStringWaitMs / MILLISECONDS_PER_SECOND : 0.0;
    return wait + BOOTLOADER_SYNC_LIMIT_S;
}

SyncCountdown::SyncCountdown(double seconds, korvex::ConsoleOutput &console) : console_(console)
{
    // The deadline is fixed here as an absolute time, so late ticks do not add up.
    if (seconds > 0.0)
        thread_ = std::thread(&SyncCountdown::tick, this, Timer() + seconds);
}

SyncCountdown::~SyncCountdown()
{
    if (!thread_.joinable())
        return;
    {
        // Set under the mutex, so tick cannot test done_, miss the notification and sleep on.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Only after the join, or tick could draw the line again.
    console_.endActivity();
}

void SyncCountdown::tick(double deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::string shown;
    while (!done_) {
        const std::string text = countdownText(deadline - Timer());
        if (text != shown)
            console_.showActivity(text);
        shown = text;
        // Releases the mutex while asleep, which lets the destructor set done_; the wake-up ends
        // the wait before the tick is over.
        wake_.wait_for(lock, TICK, [this] { return done_; });
    }
}
