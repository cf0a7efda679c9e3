/*
 * Checks zv_mktime, which turns a calendar date into seconds since the start of 1970, around leap
 * days, before the epoch and with months outside 0 to 11.
 */
#include <gtest/gtest.h>

#include "core/math/zv_time.h"

namespace {

// Takes the full year, but mon counts from 0 as in struct tm, so 2 is March.
struct tm make_tm(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

} // namespace

TEST(Time, MktimeKnownDates)
{
    struct Case {
        struct tm t;
        int64_t expected;
    };
    const Case cases[] = {
        {make_tm(1970, 0, 1), 0},
        {make_tm(2000, 2, 1), 951868800},
        {make_tm(2000, 1, 29, 12, 0, 0), 951825600},
        {make_tm(1969, 11, 31), -1},
        {make_tm(2022, 0, 1), 1640995200},
        {make_tm(2100, 2, 1), 4107542400},
        // Months past 11 carry into the next year, negative ones into the previous.
        {make_tm(2021, 12, 1), 1640995200},
        {make_tm(2022, -1, 1), 1638316800},
        {make_tm(1970, -1, 1), -1},
        {make_tm(2024, -25, 1), 1638316800},
    };
    // Month -25 of 2024 is -3 * 12 + 11, so December 2021. Dates before 1970 give -1.
    for (const Case &c : cases) {
        EXPECT_EQ(zv_mktime(&c.t), c.expected) << c.t.tm_year << "-" << c.t.tm_mon << "-" << c.t.tm_mday;
    }
}
