// Times of the unit store and of the report.

#include "report/report_time.h"

#include "local_time.h"

#include <cstdio>
#include <ctime>

namespace {

// `count` decimal digits at text[at], into *value.
bool digits(std::string_view text, size_t at, size_t count, long long *value)
{
    // The length test comes before any character is read, so a short text fails here, and *value
    // changes only on success. Callers ask for 2 or 4 digits, far from overflowing v.
    if (at + count > text.size())
        return false;
    long long v = 0;
    for (size_t k = at; k < at + count; ++k) {
        if (text[k] < '0' || text[k] > '9')
            return false;
        v = v * 10 + (text[k] - '0');
    }
    *value = v;
    return true;
}

unsigned daysInMonth(long long year, unsigned month)
{
    // month must be 1 to 12, since it indexes this table. 1900 has no leap day, 2000 has one.
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Date and time of day as written, without a zone: milliseconds as if UTC.
// *end: where the text after them begins.
bool parseWallTime(std::string_view text, bool timeNeeded, long long *ms, size_t *end)
{
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    // The size test stands before text[4] and text[7], because digits() has vouched for four
    // characters only.
    if (!digits(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' ||
        !digits(text, 5, 2, &month) || text[7] != '-' || !digits(text, 8, 2, &day))
        return false;
    // The month is checked first, as daysInMonth() indexes with it. 2026-02-29 fails here.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<unsigned>(month)))
        return false;
    size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        // For "2026-12-18T12:23" the hour is read at 11, the colon at 13 and the minute at 14,
        // which leaves at on 16, the end.
        if (!digits(text, at + 1, 2, &hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, &minute))
            return false;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, &second))
                return false;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                size_t k = at + 1;
                // Scale is the worth of the next digit in milliseconds: ".5" gives 500, ".1239"
                // gives 100 + 20 + 3. From the fourth digit on it is 0, so further digits are
                // accepted but dropped.
                long long scale = 100;
                while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
                    milli += (text[k] - '0') * scale;
                    scale /= 10;
                    ++k;
                }
                if (k == at + 1)
                    return false;
                at = k;
            }
        }
        // A leap second written as :60 is refused.
        if (hour > 23 || minute > 59 || second > 59)
            return false;
    } else if (timeNeeded) {
        return false;
    }
    *ms = ((daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 24 +
            hour) *
               60 +
           minute) *
              60000 +
          second * 1000 + milli;
    *end = at;
    return true;
}

// Floor division for times before 1970.
long long floorDiv(long long a, long long b)
{
    // Plain division rounds towards zero: -1 / 1000 is 0, and the correction makes it -1. An exact
    // -1000 / 1000 stays -1.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

long long daysFromCivil(long long year, unsigned month, unsigned day)
{
    // Years are counted from March, so that a leap day is the last day of its year; January and
    // February belong to the year before.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01, era is 4, yoe
    // 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long days, long long *year, unsigned *month, unsigned *day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // The leap days are taken out before dividing by 365. The last term matters on the final day
    // of an era only: doe 146096 gives 145999 / 365 = 399, where 400 would be one year too many.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0, so 10 and 11 are January and February, for which the year
    // goes up by one again.
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<long long>(yoe) + era * 400 + (*month <= 2);
}

bool parseStoreTime(std::string_view text, long long *ms)
{
    size_t end = 0;
    long long value = 0;
    // Exactly one character may follow the time, and the size comparison guards the read of
    // text[end].
    if (!parseWallTime(text, true, &value, &end) || end + 1 != text.size() || text[end] != 'Z')
        return false;
    *ms = value;
    return true;
}

std::string storeTimeText(long long ms)
{
    // Rounding down keeps inDay from 0 to MS_PER_DAY - 1 before 1970 too: -1 is day -1 with
    // 86399999 left, "1969-12-31T23:59:59.999Z".
    const long long days = floorDiv(ms, MS_PER_DAY);
    const long long inDay = ms - days * MS_PER_DAY;
    long long year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, &year, &month, &day);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", year, month,
                  day, inDay / MS_PER_HOUR, inDay / 60000 % 60, inDay / 1000 % 60, inDay % 1000);
    return text;
}

