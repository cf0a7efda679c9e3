#include <gtest/gtest.h>

#include "tests/ekf/bench_start.h"

using namespace ekf_test;

namespace {

// A vehicle that flies forward, armed, at a constant 18 m/s north with 3 m/s of wind from
// behind: heading north at 15 m/s through the air.
struct ForwardFlight : BenchStart {
    ForwardFlight() : BenchStart(0.0f)
    {
        feeder.state_bits = ZV_DAL::ARMED | ZV_DAL::FLY_FORWARD;
        feeder.vehicle_class = 2;
        velocity = Vector3f(18.0f, 0.0f, 0.0f);
        wind = Vector2f(3.0f, 0.0f);
    }
};

// The airspeed reaches the filter only through the data-access snapshot. With it the wind
// along the track is learnt; without it only the sideslip observes the wind, which cannot
// tell a wind from behind.
TEST(EkfAirData, AirspeedSensorTeachesTheWindAlongTheTrack)
{
    for (uint8_t sensors : {1, 0}) {
        ForwardFlight unit;
        unit.airspeed_count = sensors;
        unit.run_until(60.0);
        VodUVA3_core &c = unit.core();
        ASSERT_EQ(c.aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE)) << int(sensors);
        ASSERT_FALSE(c.windStatesInhibited()) << int(sensors);
        const Vector2f wind = c.states().wind_vel;
        if (sensors != 0) {
            EXPECT_NEAR(wind.x, 3.0f, 0.7f) << "wind " << wind.x << " " << wind.y;
            EXPECT_NEAR(wind.y, 0.0f, 0.7f);
            EXPECT_LT(c.airspeedTestRatio(), 1.0f);
            // The front end answers the wind and the body-frame airspeed from the lane.
            Vector3f ekf_wind, air;
            ASSERT_TRUE(unit.ekf.getWind(ekf_wind));
            EXPECT_EQ(ekf_wind, Vector3f(wind.x, wind.y, 0.0f));
            ASSERT_TRUE(unit.ekf.getAirSpdVec(air));
            EXPECT_NEAR(air.x, 15.0f, 1.0f);
            EXPECT_LT(Vector2f(air.y, air.z).length(), 1.0f);
        } else {
            EXPECT_LT(fabsf(wind.x), 1.5f);
        }
        EXPECT_NEAR(unit.yaw_error_deg(), 0.0f, 2.0f) << int(sensors);
    }
}

// While the GPS position passes and a compass gives the heading, the sideslip corrects only
// the wind; once position and velocity have gone unaided for more than 1 s it corrects all
// states, and with the airspeed the lane navigates by dead reckoning.
TEST(EkfAirData, SideslipCorrectsAllStatesOnlyWhenDeadReckoning)
{
    ForwardFlight unit;
    unit.airspeed_count = 1;
    unit.run_until(60.0);
    VodUVA3_core &c = unit.core();
    ASSERT_TRUE(c.use_compass());
    EXPECT_TRUE(c.windStatesOnlyFromAirData());
    EXPECT_EQ(c.getFilterStatus() & VodUVA3_core::DEAD_RECKONING, 0u);

    unit.gps_on = false;
    unit.run_until(61.5);
    EXPECT_FALSE(c.windStatesOnlyFromAirData());
    unit.run_until(75.0);
    EXPECT_NE(c.getFilterStatus() & VodUVA3_core::DEAD_RECKONING, 0u);
    EXPECT_NE(c.getFilterStatus() & VodUVA3_core::HORIZ_POS_REL, 0u);
    EXPECT_EQ(c.getFilterStatus() & VodUVA3_core::HORIZ_POS_ABS, 0u);
    // Still flying the right way at the right speed, from the airspeed and the wind.
    Vector3f vel;
    unit.ekf.getVelNED(vel);
    EXPECT_NEAR(vel.x, 18.0f, 1.5f);
    EXPECT_NEAR(vel.y, 0.0f, 1.5f);
}

// Each lane takes the DAL's primary sensor, or with the airspeed affinity bit its own when
// that one is healthy and in use.
TEST(EkfAirData, AirspeedSelectionFollowsTheAffinity)
{
    struct Case {
        int32_t affinity;
        bool second_healthy;
        uint8_t lane1_sensor;
    };
    for (const Case &c : {Case{0, true, 0}, Case{8, true, 1}, Case{8, false, 0}}) {
        ForwardFlight unit;
        unit.feeder.two_imus = true;
        unit.ekf._imuMask.set(3);
        unit.ekf._affinity.set(c.affinity);
        unit.airspeed_count = 2;
        unit.airspeeds[1].healthy = c.second_healthy;
        unit.run_until(5.0);
        ASSERT_NE(unit.ekf.core(1), nullptr);
        EXPECT_EQ(unit.ekf.core(0)->getAirspeedIndex(), 0u) << c.affinity;
        EXPECT_EQ(unit.ekf.core(1)->getAirspeedIndex(), c.lane1_sensor) << c.affinity << c.second_healthy;
    }
}

} // namespace
