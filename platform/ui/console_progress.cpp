// The terminal lines of the console view.

#include "console_progress.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace korvex {
namespace {

// Builds the text of a terminal's bar and activity lines and prints nothing itself. ProgressLine
// takes rate and time left from EstimateProgress, writes times with ClockText and falls back on
// FitToColumns when no bar fits. Widths are counted in UTF-8 characters, not bytes, and the last
// column stays free.
constexpr int kDefaultColumns = 80;
constexpr int kWidestBar = 30;
constexpr int kNarrowestBar = 10;
constexpr int kSecondsPerMinute = 60;
constexpr double kFullPercent = 100.0;

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *pattern, ...)
{
    // Longer results are cut to 159 bytes by vsnprintf, which also writes the closing null.
    char text[160];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// UTF-8 characters in text (continuation bytes do not count).
size_t characters(const std::string &text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

int ColumnsFromEnvironment()
{
    const char *columns = std::getenv("COLUMNS");
    if (columns != nullptr) {
        char *end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        // The whole value must be a number from 1 to 9999; an empty string, "80x" and 0 all give
        // the default.
        if (end != columns && *end == '\0' && value > 0 && value < 10000)
            return static_cast<int>(value);
    }
    return kDefaultColumns;
}

ProgressEstimate EstimateProgress(long long done, long long total, double elapsedS)
{
    ProgressEstimate estimate;
    // Keeps both divisions below away from zero; the negated comparison also turns away a NaN.
    if (done <= 0 || total <= 0 || !(elapsedS > 0.0))
        return estimate;
    estimate.known = true;
    estimate.rate = static_cast<double>(done) / elapsedS;
    // 50 of 200 units in 10 s make 5 a second and 30 s left; done beyond total counts as nothing
    // left.
    estimate.secondsLeft = static_cast<double>(std::max(total - done, 0LL)) / estimate.rate;
    return estimate;
}

std::string ClockText(double seconds)
{
    const long whole = seconds > 0.0 ? static_cast<long>(seconds) : 0;
    // Minutes are not split into hours: 67.9 gives "1:07" and 3600 gives "60:00".
    return format("%ld:%02ld", whole / kSecondsPerMinute, whole % kSecondsPerMinute);
}

std::string FitToColumns(const std::string &text, int columns)
{
    const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
    size_t kept = 0;
    for (size_t k = 0; k < text.size(); ++k) {
        // Only the first byte of a character is counted, and the cut falls just before the first
        // one too many, so no character is split.
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80 && kept++ == room)
            return text.substr(0, k);
    }
    return text;
}

std::string ProgressLine(const ProgressLineParts &parts, int columns)
{
    // Clamping keeps filled between 0 and width; outside that range the casts to size_t below
    // would ask for huge strings.
    const double percent = std::min(std::max(parts.percent, 0.0), kFullPercent);
    const std::string shownPercent = format(" %3d%%", static_cast<int>(percent));
    // The parts after the bar in reading order; when the line is too long
    // the rate goes first, then the elapsed time, the counts, the time left.
    enum {
        ELAPSED,
        COUNTS,
        RATE,
        LEFT,
        PARTS
    };
    std::string optional[PARTS];
    static const int dropOrder[PARTS] = {RATE, ELAPSED, COUNTS, LEFT};
    const ProgressEstimate estimate = EstimateProgress(parts.done, parts.total, parts.elapsedS);
    optional[ELAPSED] = "  " + ClockText(parts.elapsedS);
    if (parts.total > 0) {
        optional[COUNTS] = format("  %lld/%lld %s", parts.done, parts.total, parts.unit.c_str());
        if (estimate.known)
            optional[RATE] = format("  %.0f %s/s", estimate.rate, parts.unit.c_str());
        // Adding 0.999 rounds up to whole seconds: 9.2 s left shows as 0:10, while 30.0 stays
        // 0:30.
        if (estimate.known && parts.done < parts.total)
            optional[LEFT] = "  " + ClockText(estimate.secondsLeft + 0.999) + " left";
    }

    const int room = std::max(columns - 1, 0);
    for (int dropped = 0; dropped <= PARTS; ++dropped) {
        if (dropped > 0)
            optional[dropOrder[dropped - 1]].clear();
        std::string right = shownPercent;
        for (const std::string &part : optional)
            right += part;
        // The 2 is for the brackets: 80 columns with 45 characters on the right leave 32, of which
        // the bar takes 30.
        const int barRoom = room - static_cast<int>(characters(right)) - 2;
        if (barRoom < kNarrowestBar)
            continue;
        const int width = std::min(barRoom, kWidestBar);
        const int filled = static_cast<int>(percent / kFullPercent * width + 0.5);
        std::string line = "[";
        line.append(static_cast<size_t>(filled), '#');
        line.append(static_cast<size_t>(width - filled), '.');
        return line + "]" + right;
    }
    // Reached below 18 columns, where even the percentage alone leaves no room for the narrowest
    // bar.
    return FitToColumns(format("%d%%", static_cast<int>(percent)), columns);
}

}  // namespace korvex
