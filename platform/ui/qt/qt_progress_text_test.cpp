// Both window views say the same on their progress bars: the Qt bar's format
// with its percentage filled in is the plain text the Win32 view draws.

#include "qt_progress_text.h"
#include "view_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

TEST(ProgressText, TheQtBarAndThePlainTextAgree)
{
    struct Step {
        double percent;
        const char *text;
        long long done, total;
        const char *unit;
        int afterMs;
    };
    // One piece of work after another, as an upload reports it.
    const std::vector<Step> steps = {
        {0.0, "", 0, 0, "", 0},
        {12.5, "Flash", 0, 0, "", 10},
        {2.0, "", 10, 500, "records", 20},
        {40.0, "", 200, 500, "records", 1500},
        {99.99, "", 499, 500, "records", 3000},
        {100.0, "", 500, 500, "records", 3100},
        {3.0, "EEPROM", 1, 40, "lines", 3200},
        {50.0, "EEPROM", 20, 40, "lines", 250000},
        {101.0, "", 0, 0, "", 250001},
    };
    korvex::ProgressClock qtClock;
    korvex::ProgressRate rate;
    const Clock::time_point start = Clock::now();
    for (const Step &step : steps) {
        korvex::ControlState s;
        s.progressBar = true;
        s.doubleValue = step.percent;
        s.progressText = step.text;
        s.progressDone = step.done;
        s.progressTotal = step.total;
        s.progressUnit = step.unit;
        const Clock::time_point now = start + std::chrono::milliseconds(step.afterMs);
        QString qt = korvex::progressBarFormat(s, &qtClock, now);
        qt.replace(QStringLiteral("%p"),
                   QString::number(static_cast<int>(std::min(std::max(step.percent, 0.0), 100.0))));
        EXPECT_EQ(qt.toStdString(), korvex::ProgressBarText(s, &rate, now)) << step.afterMs;
    }
}

}  // namespace
