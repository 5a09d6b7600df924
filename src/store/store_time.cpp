// The store's times, computed from the system clock's count of the epoch
// (the calendar of UTC is arithmetic: no time zone, no system call).

#include "store/store_time.h"

#include <cstdint>
#include <cstdio>
#include <regex>

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as months 10 and 11 of the year before, so a leap day comes last
    // in its year and shifts no month after it.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is lowered by 399 first: year -1 belongs
    // to era -1, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Counted from March, the fraction gives the days before a month: 0 for March, 155 / 5 = 31
    // for April, 308 / 5 = 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t *year, unsigned *month, unsigned *day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
    // doe 146096 gives 145999 / 365 = 399, where 400 would be a year too far.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

std::string format(int64_t year, unsigned month, unsigned day, int hour, int minute, int second,
                   int millis)
{
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(year), month, day, hour, minute, second, millis);
    return text;
}

}  // namespace

std::string storeTimeText(std::chrono::system_clock::time_point when)
{
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    int64_t days = ms / 86400000;
    int64_t rest = ms % 86400000;
    // Before 1970 the remainder is negative. -1 ms gives day 0 and rest -1, which becomes day -1
    // and 86399999: 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, &year, &month, &day);
    return format(year, month, day, static_cast<int>(rest / 3600000),
                  static_cast<int>(rest / 60000 % 60), static_cast<int>(rest / 1000 % 60),
                  static_cast<int>(rest % 1000));
}

std::string storeTimeNow()
{
    return storeTimeText(std::chrono::system_clock::now());
}

bool parseStoreTime(const std::string &text, std::string *storeText, std::string *why)
{
    static const std::regex form(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?Z?$)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) {
        *why = "'" + text +
               "' is not a time in UTC (2026-12-18, 2026-12-18T11:23 or "
               "2026-12-18T11:23:29Z)";
        return false;
    }
    const int year = std::stoi(m[1]);
    const unsigned month = static_cast<unsigned>(std::stoi(m[2]));
    const unsigned day = static_cast<unsigned>(std::stoi(m[3]));
    const int hour = m[4].matched ? std::stoi(m[4]) : 0;
    const int minute = m[5].matched ? std::stoi(m[5]) : 0;
    const int second = m[6].matched ? std::stoi(m[6]) : 0;
    std::string millisText = m[7].matched ? m[7].str() : "0";
    // The digits are a fraction, so zeros go on the right: ".5" is 500 ms, not 5.
    while (millisText.size() < 3)
        millisText += '0';
    const int millis = std::stoi(millisText);
    // The date must be one of the calendar: it comes back the same.
    int64_t y = 0;
    unsigned mo = 0;
    unsigned d = 0;
    // A day past the month's end spills over: 2026-02-30 comes back as 2026-03-02 and is refused
    // below. On either refusal *storeText is left as it was.
    civilFromDays(daysFromCivil(year, month, day), &y, &mo, &d);
    if (month < 1 || month > 12 || y != year || mo != month || d != day || hour > 23 ||
        minute > 59 || second > 59) {
        *why = "'" + text + "' is no date and time of the calendar";
        return false;
    }
    *storeText = format(year, month, day, hour, minute, second, millis);
    return true;
}
