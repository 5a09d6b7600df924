// The wait for a lock file's lock: in short steps, so that a stop ends it and
// a lock that another program keeps is given up, never waited for for good.
#include "file_lock.h"

#include "platform_result.h"
#include "syscalls.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Between two tries: short enough that a stop ends the wait at once.
constexpr auto LOCK_STEP = std::chrono::milliseconds(20);
constexpr const char *TIME_SCALE_VARIABLE = "KORVEX_LOCK_TIME_SCALE";

}  // namespace

double LockWaitScale() noexcept
{
    const char *text = std::getenv(TIME_SCALE_VARIABLE);
    if (text == nullptr || *text == '\0')
        return 1.0;
    char *end = nullptr;
    const double scale = std::strtod(text, &end);
    // The whole text must be a number above 0: "0.1" gives 0.1, while "0.1x", "-2" and "abc" fall
    // back to 1.
    return end != nullptr && *end == '\0' && scale > 0.0 ? scale : 1.0;
}

int LockFile(const char *path, const LockWait &wait, std::string *reason) noexcept
{
    try {
        const int descriptor = OpenLockFile(path, reason);
        if (descriptor < 0)
            return descriptor;
        using Clock = std::chrono::steady_clock;
        const double scale = LockWaitScale();
        // Both times count from here, not from each other: at a scale of 0.1 the default waits
        // give a notice after 1 second and an end after 6.
        const auto begun = Clock::now();
        const auto after = [&](double seconds) {
            return begun + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds * scale));
        };
        const auto notice = after(wait.noticeSeconds);
        const auto giveUp = after(wait.giveUpSeconds);
        bool told = false;
        for (;;) {
            // The try comes before the looks at stop and clock, so a free lock is taken even when
            // a stop is already asked or the wait time is 0.
            const int taken = TryLockFile(descriptor, reason);
            if (taken == 1)
                return descriptor;
            if (taken < 0) {
                // No descriptor goes back to the caller on this path, so it is closed here; on
                // success the caller owns it and ends the lock with UnlockFile.
                UnlockFile(descriptor);
                return taken;
            }
            const auto now = Clock::now();
            if (wait.stop && wait.stop()) {
                UnlockFile(descriptor);
                const std::string words = "was not taken: the wait was stopped";
                if (reason)
                    *reason = words;
                return PlatformFail(kPlatformClosed, words);
            }
            // Tested before the notice, so a wait whose two times have both passed since the last
            // try ends without calling `waiting`.
            if (now >= giveUp) {
                UnlockFile(descriptor);
                const std::string words = "is held by another program";
                if (reason)
                    *reason = words;
                return PlatformFail(kPlatformTimeout, words, PlatformCause::kBusy);
            }
            if (!told && now >= notice) {
                told = true;
                if (wait.waiting)
                    wait.waiting();
            }
            std::this_thread::sleep_for(LOCK_STEP);
        }
    } catch (...) {
        return kPlatformOutOfMemory;
    }
}

bool LockableFile(const char *path) noexcept
{
    try {
        const int kind = SystemCalls().fileDescribe(path, nullptr);
        // A missing file counts as lockable; a directory, or a path that fails for another reason,
        // does not.
        return kind == 0 || kind == kFileMissing;
    } catch (...) {
        return false;
    }
}
