#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/ekf/bench_start.h"
#include "tests/hal/support/test_hal.h"

using namespace ekf_test;

namespace {

bool has_text(const std::string &text)
{
    const auto &texts = test_hal::state().status_texts;
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The compass in use falls silent: more than 10 s after its last sample the lane moves to
// the next healthy one, takes its field afresh and keeps the heading.
TEST(EkfCompassSwitch, SilentCompassHandsOverToTheNextHealthyOne)
{
    struct Case {
        uint8_t count;
        uint8_t healthy_after;
        uint8_t expected_index;
    };
    const Case cases[] = {
        {2, 0b10, 1},
        {3, 0b100, 2},  // the next in turn is unhealthy as well
        {1, 0b0, 0},    // alone: no other to take
    };
    for (const Case &c : cases) {
        test_hal::reset();
        BenchStart unit(30.0f);
        unit.feeder.compass_count = c.count;
        unit.run_until(30.0);
        ASSERT_TRUE(unit.core().yawAligned());
        ASSERT_EQ(unit.core().getMagIndex(), 0u);

        unit.feeder.compass_healthy_mask = c.healthy_after;
        unit.run_until(39.0);
        EXPECT_EQ(unit.core().getMagIndex(), 0u) << "switched before 10 s of silence";
        unit.run_until(60.0);
        EXPECT_EQ(unit.core().getMagIndex(), c.expected_index) << int(c.count);
        const std::string text = "EKF3 IMU0 switching to compass " + std::to_string(c.expected_index);
        EXPECT_EQ(has_text(text), c.expected_index != 0) << int(c.count);
        EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 1.5f) << int(c.count);
        // Silent is not gone: the compass is taken again when it speaks.
        EXPECT_FALSE(unit.core().allMagSensorsHaveFailed()) << int(c.count);
    }
}

// With no usable compass left the lane declares all magnetometers failed, stops using the
// compass and holds its heading on the ground; only a reset of the lane tries again.
TEST(EkfCompassSwitch, NoUsableCompassLeftFallsBackToTheHeldHeading)
{
    BenchStart unit(30.0f);
    unit.run_until(30.0);
    ASSERT_TRUE(unit.core().use_compass());
    unit.feeder.compass_usable = false;
    unit.run_until(31.0);
    EXPECT_TRUE(unit.core().allMagSensorsHaveFailed());
    EXPECT_FALSE(unit.core().use_compass());
    unit.run_until(60.0);
    EXPECT_TRUE(unit.core().yawAligned());
    EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 1.0f);
    unit.feeder.compass_usable = true;
    unit.run_until(65.0);
    EXPECT_TRUE(unit.core().allMagSensorsHaveFailed());
}

// Offsets being learnt mark the compass as such until a second after the learning stops.
TEST(EkfCompassLearning, MarkHoldsForASecondAfterTheLearningStops)
{
    BenchStart unit(30.0f);
    unit.run_until(10.0);
    EXPECT_FALSE(unit.core().compassBeingLearned());
    unit.feeder.compass_learning = true;
    unit.run_until(12.0);
    EXPECT_TRUE(unit.core().compassBeingLearned());
    unit.feeder.compass_learning = false;
    unit.run_until(12.9);
    EXPECT_TRUE(unit.core().compassBeingLearned());
    unit.run_until(13.3);
    EXPECT_FALSE(unit.core().compassBeingLearned());
}

// While the compass learns its offsets its field moves (here: turned by 40 deg); the lane
// gives the compass up for that time (compass: hold the heading; with the dual-antenna
// fallback: the receiver alone) and takes it back a second after the learning stops.
TEST(EkfCompassLearning, CompassYawChoicesAreReplacedWhileItIsLearnt)
{
    using SourceYaw = ZV_NavEKF_Source::SourceYaw;
    struct Case {
        SourceYaw configured;
        SourceYaw while_learning;
    };
    for (const Case &k : {Case{SourceYaw::COMPASS, SourceYaw::NONE}, Case{SourceYaw::GPS_COMPASS_FALLBACK, SourceYaw::GPS}}) {
        BenchStart unit(30.0f);
        unit.gps_yaw = k.configured == SourceYaw::GPS_COMPASS_FALLBACK;
        unit.ekf.sources().yaw(0).set(int8_t(k.configured));
        unit.run_until(30.0);
        VodUVA3_core &c = unit.core();
        ASSERT_TRUE(c.yawAligned()) << int(k.configured);
        ASSERT_TRUE(c.use_compass()) << int(k.configured);

        unit.feeder.compass_learning = true;
        Matrix3f turn;
        turn.from_euler(0.0f, 0.0f, radians(40.0f));
        unit.earth_field_mg = turn * EARTH_FIELD_MG;
        unit.run_until(50.0);
        EXPECT_EQ(c.yawSourceInUse(), k.while_learning) << int(k.configured);
        EXPECT_FALSE(c.use_compass()) << int(k.configured);
        EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 2.0f) << int(k.configured);

        unit.feeder.compass_learning = false;
        unit.earth_field_mg = EARTH_FIELD_MG;
        unit.run_until(50.5);
        EXPECT_EQ(c.yawSourceInUse(), k.while_learning) << int(k.configured);
        unit.run_until(60.0);
        EXPECT_EQ(c.yawSourceInUse(), k.configured) << int(k.configured);
        EXPECT_TRUE(c.use_compass()) << int(k.configured);
        EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 2.0f) << int(k.configured);
    }
}

} // namespace
