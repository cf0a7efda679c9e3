// The target's reports and the dead-reckoned estimate between them.
#include <gtest/gtest.h>

#include "vehicle/TargetState.h"

namespace {

// Report times and estimate times are in microseconds, so this is one second of them; only
// report_time_ms is kept in milliseconds.
constexpr uint64_t S = 1000000;

// Position and relative height are fixed; altitude is in millimetres and the velocities in cm/s,
// positive north, east and down.
mavlink_global_position_int_t report(int32_t alt_mm, int16_t vx = 0, int16_t vy = 0, int16_t vz = 0)
{
    mavlink_global_position_int_t r{};
    r.lat = -353632610;
    r.lon = 1491652300;
    r.alt = alt_mm;
    r.relative_alt = 12345;
    r.vx = vx;
    r.vy = vy;
    r.vz = vz;
    return r;
}

TEST(TargetState, NothingIsValidBeforeTheFirstReport)
{
    TargetState t;
    // Times close to zero matter here: an unset report time of 0 would look less than five seconds
    // old at 0, 1 us and 4 s.
    for (uint64_t now : {uint64_t(0), uint64_t(1), 4 * S, 10 * S}) {
        t.update_estimate(now);
        EXPECT_FALSE(t.estimate_valid()) << now;
        EXPECT_FALSE(t.recently_reported(now)) << now;
    }
}

TEST(TargetState, ReportsAreScaledAndCarriedForwardForFiveSeconds)
{
    TargetState t;
    const uint64_t t0 = 20 * S;
    // 100000 mm becomes 10000 cm and 1000 cm/s becomes 10 m/s. A vz of -200 is upward, so the
    // estimate climbs 2 m each second.
    t.take_report(report(100000, 1000, -500, -200), t0, 20000);
    EXPECT_EQ(t.reported_location().alt, 10000);
    // 12345 mm is 1234.5 cm; the fraction is cut off, not rounded up.
    EXPECT_EQ(t.relative_alt_cm(), 1234);
    EXPECT_FLOAT_EQ(t.velocity_ned().x, 10.0f);
    EXPECT_EQ(t.report_time_ms(), 20000u);

    struct Case {
        uint64_t after_us;
        bool valid;
        int32_t alt_cm;
        float north_m, east_m;
    } cases[] = {
        {0, true, 10000, 0, 0},
        {1 * S, true, 10200, 10, -5},  // climbing at 2 m/s
        {4990000, true, 10998, 49.9f, -24.95f},
        {5 * S, false, 0, 0, 0},       // exactly five seconds: gone
        {60 * S, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        t.update_estimate(t0 + c.after_us);
        EXPECT_EQ(t.estimate_valid(), c.valid) << c.after_us;
        if (c.valid) {
            EXPECT_NEAR(t.estimated_location().alt, c.alt_cm, 1) << c.after_us;
            // Measured from the report's own position: after 4.99 s at 10 m/s north and -5 m/s
            // east the offset is 49.9 m and -24.95 m.
            const Vector2f ne = t.reported_location().get_distance_NE(t.estimated_location());
            EXPECT_NEAR(ne.x, c.north_m, 0.05f) << c.after_us;
            EXPECT_NEAR(ne.y, c.east_m, 0.05f) << c.after_us;
        }
    }
}

TEST(TargetState, AReportFromLongAgoNeverLooksRecentAgain)
{
    TargetState t;
    const uint64_t t0 = 1 * S;
    t.take_report(report(5000), t0, 1000);
    // 2^32 us (about 71.6 minutes) later, a 32-bit age would read as 1 s.
    const uint64_t later = t0 + (uint64_t(1) << 32) + 1 * S;
    // The true age is 2^32 us plus one second. Cut to 32 bits it would be 1000000 us, well inside
    // the five-second limit.
    t.update_estimate(later);
    EXPECT_FALSE(t.estimate_valid());
    EXPECT_FALSE(t.recently_reported(later));
    // A new report brings it back.
    t.take_report(report(5000), later, uint32_t(later / 1000));
    t.update_estimate(later + 1000);
    EXPECT_TRUE(t.estimate_valid());
}

} // namespace
