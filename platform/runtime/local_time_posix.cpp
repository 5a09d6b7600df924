// Local time on POSIX systems: the thread-safe localtime_r.

#include "local_time.h"

bool LocalTime(std::time_t when, std::tm *local)
{
    std::tm broken{};
    if (localtime_r(&when, &broken) == nullptr)
        return false;
    *local = broken;
    return true;
}
