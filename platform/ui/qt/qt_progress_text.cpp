/*
 * Builds the bar's text for Qt, leaving %p for the bar to fill in, and estimates the time left
 * from the average rate since the present piece of work began. Start time and start count live in
 * the caller's ProgressClock, so successive calls for one bar need the same clock.
 */
#include "qt_progress_text.h"

#include "qt_widgets.h"

#include <algorithm>
#include <cmath>

namespace korvex {

QString durationText(double seconds)
{
    // Rounding comes before the split, so 59.6 gives "1 min 00 s"; anything shorter than a second
    // shows as 1 s.
    const long whole = std::max(1L, std::lround(seconds));
    if (whole < 60)
        return QStringLiteral("%1 s").arg(whole);
    return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString progressBarFormat(const ControlState &s, ProgressClock *clock,
                          std::chrono::steady_clock::time_point now)
{
    QString format = s.progressText.empty()
                         ? QStringLiteral("%p %")
                         : displayText(s.progressText) + QStringLiteral("  %p %");
    if (s.progressTotal <= 0) {
        // Stopped here so that the next counted work restarts the clock even with the same total.
        clock->running = false;
        return format;
    }
    // A new piece of work: other total, or counts that went back.
    if (!clock->running || clock->total != s.progressTotal || s.progressDone < clock->startDone) {
        clock->running = true;
        clock->start = now;
        clock->startDone = s.progressDone;
        clock->total = s.progressTotal;
    }
    format += QStringLiteral("  (%1 of %2 %3")
                  .arg(s.progressDone)
                  .arg(s.progressTotal)
                  .arg(displayText(s.progressUnit));
    const double elapsed = std::chrono::duration<double>(now - clock->start).count();
    const long long done = s.progressDone - clock->startDone;
    if (s.progressDone < s.progressTotal && elapsed >= kProgressRateAfterS && done > 0) {
        // With 200 of 500 done, 190 of them in 1.48 s, 300 * 1.48 / 190 is about 2.3, shown as "2
        // s".
        const double left = (s.progressTotal - s.progressDone) * elapsed / done;
        format += QStringLiteral(", ") + durationText(left) + QStringLiteral(" left");
    }
    return format + QLatin1Char(')');
}

}  // namespace korvex
