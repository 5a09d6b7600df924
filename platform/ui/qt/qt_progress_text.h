// The text of a progress bar: its percentage, the work behind it when that
// is known ("1200 of 4098 records"), and the time left at the rate so far.
#pragma once

#include "panel_model.h"

#include <QString>

#include <chrono>

namespace korvex {

// When the counts of the present piece of work began, for its rate.
struct ProgressClock {
    bool running = false;
    std::chrono::steady_clock::time_point start;
    long long startDone = 0;
    long long total = 0;
};

// Time left is shown once the work has run this long (a rate from the first
// few lines says little).
constexpr double kProgressRateAfterS = 1.0;

QString progressBarFormat(const ControlState &state, ProgressClock *clock,
                          std::chrono::steady_clock::time_point now);

// "45 s", "3 min 07 s".
QString durationText(double seconds);

}  // namespace korvex
