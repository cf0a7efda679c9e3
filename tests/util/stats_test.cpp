// Lifetime statistics: boots, time powered and time armed in whole seconds, and the reset a
// ground station asks for through STAT_RESET.
#include <gtest/gtest.h>

#include "core/frame/ZV_RTC.h"
#include "core/frame/ZV_Stats.h"
#include "tests/hal/support/test_hal.h"

namespace {

constexpr uint64_t MS = 1000;
constexpr uint64_t SEC = 1000 * MS;

class Stats : public testing::Test {
protected:
    void SetUp() override
    {
        test_hal::reset();
        // Stored values from earlier runs.
        stats.bootcount.set(41);
        stats.flttime.set(100);
        stats.runtime.set(1000);
        stats.reset.set(12345);
        stats.init();
    }

    // Runs the 1 Hz task up to time t.
    void run_until(uint64_t t_us, bool flying = false)
    {
        while (now() + SEC <= t_us) {
            test_hal::state().now_us += SEC;
            stats.set_flying(flying);
            stats.update();
        }
        test_hal::state().now_us = t_us;
    }

    static uint64_t now() { return test_hal::state().now_us; }

    ZV_Stats stats;
};

TEST_F(Stats, InitCountsTheBoot)
{
    EXPECT_EQ(stats.bootcount.get(), 42);
    EXPECT_EQ(stats.runtime.get(), 1000);
}

TEST_F(Stats, RunTimeIsStoredEveryThirtySecondsInWholeSecondsWithTheFractionCarried)
{
    // Updates at 0.5 s past each second: no flush until more than 30 s have passed.
    test_hal::state().now_us = 500 * MS;
    run_until(30 * SEC);
    stats.update();
    EXPECT_EQ(stats.runtime.get(), 1000);
    test_hal::state().now_us = 30 * SEC + 700 * MS;
    stats.update();
    EXPECT_EQ(stats.runtime.get(), 1030);
    // The 0.7 s left over counts in the next flush: 61.3 s in all give 61 s.
    test_hal::state().now_us = 61 * SEC + 300 * MS;
    stats.update();
    EXPECT_EQ(stats.runtime.get(), 1061);
    // Nothing between flushes.
    test_hal::state().now_us = 80 * SEC;
    stats.update();
    EXPECT_EQ(stats.runtime.get(), 1061);
    EXPECT_EQ(stats.flttime.get(), 100);
}

TEST_F(Stats, FlightTimeCountsOnlyWhileFlying)
{
    test_hal::state().now_us = 10 * SEC;
    stats.set_flying(true);
    test_hal::state().now_us = 25 * SEC + 600 * MS;
    // Landing counts the whole seconds flown (15); the 0.6 s is lost with the flight.
    stats.set_flying(false);
    test_hal::state().now_us = 40 * SEC;
    stats.set_flying(false);
    test_hal::state().now_us = 45 * SEC;
    stats.update();
    EXPECT_EQ(stats.flttime.get(), 115);
    EXPECT_EQ(stats.runtime.get(), 1045);
    // A second flight, still going at the next flush.
    stats.set_flying(true);
    test_hal::state().now_us = 80 * SEC + 500 * MS;
    stats.update();
    EXPECT_EQ(stats.flttime.get(), 150);
}

TEST(StatsReset, AResetAskedForClearsTheCountersAndStampsTheClock)
{
    struct Case {
        const char *name;
        bool clock_set;
        int32_t reset;
        int16_t bootcount_next_pass;
    } cases[] = {
        // 2024-01-01 00:00:00 UTC is 252460800 s after 2016-01-01; read 100 s after setting.
        {"with UTC the reset is stamped and done once", true, 252460800 + 100, 3},
        {"without UTC STAT_RESET stays 0 and the reset repeats", false, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_hal::reset();
        ZV_Stats stats;
        stats.bootcount.set(41);
        stats.flttime.set(7);
        stats.runtime.set(8);
        stats.reset.set(12345);
        stats.init();
        ZV_RTC rtc;
        test_hal::state().now_us = 100 * SEC;
        if (c.clock_set) {
            rtc.set_utc_usec(1704067200ULL * SEC, ZV_RTC::SOURCE_GPS);
        }
        test_hal::state().now_us = 200 * SEC;
        stats.reset.set(0);
        stats.update();
        EXPECT_EQ(stats.bootcount.get(), 1);
        EXPECT_EQ(stats.flttime.get(), 0);
        EXPECT_EQ(stats.runtime.get(), 0);
        EXPECT_EQ(stats.reset.get(), c.reset);
        stats.bootcount.set(3);
        test_hal::state().now_us += SEC;
        stats.update();
        EXPECT_EQ(stats.bootcount.get(), c.bootcount_next_pass);
    }
}

TEST_F(Stats, ADifferentResetValueAlsoResets)
{
    stats.reset.set(777);
    stats.update();
    EXPECT_EQ(stats.bootcount.get(), 0);
    EXPECT_EQ(stats.runtime.get(), 0);
    EXPECT_EQ(stats.reset.get(), 0);
}

} // namespace
