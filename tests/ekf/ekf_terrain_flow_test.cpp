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

} // namespace
