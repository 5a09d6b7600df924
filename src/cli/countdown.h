// The countdown of a connection attempt on the terminal: how long korvex-flash
// still waits for the bootloader, so that the operator knows when to reset.
#pragma once

#include "state/session.h"

#include "console_output.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Shows "waiting for the bootloader — reset the device now, N s left" as the
// console's activity line (on standard error's terminal, where the progress
// bar would be drawn) until the object goes. seconds: the longest the
// attempt can take from now on.
class SyncCountdown {
public:
    SyncCountdown(double seconds, korvex::ConsoleOutput &console);
    ~SyncCountdown();
    SyncCountdown(const SyncCountdown &) = delete;
    SyncCountdown &operator=(const SyncCountdown &) = delete;

private:
    void tick(double deadline);

    korvex::ConsoleOutput &console_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// The longest the next attempt of the session can take: the wait after the
// pre-string and the synchronisation limit. 0 when its link is connected
// (the next connectJob disconnects).
double connectAttemptSeconds(const Session &session);

// "waiting for the bootloader — reset the device now, 12 s left"
std::string countdownText(double secondsLeft);
