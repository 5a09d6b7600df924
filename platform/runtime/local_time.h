// The calendar time of the place the program runs in.
#pragma once

#include <ctime>

// `when` broken down in local time into *local: true, or false when the
// system cannot (then *local is unchanged). Any thread.
bool LocalTime(std::time_t when, std::tm *local);
