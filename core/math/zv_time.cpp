/*
 * Converts calendar fields to epoch seconds with integer arithmetic alone, normalizing the month
 * first and then counting whole days.
 */
#include "core/math/zv_time.h"

static bool is_leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || (year % 400 == 0);
}

// Leap years from year 1 up to and including year.
static int64_t leaps_through(int64_t year)
{
    return year / 4 - year / 100 + year / 400;
}

int64_t zv_mktime(const struct tm *t)
{
    static const uint16_t days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

    int64_t year = int64_t(t->tm_year);
    if (year < 70) {
        return -1;
    }
    // Floor division keeps a negative month inside the table.
    int64_t mon = int64_t(t->tm_mon);
    // Division truncates toward zero, so month -1 leaves carry 0 and is corrected to month 11 of
    // the previous year.
    int64_t carry = mon / 12;
    mon -= carry * 12;
    if (mon < 0) {
        mon += 12;
        carry -= 1;
    }
    year += carry;
    if (year < 70) {
        return -1;
    }

    const int64_t full_year = year + 1900;
    // 477 leap years precede 1970 (492 - 19 + 4 through 1969).
    int64_t days = (year - 70) * 365 + (leaps_through(full_year - 1) - 477);
    days += days_before_month[mon];
    if (mon > 1 && is_leap(full_year)) {
        days += 1;
    }
    days += int64_t(t->tm_mday) - 1;
    return days * 86400 + int64_t(t->tm_hour) * 3600 + int64_t(t->tm_min) * 60 + int64_t(t->tm_sec);
}
