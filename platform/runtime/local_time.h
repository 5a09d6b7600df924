// The calendar time of the place the program runs in.
#pragma once

#include <ctime>

// `when` broken down in local time into *local: true, or false when the
// system cannot (then *local is unchanged). Any thread.
bool LocalTime(std::time_t when, std::tm *local);

// The moment that `local` (a date and time of the local clock) names, in
// *when: true, or false when the system cannot tell. Any thread.
bool LocalTimeToMoment(std::tm local, std::time_t *when);
