#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/ekf/bench_start.h"
#include "tests/hal/support/test_hal.h"

using namespace ekf_test;

namespace {

float height_above_terrain(BenchStart &unit)
{
    return unit.core().terrainState() - unit.core().states().position.z;
}

// The range finder reaches the terrain estimator through the data-access snapshot. A range
// that fails its gate leaves the terrain where it was; after 5 s without a valid estimate the
// next range starts it afresh.
TEST(EkfTerrain, RangeFinderSetsTheTerrainAndAJumpIsRefusedUntilStale)
{
    BenchStart unit(30.0f);
    unit.range_m = 0.3f;
    unit.run_until(20.0);
    VodUVA3_core &c = unit.core();
    ASSERT_FALSE(c.terrainInhibited());
    const float cos_tilt = cosf(radians(3.0f)) * cosf(radians(2.0f));
    EXPECT_NEAR(height_above_terrain(unit), 0.3f * cos_tilt, 0.05f);
    EXPECT_LT(c.rangeTestRatio(), 1.0f);
    EXPECT_GT(c.terrainVariance(), 0.0f);
    float hagl = 0.0f;
    ASSERT_TRUE(unit.ekf.getHAGL(hagl));
    EXPECT_NEAR(hagl, 0.3f * cos_tilt, 0.05f);

    unit.range_m = 5.0f;
    unit.run_until(23.0);
    EXPECT_GT(c.rangeTestRatio(), 1.0f);
    EXPECT_NEAR(height_above_terrain(unit), 0.3f * cos_tilt, 0.05f);
    unit.run_until(30.0);
    EXPECT_NEAR(height_above_terrain(unit), 5.0f * cos_tilt, 0.1f);
}

// The range finder as height source, named so or switched to low over trusted terrain; in
// the air a range finder that stops reading hands the height back to the barometer.
TEST(EkfTerrain, RangeFinderHeightAndItsFallbackToTheBarometer)
{
    struct Case {
        ZV_NavEKF_Source::SourceZ source;
        int8_t switch_pct;
        uint8_t expected;
    };
    const Case cases[] = {
        {ZV_NavEKF_Source::SourceZ::RANGEFINDER, -1, 2},
        {ZV_NavEKF_Source::SourceZ::BARO, 70, 2},
        {ZV_NavEKF_Source::SourceZ::BARO, -1, 1},
    };
    for (const Case &k : cases) {
        BenchStart unit(30.0f);
        unit.ekf.sources().posz(0).set(int8_t(k.source));
        unit.ekf._useRngSwHgt.set(k.switch_pct);
        unit.feeder.state_bits = ZV_DAL::ARMED;
        unit.feeder.time_flying_ms = 10000;
        unit.range_m = 0.3f;
        unit.run_until(20.0);
        VodUVA3_core &c = unit.core();
        EXPECT_EQ(c.heightSource(), k.expected) << int(k.source) << " " << int(k.switch_pct);
        EXPECT_TRUE(c.healthy());
        unit.range_status = 0;
        unit.run_until(21.0);
        EXPECT_EQ(c.heightSource(), 1u) << int(k.source) << " " << int(k.switch_pct);
    }
}

TEST(EkfTerrain, NoRangeFinderLeavesTheEstimatorInhibited)
{
    BenchStart unit(30.0f);
    unit.run_until(10.0);
    EXPECT_TRUE(unit.core().terrainInhibited());
    float hagl = 0.0f;
    EXPECT_FALSE(unit.ekf.getHAGL(hagl));
}

// Flow samples (fed to the lane; this unit has no flow sensor) of 0.5 rad/s about the body
// x axis. On the ground with the terrain less than 0.5 m below they are taken as zero; with
// 2 m below they mean 1 m/s sideways and pull the velocity that way.
TEST(EkfOpticalFlow, FlowIsFusedOnlyWhereItCanBeSeen)
{
    struct Case {
        float range_m;
        bool moves;
    };
    for (const Case &k : {Case{0.3f, false}, Case{2.0f, true}}) {
        test_hal::reset();
        BenchStart unit(30.0f);
        unit.feeder.state_bits = ZV_DAL::OPT_FLOW_ENABLED;
        unit.ekf.sources().velxy(0).set(int8_t(ZV_NavEKF_Source::SourceXY::OPTFLOW));
        unit.range_m = k.range_m;
        unit.run_until(15.0);
        float worst_side_speed = 0.0f;
        while (unit.t < 25.0) {
            unit.run_until(unit.t + 0.1);
            VodUVA3_core::of_elements flow{};
            flow.time_ms = uint32_t(llround(unit.t * 1000.0)) - 10;
            flow.flowRadXY = flow.flowRadXYcomp = Vector2f(0.5f, 0.0f);
            unit.core().writeOptFlowMeas(flow);
            const Vector3f v_body = unit.body_to_ned.mul_transpose(unit.core().states().velocity);
            worst_side_speed = fmaxf(worst_side_speed, v_body.y);
        }
        const auto &texts = test_hal::state().status_texts;
        EXPECT_NE(std::find(texts.begin(), texts.end(), "EKF3 IMU0 fusing optical flow"), texts.end()) << k.range_m;
        if (k.moves) {
            EXPECT_GT(worst_side_speed, 0.3f);
        } else {
            EXPECT_LT(worst_side_speed, 0.1f);
        }
    }
}

// The median by storage slot: slots 0 and 1 bound it (slot 1 the larger on equality), slot 2
// is it when between them.
TEST(EkfRangeMedian, MedianSlotOfThreeStoredRanges)
{
    struct Case {
        float r[3];
        uint8_t slot;
    };
    const Case cases[] = {
        {{1.0f, 3.0f, 2.0f}, 2}, {{2.0f, 2.0f, 5.0f}, 1}, {{2.0f, 2.0f, 1.0f}, 0},
        {{3.0f, 1.0f, 0.5f}, 1}, {{3.0f, 1.0f, 4.0f}, 0}, {{2.0f, 2.0f, 2.0f}, 2},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(VodUVA3_core::rangeMedianSlot(k.r), k.slot) << k.r[0] << " " << k.r[1] << " " << k.r[2];
    }
}

// The range finder is read every 60 ms at 50 Hz; each read fills the next of three slots and
// their median is pushed. Frame by frame: a reading held for one read (three frames) is a
// spike and never reaches the buffer, one held for two reads does; pushed times never go
// back; nothing below the sensor's ground clearance (10 cm) is pushed.
TEST(EkfRangeMedian, SpikesAreRejectedStepsPassAndTimesNeverGoBack)
{
    BenchStart unit(30.0f);
    unit.range_m = 2.0f;
    unit.run_until(20.0);
    VodUVA3_core &c = unit.core();
    ASSERT_NEAR(c.newestRange().rng, 2.0f, 1e-3f);
    uint32_t last_time_ms = c.newestRange().time_ms;
    float worst = 0.0f;
    const auto frames = [&](int n, float range_m) {
        unit.range_m = range_m;
        for (int i = 0; i < n; i++) {
            unit.run_until(unit.t + 0.02);
            const VodUVA3_core::range_elements &r = c.newestRange();
            EXPECT_GE(int32_t(r.time_ms - last_time_ms), 0) << unit.t;
            EXPECT_LE(r.time_ms, uint32_t(llround(unit.t * 1000.0)) - 25u) << unit.t;
            last_time_ms = r.time_ms;
            worst = fmaxf(worst, r.rng);
        }
    };
    for (int phase = 0; phase < 3; phase++) {
        // The spike falls on each of the three slots in turn.
        frames(3, 8.0f);
        frames(30 + phase, 2.0f);
    }
    EXPECT_LT(worst, 2.01f);
    // Readings whose median moves from the newest slot back to an older one, whichever slot
    // the first falls on.
    for (const float r : {4.0f, 3.0f, 4.0f}) {
        frames(3, r);
    }
    frames(30, 2.0f);
    frames(6, 8.0f);
    EXPECT_NEAR(c.newestRange().rng, 8.0f, 1e-3f);
    frames(30, 0.03f);
    EXPECT_NEAR(c.newestRange().rng, 0.1f, 1e-3f);
}

// A range finder that stops reading good: on the ground its ground clearance stands in after
// 200 ms; in the air nothing is pushed.
TEST(EkfRangeMedian, LostReadingsGiveTheGroundClearanceOnlyOnTheGround)
{
    for (const bool flying : {false, true}) {
        BenchStart unit(30.0f);
        if (flying) {
            unit.feeder.state_bits = ZV_DAL::ARMED;
            unit.feeder.time_flying_ms = 10000;
        }
        unit.range_m = 3.0f;
        unit.run_until(20.0);
        VodUVA3_core &c = unit.core();
        const VodUVA3_core::range_elements before = c.newestRange();
        ASSERT_NEAR(before.rng, 3.0f, 1e-3f) << flying;
        unit.range_status = 0;
        unit.run_until(20.15);
        EXPECT_EQ(c.newestRange().time_ms, before.time_ms) << flying;
        unit.run_until(21.0);
        if (flying) {
            EXPECT_EQ(c.newestRange().time_ms, before.time_ms);
        } else {
            EXPECT_NEAR(c.newestRange().rng, 0.1f, 1e-3f);
            EXPECT_GT(c.newestRange().time_ms, 20800u);
        }
    }
}

// A unit with flow as its horizontal velocity source and a range finder 2 m above the
// ground, a receiver without a fix, fed flow samples of a unit at rest at 10 Hz.
struct FlowUnit : BenchStart {
    bool flow_on = true;
    explicit FlowUnit(ZV_NavEKF_Source::SourceXY vel_source, int8_t flow_use = 1) : BenchStart(30.0f)
    {
        test_hal::reset();
        feeder.state_bits = ZV_DAL::OPT_FLOW_ENABLED;
        ekf.sources().velxy(0).set(int8_t(vel_source));
        ekf._flowUse.set(flow_use);
        range_m = 2.0f;
        gps.status = 1;  // no fix
    }
    void run_flow_until(double t_end)
    {
        while (t < t_end - 1e-9) {
            run_until(t + 0.1);
            if (flow_on) {
                VodUVA3_core::of_elements flow{};
                flow.time_ms = uint32_t(llround(t * 1000.0)) - 10;
                core().writeOptFlowMeas(flow);
            }
        }
    }
};

bool has_text(const char *text)
{
    const auto &texts = test_hal::state().status_texts;
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

constexpr uint8_t AID_ABSOLUTE = uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE);
constexpr uint8_t AID_NONE = uint8_t(VodUVA3_core::AID_MODE::AID_NONE);
constexpr uint8_t AID_RELATIVE = uint8_t(VodUVA3_core::AID_MODE::AID_RELATIVE);

// Without GPS, flow that the source set names and the lane may fuse starts relative aiding
// once the tilt and the gyro biases are known; the position is then relative, not held.
// Flow idle for more than 5 s ends it; flow that comes back starts it again, announced anew.
TEST(EkfRelativeAiding, FlowStartsRelativeAidingAndItsSilenceEndsIt)
{
    using SourceXY = ZV_NavEKF_Source::SourceXY;
    struct Case {
        SourceXY vel_source;
        int8_t flow_use;
        uint8_t expected;
    };
    const Case cases[] = {
        {SourceXY::OPTFLOW, 1, AID_RELATIVE},
        {SourceXY::OPTFLOW, 2, AID_NONE},  // flow for the terrain only
        {SourceXY::GPS, 1, AID_NONE},
    };
    for (const Case &k : cases) {
        FlowUnit unit(k.vel_source, k.flow_use);
        unit.run_flow_until(30.0);
        VodUVA3_core &c = unit.core();
        EXPECT_EQ(c.aidingMode(), k.expected) << int(k.vel_source) << " " << int(k.flow_use);
        EXPECT_EQ(has_text("EKF3 IMU0 started relative aiding"), k.expected == AID_RELATIVE);
        if (k.expected != AID_RELATIVE) {
            continue;
        }
        const uint32_t status = c.getFilterStatus();
        EXPECT_EQ(status & VodUVA3_core::CONST_POS_MODE, 0u);
        EXPECT_NE(status & VodUVA3_core::HORIZ_POS_REL, 0u);
        EXPECT_EQ(status & VodUVA3_core::HORIZ_POS_ABS, 0u);
        EXPECT_TRUE(c.healthy());
        EXPECT_LT(c.states().velocity.xy().length(), 0.2f);

        unit.flow_on = false;
        unit.run_flow_until(34.5);
        EXPECT_EQ(c.aidingMode(), AID_RELATIVE);
        unit.run_flow_until(36.0);
        EXPECT_EQ(c.aidingMode(), AID_NONE);
        EXPECT_TRUE(has_text("EKF3 IMU0 stopped aiding"));

        unit.flow_on = true;
        unit.run_flow_until(38.0);
        EXPECT_EQ(c.aidingMode(), AID_RELATIVE);
        const auto &texts = test_hal::state().status_texts;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "EKF3 IMU0 fusing optical flow"), 2);
    }
}

