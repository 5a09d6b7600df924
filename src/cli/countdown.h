// The countdown of a connection attempt on the terminal: how long korvex-flash
// still waits for the bootloader, so that the operator knows when to reset.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Shows "waiting for the bootloader — reset the device now, N s left" on
// standard error's terminal (where the progress bar would be drawn) until the
// object goes. seconds: the longest the attempt can take from now on.
class SyncCountdown {
public:
    explicit SyncCountdown(double seconds);
    ~SyncCountdown();
    SyncCountdown(const SyncCountdown &) = delete;
    SyncCountdown &operator=(const SyncCountdown &) = delete;

private:
    void tick(double deadline);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// The longest the next attempt with the present settings can take: the wait
// after the pre-string and the synchronisation limit. 0 when connected (the
// next connectJob disconnects).
double connectAttemptSeconds(void);

// "waiting for the bootloader — reset the device now, 12 s left"
std::string countdownText(double secondsLeft);
