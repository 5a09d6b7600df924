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
