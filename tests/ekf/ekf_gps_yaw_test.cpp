#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/ekf/bench_start.h"
#include "sensors/compass/ZV_Declination.h"
#include "tests/hal/support/test_hal.h"

using namespace ekf_test;

namespace {

size_t count_texts(const std::string &text)
{
    const auto &texts = test_hal::state().status_texts;
    return size_t(std::count(texts.begin(), texts.end(), text));
}

// A unit without a compass whose receiver gives its heading.
struct GpsYawUnit : BenchStart {
    explicit GpsYawUnit(float yaw_deg) : BenchStart(yaw_deg)
    {
        compass = false;
        gps_yaw = true;
        ekf.sources().yaw(0).set(int8_t(ZV_NavEKF_Source::SourceYaw::GPS));
        test_hal::reset();
    }
};

TEST(EkfGpsYaw, AlignsAndHoldsTheHeadingWhileTheMountSlews)
{
    for (float yaw : {30.0f, -120.0f, 175.0f}) {
        GpsYawUnit unit(yaw);
        unit.run_until(30.0);
        ASSERT_TRUE(unit.started);
        EXPECT_TRUE(unit.core().yawAligned()) << yaw;
        EXPECT_EQ(count_texts("EKF3 IMU0 yaw aligned"), 1u) << yaw;
        EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 1.0f) << yaw;
        EXPECT_EQ(unit.core().aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE)) << yaw;

        unit.yaw_rate = radians(10.0f);
        unit.run_until(45.0);
        EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 2.0f) << yaw;
        EXPECT_LT(unit.core().states().velocity.length(), 0.3f) << yaw;
    }
}

// Lost for more than 10 s on the ground, the receiver's heading is taken afresh when it
// returns rather than pulled towards slowly.
TEST(EkfGpsYaw, HeadingLostOnTheGroundIsRetakenWhenItReturns)
{
    GpsYawUnit unit(30.0f);
    unit.run_until(30.0);
    ASSERT_TRUE(unit.core().yawAligned());
    ASSERT_EQ(count_texts("EKF3 IMU0 yaw aligned"), 1u);

    unit.gps_yaw = false;
    unit.run_until(42.0);
    EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 2.0f) << "the held heading drifts";
    unit.gps_yaw = true;
    unit.gps_yaw_error_deg = 20.0f;
    unit.run_until(43.0);
    EXPECT_EQ(count_texts("EKF3 IMU0 yaw aligned"), 2u);
    EXPECT_NEAR(unit.yaw_error_deg(), 20.0f, 1.0f);
}

// Without a heading from the receiver, nothing else gives one: the lane holds tilt only.
TEST(EkfGpsYaw, NoHeadingWithoutTheReceiversYaw)
{
    GpsYawUnit unit(30.0f);
    unit.gps_yaw = false;
    unit.run_until(20.0);
    EXPECT_TRUE(unit.core().tiltAligned());
    EXPECT_FALSE(unit.core().yawAligned());
    EXPECT_EQ(count_texts("EKF3 IMU0 yaw aligned"), 0u);
}

// With the compass as fallback: in flight the receiver's heading teaches the compass its
// offsets; when the receiver's heading then stays away for 10 s the compass takes over, and
// hands back when it returns.
TEST(EkfGpsYaw, CompassTaughtInFlightIsTheFallback)
{
    GpsYawUnit unit(30.0f);
    unit.ekf.sources().yaw(0).set(int8_t(ZV_NavEKF_Source::SourceYaw::GPS_COMPASS_FALLBACK));
    unit.compass = true;
    unit.feeder.compass_calibrated = true;
    // The world model's field at the place, as a calibrated compass measures it.
    unit.earth_field_mg = ZV_Declination::get_earth_field_ga(unit.body_origin()) * 1000.0f;
    unit.declination = atan2f(unit.earth_field_mg.y, unit.earth_field_mg.x);
    unit.feeder.state_bits = ZV_DAL::ARMED;
    unit.feeder.time_flying_ms = 10000;
    unit.run_until(40.0);
    VodUVA3_core &c = unit.core();
    ASSERT_TRUE(c.isInFlight());
    ASSERT_TRUE(c.yawAligned());
    EXPECT_TRUE(c.compassLearnedFromGps());
    EXPECT_FALSE(c.gpsYawFallbackActive());

    unit.gps_yaw = false;
    unit.run_until(49.0);
    EXPECT_FALSE(c.gpsYawFallbackActive()) << "before 10 s";
    unit.run_until(60.0);
    EXPECT_TRUE(c.gpsYawFallbackActive());
    EXPECT_EQ(count_texts("EKF3 IMU0 yaw fallback active"), 1u);
    EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 1.5f);

    unit.gps_yaw = true;
    unit.run_until(62.0);
    EXPECT_FALSE(c.gpsYawFallbackActive());
    EXPECT_EQ(count_texts("EKF3 IMU0 yaw external"), 1u);
}

// The receiver measures its antenna: 2 m ahead of the body origin on a unit facing east it
// reads 2 m east, and turning swings it round at 2 m x the rate.
TEST(EkfAntennaOffset, PositionAndVelocityAreThoseOfTheBodyOrigin)
{
    for (float rate_deg : {0.0f, 12.0f}) {
        BenchStart unit(90.0f);
        unit.gps.antenna = Vector3f(2.0f, 0.0f, 0.0f);
        unit.run_until(60.0);
        ASSERT_EQ(unit.core().aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE)) << rate_deg;
        unit.yaw_rate = radians(rate_deg);
        float worst_speed = 0.0f, worst_distance = 0.0f;
        while (unit.t < 80.0) {
            unit.run_until(unit.t + 0.2);
            Vector3f vel;
            unit.ekf.getVelNED(vel);
            Location loc;
            ASSERT_TRUE(unit.ekf.getLLH(loc));
            worst_speed = fmaxf(worst_speed, vel.xy().length());
            worst_distance = fmaxf(worst_distance, loc.get_distance(unit.body_origin()));
        }
        EXPECT_LT(worst_speed, 0.15f) << rate_deg;
        EXPECT_LT(worst_distance, 0.5f) << rate_deg;
        EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 2.0f) << rate_deg;
    }
}

} // namespace