// A GPS that passes its checks takes over from the flow.
TEST(EkfRelativeAiding, GpsTakesOverFromTheFlow)
{
    FlowUnit unit(ZV_NavEKF_Source::SourceXY::OPTFLOW);
    unit.run_flow_until(20.0);
    ASSERT_EQ(unit.core().aidingMode(), AID_RELATIVE);
    unit.gps.status = 3;
    unit.run_flow_until(60.0);
    EXPECT_EQ(unit.core().aidingMode(), AID_ABSOLUTE);
    EXPECT_TRUE(has_text("EKF3 IMU0 is using GPS"));
    EXPECT_LT((unit.core().states().position.xy()).length(), 1.0f);
}

// The receiver falls silent. Without other aiding the position times out after 7 s and
// aiding stops after 15 s; flow fused beside the GPS is velocity aiding: the position lasts
// 10 s and aiding goes on.
TEST(EkfAidingLoss, PositionTimeoutAndAidingLossDependOnTheVelocityAidingLeft)
{
    for (const bool flow : {false, true}) {
        FlowUnit unit(ZV_NavEKF_Source::SourceXY::GPS);
        unit.ekf.sources().velxy(1).set(int8_t(ZV_NavEKF_Source::SourceXY::OPTFLOW));
        unit.ekf.sources().options().set(int16_t(ZV_NavEKF_Source::SourceOptions::FUSE_ALL_VELOCITIES));
        unit.gps.status = 3;
        unit.flow_on = flow;
        unit.run_flow_until(40.0);
        VodUVA3_core &c = unit.core();
        ASSERT_EQ(c.aidingMode(), AID_ABSOLUTE) << flow;
        unit.gps_on = false;
        const double lost = unit.t;
        const auto abs_position = [&c]() { return (c.getFilterStatus() & VodUVA3_core::HORIZ_POS_ABS) != 0; };
        unit.run_flow_until(lost + 6.5);
        EXPECT_TRUE(abs_position()) << flow;
        unit.run_flow_until(lost + 7.6);
        EXPECT_EQ(abs_position(), flow) << flow;
        unit.run_flow_until(lost + 10.6);
        EXPECT_FALSE(abs_position()) << flow;
        unit.run_flow_until(lost + 14.0);
        EXPECT_EQ(c.aidingMode(), AID_ABSOLUTE) << flow;
        unit.run_flow_until(lost + 16.0);
        EXPECT_EQ(c.aidingMode(), flow ? AID_ABSOLUTE : AID_NONE) << flow;
        EXPECT_EQ(has_text("EKF3 IMU0 stopped aiding"), !flow) << flow;
    }
}