int localOffsetSeconds(long long ms)
{
    const long long seconds = floorDiv(ms, MS_PER_SECOND);
    std::tm local{};
    if (!LocalTime(static_cast<std::time_t>(seconds), &local))
        return 0;
    // The local fields are counted as if they were UTC, so the difference from the true seconds is
    // the offset: 12:23:29 local at 11:23:29 UTC gives 3600.
    const long long asUtc =
        ((daysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                        static_cast<unsigned>(local.tm_mday)) *
              24 +
          local.tm_hour) *
             60 +
         local.tm_min) *
            60 +
        local.tm_sec;
    return static_cast<int>(asUtc - seconds);
}

std::string offsetText(int seconds)
{
    const char sign = seconds < 0 ? '-' : '+';
    // The sign is split off so that division and remainder work on a positive number: -12600 gives
    // '-', 3 and 30. Seconds short of a full minute are dropped.
    const int magnitude = seconds < 0 ? -seconds : seconds;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", sign, magnitude / 3600, magnitude / 60 % 60);
    return text;
}

std::string localTimeText(long long ms, bool withSeconds)
{
    const long long local = ms + localOffsetSeconds(ms) * MS_PER_SECOND;
    const std::string text = storeTimeText(local);  // "2026-12-18T12:23:29.123Z"
    // The cuts rely on the fixed columns of storeTimeText(): the date at 0, the time at 11.
    return text.substr(0, 10) + " " + text.substr(11, withSeconds ? 8 : 5);
}

long long localDay(long long ms)
{
    return floorDiv(ms + localOffsetSeconds(ms) * MS_PER_SECOND, MS_PER_DAY);
}

long long localHourStart(long long ms)
{
    const long long offset = localOffsetSeconds(ms) * MS_PER_SECOND;
    // Rounding is done in local time because an offset need not be whole hours: at +05:30, 11:10
    // UTC is 16:40 local, and that hour began at 10:30 UTC.
    return floorDiv(ms + offset, MS_PER_HOUR) * MS_PER_HOUR - offset;
}

namespace {

// The moment whose local wall time is `wall` (milliseconds as if UTC); in a
// gap of a clock change, the moment after it.
long long fromLocalWall(long long wall)
{
    long long guess = wall - localOffsetSeconds(wall) * MS_PER_SECOND;
    // The first guess took the offset at the wrong moment. Where +01:00 becomes +02:00 at 01:00
    // UTC, wall time 01:30 first gives 23:30 UTC; the offset there is +01:00, which corrects it to
    // 00:30.
    guess = wall - localOffsetSeconds(guess) * MS_PER_SECOND;
    return guess;
}

}  // namespace

// If clocks go from -03:00 to -02:00 at midnight, the guess is 02:00 UTC, still 23:00 of the day
// before; the next hour start, 03:00 UTC, is the day's first moment.
long long localDayStart(long long day)
{
    const long long start = fromLocalWall(day * MS_PER_DAY);
    // Within a clock change the guess may fall into the day before.
    return localDay(start) < day ? localHourStart(start) + MS_PER_HOUR : start;
}

bool parseTimeArgument(const std::string &text, long long *ms, std::string *why)
{
    long long wall = 0;
    size_t end = 0;
    if (!parseWallTime(text, false, &wall, &end)) {
        *why = "'" + text +
               "' is not a time (YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DDTHH:MM:SS, "
               "local time unless Z or +HH:MM follows)";
        return false;
    }
    const std::string rest = text.substr(end);
    // With no zone the wall time is local; a bare date stands for the start of that day.
    if (rest.empty()) {
        *ms = fromLocalWall(wall);
        return true;
    }
    if (rest == "Z") {
        *ms = wall;
        return true;
    }
    long long hours = 0, minutes = 0;
    // The size test guards the indexing and refuses trailing text; "+0100" without a colon fails
    // too.
    if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 2, &hours) &&
        rest[3] == ':' && digits(rest, 4, 2, &minutes) && hours <= 23 && minutes <= 59) {
        // A zone ahead of UTC is subtracted: 12:00+01:00 is 11:00 UTC.
        const long long offset = (hours * 60 + minutes) * 60000;
        *ms = rest[0] == '+' ? wall - offset : wall + offset;
        return true;
    }
    *why = "'" + text + "': '" + rest + "' is no zone (Z, +HH:MM or -HH:MM)";
    return false;
}
