// The UTC clock: which source may set it and when, and the time-of-day split.
#include <gtest/gtest.h>

#include <vector>

#include "core/frame/ZV_RTC.h"
#include "tests/hal/support/test_hal.h"

namespace {

// Microseconds in a second, the unit of the times in this file except for the milliseconds in the
// time-of-day split.
constexpr uint64_t SEC = 1000000ULL;
constexpr uint64_t UTC_2022 = 1640995200ULL * SEC;  // 2022-01-01 00:00:00
constexpr uint64_t UTC_2024 = 1704067200ULL * SEC;  // 2024-01-01 00:00:00

// The handler is a plain function without a context, so what it receives is kept here, outside the
// fixture.
std::vector<uint64_t> handed_out;
void record_set(uint64_t utc)
{
    handed_out.push_back(utc);
}

class Rtc : public testing::Test {
protected:
    void SetUp() override
    {
        test_hal::reset();
        // The system clock starts away from zero, so mixing up UTC and time since boot would show
        // in the results.
        test_hal::state().now_us = 5 * SEC;
        handed_out.clear();
        ZV_RTC::set_handler(record_set);
    }
    // The handler is shared by all clocks, so it is removed before other tests run.
    void TearDown() override { ZV_RTC::set_handler(nullptr); }

    uint64_t utc() const
    {
        uint64_t t = 0;
        EXPECT_TRUE(rtc.get_utc_usec(t));
        return t;
    }

    ZV_RTC rtc;
};

// One call to the clock, and whether it should be accepted.
struct SetStep {
    ZV_RTC::source_type source;
    uint64_t utc;
    bool takes;
};

struct SetCase {
    const char *name;
    // A bit mask of allowed sources; 7 sets the lowest three bits, which cover the three sources
    // used here.
    int8_t types;
    std::vector<SetStep> steps;
};

TEST_F(Rtc, OnlyABetterAllowedSourceWithALaterValidTimeSetsTheClock)
{
    const SetCase cases[] = {
        {"default: the hardware clock and SYSTEM_TIME are not allowed, the GPS is",
         ZV_RTC::ALLOW_GPS,
         {{ZV_RTC::SOURCE_HW, UTC_2024, false},
          {ZV_RTC::SOURCE_MAVLINK_SYSTEM_TIME, UTC_2024, false},
          {ZV_RTC::SOURCE_GPS, UTC_2024, true}}},
        {"all allowed: SYSTEM_TIME is replaced by the GPS, and not heard after it",
         7,
         {{ZV_RTC::SOURCE_MAVLINK_SYSTEM_TIME, UTC_2024, true},
          {ZV_RTC::SOURCE_GPS, UTC_2024 + 10 * SEC, true},
          {ZV_RTC::SOURCE_MAVLINK_SYSTEM_TIME, UTC_2024 + 20 * SEC, false}}},
        {"a source sets the clock once",
         7,
         {{ZV_RTC::SOURCE_HW, UTC_2024, true}, {ZV_RTC::SOURCE_HW, UTC_2024 + SEC, false}}},
        {"a time before 2022 is refused, 2022-01-01 itself is taken",
         ZV_RTC::ALLOW_GPS,
         {{ZV_RTC::SOURCE_GPS, UTC_2022 - 86400 * SEC, false}, {ZV_RTC::SOURCE_GPS, UTC_2022, true}}},
        {"a better source may not move the clock backwards",
         7,
         {{ZV_RTC::SOURCE_HW, UTC_2024, true},
          {ZV_RTC::SOURCE_GPS, UTC_2024 - SEC, false},
          {ZV_RTC::SOURCE_GPS, UTC_2024, true}}},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock for each case, since a source that has been accepted shuts out itself and
        // lesser ones for good.
        ZV_RTC clock;
        clock.allowed_types.set(c.types);
        handed_out.clear();
        uint64_t expected_utc = 0;
        ZV_RTC::source_type expected_source = ZV_RTC::SOURCE_NONE;
        std::vector<uint64_t> expected_handed;
        for (const SetStep &s : c.steps) {
            clock.set_utc_usec(s.utc, s.source);
            // Expectations move only on an accepted step, so a refused one must leave the source,
            // the time and the handler's list as they were. A refusal does not use up the source's
            // turn: in the last case the GPS is turned down for going back a second, then taken
            // with an equal time.
            if (s.takes) {
                expected_utc = s.utc;
                expected_source = s.source;
                expected_handed.push_back(s.utc);
            }
            EXPECT_EQ(clock.get_source_type(), expected_source);
        }
        uint64_t t = 0;
        // Simulated time stands still here, so the value read is exactly the last one accepted.
        ASSERT_TRUE(clock.get_utc_usec(t));
        EXPECT_EQ(t, expected_utc);
        EXPECT_EQ(handed_out, expected_handed);
    }
}

TEST_F(Rtc, UnsetUntilASourceSetsItThenRunsWithTheSystemClock)
{
    // A marker that must survive the failed read.
    uint64_t t = 123;
    EXPECT_FALSE(rtc.get_utc_usec(t));
    EXPECT_EQ(t, 123u);
    uint8_t h, m, s;
    uint16_t ms;
    EXPECT_FALSE(rtc.get_system_clock_utc(h, m, s, ms));

    // 2024-01-01 13:45:30.250
    rtc.set_utc_usec(UTC_2024 + (13 * 3600 + 45 * 60 + 30) * SEC + 250000, ZV_RTC::SOURCE_GPS);
    // 90.5 s after 13:45:30.250 is 13:47:00.750, which carries over into both seconds and minutes.
    test_hal::state().now_us += 90 * SEC + 500000;
    EXPECT_EQ(utc(), UTC_2024 + (13 * 3600 + 47 * 60) * SEC + 750000);
    ASSERT_TRUE(rtc.get_system_clock_utc(h, m, s, ms));
    EXPECT_EQ(h, 13);
    EXPECT_EQ(m, 47);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(ms, 750);
}

TEST(RtcHms, SplitsTheTimeOfDay)
{
    // Whole days drop out: 86400000 ms gives midnight again. 3661001 ms is 1 h, 1 min, 1 s and 1
    // ms.
    struct Case {
        uint64_t ms;
        uint8_t h, m, s;
        uint16_t milli;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {999, 0, 0, 0, 999},
        {3661001, 1, 1, 1, 1},
        {86399999, 23, 59, 59, 999},
        {86400000, 0, 0, 0, 0},
        {1704067200000ULL + 45296789, 12, 34, 56, 789},
    };
    for (const Case &c : cases) {
        // Values outside the valid ranges, so a field left unwritten cannot pass for a zero.
        uint8_t h = 99, m = 99, s = 99;
        uint16_t ms = 9999;
        ZV_RTC::clock_ms_to_hms_fields(c.ms, h, m, s, ms);
        EXPECT_EQ(h, c.h) << c.ms;
        EXPECT_EQ(m, c.m) << c.ms;
        EXPECT_EQ(s, c.s) << c.ms;
        EXPECT_EQ(ms, c.milli) << c.ms;
    }
}

TEST(RtcParams, DefaultsAreGpsOnlyAndNoZone)
{
    ZV_RTC clock;
    EXPECT_EQ(clock.allowed_types.get(), ZV_RTC::ALLOW_GPS);
    EXPECT_EQ(clock.tz_min.get(), 0);
    // Constructing a clock is enough to make it the one ZV::rtc() returns; this test has no
    // fixture and so no second clock of its own.
    EXPECT_EQ(&ZV::rtc(), &clock);
}

} // namespace
