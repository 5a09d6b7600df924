// Times of the unit store and of the report. The store keeps UTC text with
// milliseconds ("2026-12-18T11:23:29.123Z"); the report shows the local time
// of the machine that writes it, with the offset from UTC.
#pragma once

#include <string>
#include <string_view>

constexpr long long MS_PER_SECOND = 1000;
constexpr long long MS_PER_HOUR = 3600 * MS_PER_SECOND;
constexpr long long MS_PER_DAY = 24 * MS_PER_HOUR;

// Days since 1970-01-01 of a date of the Gregorian calendar, and back.
long long daysFromCivil(long long year, unsigned month, unsigned day);
void civilFromDays(long long days, long long *year, unsigned *month, unsigned *day);

// A store's time as milliseconds since 1970 UTC: "YYYY-MM-DDTHH:MM:SS[.fff]Z"
// (a space for the T also). false for anything else.
bool parseStoreTime(std::string_view text, long long *ms);
// The store's text of a time.
std::string storeTimeText(long long ms);

// Seconds that local time is ahead of UTC at `ms` (0 when the system cannot say).
int localOffsetSeconds(long long ms);
// "+01:00", "-03:30".
std::string offsetText(int seconds);
// "2026-12-18 12:23" in local time; with seconds "2026-12-18 12:23:29".
std::string localTimeText(long long ms, bool withSeconds);
// The local calendar day of `ms`, as days since 1970-01-01.
long long localDay(long long ms);
// The moment the local hour that holds `ms` began.
long long localHourStart(long long ms);
// The moment the local day `day` began (its first moment that exists).
long long localDayStart(long long day);

// A time as --since and --until take it: "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or
// "YYYY-MM-DDTHH:MM[:SS]", local time unless it ends in Z or +HH:MM/-HH:MM.
// false with the reason in *why.
bool parseTimeArgument(const std::string &text, long long *ms, std::string *why);
