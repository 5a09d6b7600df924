// Local time on Windows: the thread-safe localtime_s.

#include "local_time.h"

bool LocalTime(std::time_t when, std::tm *local)
{
    std::tm broken{};
    if (localtime_s(&broken, &when) != 0)
        return false;
    *local = broken;
    return true;
}

bool LocalTimeToMoment(std::tm local, std::time_t *when)
{
    local.tm_isdst = -1;  // whichever the date has
    const std::time_t moment = mktime(&local);
    if (moment == static_cast<std::time_t>(-1))
        return false;
    *when = moment;
    return true;
}
