// The closing line of a successful upload.

#include "jobs/upload_summary.h"

#include <cstdio>

namespace {

constexpr double BYTES_PER_KIB = 1024.0;
constexpr double SHORT_RUN_S = 10.0;  // shown to the hundredth below this

}  // namespace

std::string uploadSummaryLine(unsigned long firmwareBytes, unsigned long records, double seconds)
{
    char time[32];
    // Two decimals below ten seconds, one from there on; a negative time is shown as 0.00 s.
    std::snprintf(time, sizeof time, seconds < SHORT_RUN_S ? "%.2f s" : "%.1f s",
                  seconds > 0.0 ? seconds : 0.0);
    char rate[48] = "";
    // Without a measured time there is nothing to divide by, and the line ends after the time.
    // 1000 bytes in 4 s give "(250 B/s)"; from 1024 bytes a second on the unit is KiB/s.
    if (seconds > 0.0) {
        const double bytesPerSecond = static_cast<double>(firmwareBytes) / seconds;
        if (bytesPerSecond >= BYTES_PER_KIB)
            std::snprintf(rate, sizeof rate, " (%.2f KiB/s)", bytesPerSecond / BYTES_PER_KIB);
        else
            std::snprintf(rate, sizeof rate, " (%.0f B/s)", bytesPerSecond);
    }
    char line[160];
    std::snprintf(line, sizeof line, "Sent %lu bytes of firmware in %lu records in %s%s.\r\n",
                  firmwareBytes, records, time, rate);
    return line;
}
