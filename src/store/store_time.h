// Times in a unit store: UTC text, ISO 8601 with milliseconds and a Z
// ("2026-12-18T11:23:29.123Z"), which sorts as it reads in every database.
#pragma once

#include <chrono>
#include <string>

// `when` as the store writes it.
std::string storeTimeText(std::chrono::system_clock::time_point when);
// Now, as the store writes it.
std::string storeTimeNow();

// A time as --since and --until take it, in UTC: "2026-12-18",
// "2026-12-18T11:23", "2026-12-18 11:23:29", with or without ".mmm" and "Z".
// false with the reason in *why.
bool parseStoreTime(const std::string &text, std::string *storeText, std::string *why);