// A unit flying north at 6 m/s, 10 m above flat ground, whose flow (fed to the lane at
// 10 Hz) serves the terrain only. The flow may teach the terrain while the lane has the GPS
// in use: that lasts, once the receiver falls silent, until the position times out (7 s),
// beyond the 4 s after which the status word no longer reports the GPS in use.
TEST(EkfTerrain, FlowTeachesTheTerrainWhileTheLaneHasTheGpsInUse)
{
    test_hal::reset();
    BenchStart unit(0.0f);
    unit.feeder.state_bits = ZV_DAL::OPT_FLOW_ENABLED | ZV_DAL::ARMED;
    unit.feeder.time_flying_ms = 10000;
    unit.ekf._flowUse.set(2);
    unit.velocity = Vector3f(6.0f, 0.0f, 0.0f);
    const auto run = [&unit](double t_end) {
        while (unit.t < t_end - 1e-9) {
            unit.run_until(unit.t + 0.1);
            if (!unit.started) {
                continue;
            }
            const Vector3f v_body = unit.body_to_ned.mul_transpose(unit.velocity);
            const float range = 10.0f / unit.body_to_ned[2][2];
            VodUVA3_core::of_elements flow{};
            flow.time_ms = uint32_t(llround(unit.t * 1000.0)) - 10;
            flow.flowRadXY = flow.flowRadXYcomp = Vector2f(v_body.y / range, -v_body.x / range);
            unit.core().writeOptFlowMeas(flow);
        }
    };
    run(60.0);
    VodUVA3_core &c = unit.core();
    ASSERT_EQ(c.aidingMode(), AID_ABSOLUTE);
    EXPECT_TRUE(c.gpsInUse());
    EXPECT_FALSE(c.terrainInhibited());
    EXPECT_NEAR(height_above_terrain(unit), 10.0f, 1.0f);

    unit.gps_on = false;
    const double lost = unit.t;
    run(lost + 5.0);
    EXPECT_EQ(c.getFilterStatus() & VodUVA3_core::USING_GPS, 0u);
    EXPECT_TRUE(c.gpsInUse());
    EXPECT_FALSE(c.terrainInhibited());
    run(lost + 8.0);
    EXPECT_FALSE(c.gpsInUse());
    EXPECT_TRUE(c.terrainInhibited());
}

} // namespace
