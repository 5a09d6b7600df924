/*
 * Repeats takeNumber while the store answers Unreachable, sleeping between tries in short slices
 * so a stop is noticed, and returns any other status at once.
 */
#include "store/store_retry.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// How often a wait looks whether it was told to stop.
constexpr long long STOP_CHECK_MS = 50;
constexpr long long FIRST_PAUSE_MS = 1000;
constexpr long long LONGEST_PAUSE_MS = 30000;

double retryScale()
{
    const char *given = std::getenv("KORVEX_STORE_RETRY_SCALE");
    if (given == nullptr)
        return 1.0;
    char *end = nullptr;
    const double scale = std::strtod(given, &end);
    // The negated range also refuses NaN, which fails both comparisons.
    if (end == given || *end != '\0' || !(scale >= 0.001 && scale <= 1.0))
        return 1.0;
    return scale;
}

}  // namespace

long long storeRetryPauseMs(int failures)
{
    long long pause = FIRST_PAUSE_MS;
    // Six failures double 1000 five times to 32000, cut to 30000 below. Stopping at the cap keeps
    // a large count from overflowing.
    for (int k = 1; k < failures && pause < LONGEST_PAUSE_MS; ++k)
        pause *= 2;
    pause = std::min(pause, LONGEST_PAUSE_MS);
    return std::max(1LL, static_cast<long long>(static_cast<double>(pause) * retryScale()));
}

StoreStatus takeNumberWaiting(UnitStore &store, const SerialFormat &format, uint64_t *number,
                              const StoreRetry &retry)
{
    int failures = 0;
    for (;;) {
        const StoreStatus status = store.takeNumber(format, number);
        if (status.error != StoreError::Unreachable) {
            // Called only if waiting was due before, and not when the store answers with another
            // error.
            if (failures > 0 && status.ok() && retry.back)
                retry.back();
            return status;
        }
        ++failures;
        if (retry.waiting)
            retry.waiting(status.message);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(storeRetryPauseMs(failures));
        while (std::chrono::steady_clock::now() < until) {
            if (retry.stopped && retry.stopped())
                return status;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // The cast drops fractions of a millisecond; adding 1 avoids spinning on zero-length
            // sleeps at the end.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<long long>(STOP_CHECK_MS, left.count() + 1)));
        }
        // Catches a stop that came during the last slice, before another number is taken.
        if (retry.stopped && retry.stopped())
            return status;
    }
}
