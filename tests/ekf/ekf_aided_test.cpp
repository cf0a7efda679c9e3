#include <gtest/gtest.h>

#include "core/math/Location.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/bench_start.h"

using namespace ekf_test;

namespace {

TEST(EkfAided, BenchStartAlignsToCompassThenUsesGps)
{
    for (float yaw : {30.0f, -120.0f, 175.0f}) {
        BenchStart unit(yaw);
        unit.run_until(60.0);
        ASSERT_TRUE(unit.started);
        VodUVA3_core &c = unit.core();
        EXPECT_TRUE(c.yawAligned()) << yaw;
        EXPECT_EQ(c.aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE)) << yaw;
        EXPECT_TRUE(unit.ekf.healthy()) << yaw;
        const uint32_t status = c.getFilterStatus();
        EXPECT_NE(status & VodUVA3_core::HORIZ_POS_ABS, 0u) << yaw;
        EXPECT_NE(status & VodUVA3_core::USING_GPS, 0u) << yaw;
        EXPECT_EQ(status & VodUVA3_core::CONST_POS_MODE, 0u) << yaw;

        Vector3f euler;
        unit.ekf.getEulerAngles(euler);
        EXPECT_NEAR(degrees(wrap_PI(euler.z - radians(yaw))), 0.0f, 1.0f) << yaw;
        EXPECT_NEAR(degrees(euler.x), 3.0f, 0.3f) << yaw;
        EXPECT_NEAR(degrees(euler.y), -2.0f, 0.3f) << yaw;

        Location loc;
        ASSERT_TRUE(unit.ekf.getLLH(loc)) << yaw;
        Location gps_loc;
        gps_loc.lat = unit.gps.lat;
        gps_loc.lng = unit.gps.lng;
        EXPECT_LT(loc.get_distance(gps_loc), 0.5f) << yaw;
    }
}

// The unit learns its declination from the first fix, after the lane took its heading with
// none: the heading is taken again with the new one at once, not pulled over slowly (which
// would teach the gyro a bias that is not there and overshoot).
TEST(EkfAided, DeclinationLearnedAfterAlignmentRetakesTheHeading)
{
    BenchStart unit(30.0f);
    const float true_declination = unit.declination;
    unit.declination = 0.0f;
    unit.run_until(10.0);
    ASSERT_TRUE(unit.core().yawAligned());
    Vector3f euler;
    unit.ekf.getEulerAngles(euler);
    ASSERT_GT(fabsf(degrees(wrap_PI(euler.z - radians(30.0f)))), 5.0f) << "aligned without the declination";
    unit.declination = true_declination;
    unit.run_until(12.0);
    unit.ekf.getEulerAngles(euler);
    EXPECT_NEAR(degrees(wrap_PI(euler.z - radians(30.0f))), 0.0f, 0.5f);
    unit.run_until(40.0);
    unit.ekf.getEulerAngles(euler);
    EXPECT_NEAR(degrees(wrap_PI(euler.z - radians(30.0f))), 0.0f, 0.5f);
}

// A GPS that jumps 50 m is refused by the position gate while the filter keeps its place.
TEST(EkfAided, GpsJumpIsRejected)
{
    BenchStart unit(30.0f);
    unit.run_until(60.0);
    ASSERT_EQ(unit.core().aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE));
    Location before;
    ASSERT_TRUE(unit.ekf.getLLH(before));
    unit.gps_error_ne = Vector2f(50.0f, 0.0f);
    unit.run_until(63.0);
    Location after;
    ASSERT_TRUE(unit.ekf.getLLH(after));
    EXPECT_LT(after.get_distance(before), 1.0f);
}

// Two IMUs make two lanes; a preferred lane beyond them falls back to lane 0, and a named
// one is taken once it is healthy while disarmed.
TEST(EkfAided, TwoLanesAndThePreferredPrimary)
{
    struct Case {
        int8_t primary;
        int8_t expected;
    };
    for (const Case c : {Case{5, 0}, Case{1, 1}}) {
        BenchStart unit(30.0f);
        unit.feeder.two_imus = true;
        unit.ekf._primary_core.set(c.primary);
        unit.run_until(20.0);
        ASSERT_TRUE(unit.started);
        EXPECT_EQ(unit.ekf.activeCores(), 2);
        EXPECT_EQ(unit.ekf.getPrimaryCoreIndex(), c.expected) << int(c.primary);
        EXPECT_EQ(unit.ekf.getPrimaryCoreIMUIndex(), c.expected);
        EXPECT_TRUE(unit.ekf.core(0)->healthy());
        EXPECT_TRUE(unit.ekf.core(1)->healthy());
    }
}

} // namespace

namespace {

// The magnetic states learn only in the situations EK3_MAG_CAL names, and only with the
// compass in use; a lane's bit in EK3_MAG_MASK keeps them off whatever the mode.
TEST(EkfMagLearning, ModesTurnTheMagneticStatesOnWhereNamed)
{
    struct Case {
        int8_t cal;
        int8_t mask;
        bool onGround, inFlight, manoeuvring, inflightInit;
        bool learning;
    } cases[] = {
        {0, 0, true, false, false, false, false},  {0, 0, false, true, false, false, true},
        {1, 0, false, true, false, false, false},  {1, 0, false, true, true, false, true},
        {2, 0, false, true, true, true, false},    {3, 0, false, true, true, false, false},
        {3, 0, false, true, false, true, true},    {4, 0, true, false, false, false, true},
        {4, 1, true, false, false, false, false},  {5, 0, false, true, true, true, false},
        {6, 0, false, true, true, true, false},
    };
    for (const Case &c : cases) {
        BenchStart unit(30.0f);
        unit.ekf._magCal.set(c.cal);
        unit.ekf._magMask.set(c.mask);
        unit.run_until(20.0);
        VodUVA3_core &core = unit.core();
        ASSERT_TRUE(core.yawAligned());
        ASSERT_TRUE(core.magStatesInitialised());
        core.setOnGround(c.onGround);
        core.setInFlight(c.inFlight);
        core.setManoeuvring(c.manoeuvring ? 1.0f : 0.0f);
        if (c.inflightInit) {
            // Climbing clear of the ground takes the final heading and field.
            core.states().position.z -= 3.0f;
            core.controlMagYawReset();
            ASSERT_TRUE(core.inflightYawAligned());
            ASSERT_TRUE(core.inflightMagAligned());
        }
        core.setMagStateLearningMode();
        EXPECT_EQ(!core.magStatesInhibited(), c.learning) << int(c.cal) << " mask " << int(c.mask);
        if (c.learning && c.cal != 4) {
            // Turned on just now: a fresh field uncertainty, no ties to the other states.
            const float var = sq(unit.ekf._magNoise.get());
            EXPECT_FLOAT_EQ(core.covariance()[19][19], var);
            EXPECT_EQ(core.covariance()[19][4], 0.0f);
        }
    }
}

// In the air, a compass heading that drifts away from the filter's without the unit turning
// is a ground anomaly left behind: the heading is taken again, at most twice per flight, and
// the final alignment waits for 2.5 m above take-off.
TEST(EkfMagLearning, GroundAnomalyRealignsTheYawAtMostTwicePerFlight)
{
    BenchStart unit(30.0f);
    unit.run_until(20.0);
    VodUVA3_core &core = unit.core();
    ASSERT_TRUE(core.yawAligned());
    core.setOnGround(false);
    core.setInFlight(true);
    // A tight gate keeps the disagreeing compass from turning the filter itself.
    unit.ekf._yawInnovGate.set(100);
    float offset = 0.0f;
    // Each disagreement must outgrow the one the last reset was taken at.
    const float steps[3] = {0.5f, 0.8f, 1.1f};
    for (uint8_t n = 1; n <= 3; n++) {
        // The next sample after a reset sees a steady attitude again.
        core.controlMagYawReset();
        offset += steps[n - 1];
        Matrix3f anomaly;
        anomaly.from_euler(0.0f, 0.0f, offset);
        VodUVA3_core::mag_elements m{};
        m.mag = unit.body_to_ned.mul_transpose(anomaly * EARTH_FIELD_MG) * 0.001f;
        core.setDelayedMag(m);
        core.states().position.z -= 0.7f;
        core.fuseEulerYaw(VodUVA3_core::yawFusionMethod::MAGNETOMETER);
        Vector3f before;
        core.states().quat.to_euler(before.x, before.y, before.z);
        core.controlMagYawReset();
        Vector3f after;
        core.states().quat.to_euler(after.x, after.y, after.z);
        EXPECT_EQ(core.magAnomalyResets(), n < 3 ? n : 2);
        const float turned = fabsf(wrap_PI(after.z - before.z));
        if (n < 3) {
            EXPECT_NEAR(turned, steps[n - 1], 0.05f) << int(n);
        } else {
            EXPECT_LT(turned, 1e-4f);
        }
        EXPECT_FALSE(core.inflightYawAligned());
    }
    core.controlMagYawReset();
    EXPECT_FALSE(core.inflightYawAligned());
    core.states().position.z -= 0.5f;
    core.controlMagYawReset();
    EXPECT_TRUE(core.inflightYawAligned());
    EXPECT_TRUE(core.inflightMagAligned());
}

} // namespace

namespace {

// The state limits replace a NaN by a number; the lane must still report the fault and stop
// calling itself healthy, as a silent zero attitude would mislead every consumer.
TEST(EkfFaults, NanStateIsReportedAfterTheLimitsClearIt)
{
    struct Case {
        bool quat;
        uint16_t fault;
    } cases[] = {{true, 1U << 0}, {false, 1U << 1}};
    for (const Case &c : cases) {
        BenchStart unit(30.0f);
        unit.run_until(20.0);
        VodUVA3_core &core = unit.core();
        ASSERT_TRUE(core.healthy());
        if (c.quat) {
            core.states().quat[0] = nanf("");
        } else {
            core.states().velocity.x = nanf("");
        }
        unit.run_until(20.1);
        EXPECT_FALSE(core.states().quat.is_nan());
        EXPECT_NE(core.getFilterFaults() & c.fault, 0u) << c.quat;
        EXPECT_FALSE(core.healthy());
        EXPECT_EQ(core.getFilterStatus() & 1u, 0u);
    }
}

} // namespace

namespace {

// Without a heading, the course over ground gives one once the unit moves faster than 1 m/s,
// and only after five steps in a row that qualify; slower motion starts the count again.
TEST(EkfMagLearning, GpsCourseAlignsAnUnalignedYawAfterFiveSteps)
{
    BenchStart unit(30.0f);
    unit.run_until(20.0);
    VodUVA3_core &core = unit.core();
    core.clearYawAlignment();
    VodUVA3_core::gps_elements g{};
    const float course = radians(-100.0f);
    auto yaw_now = [&core]() {
        float r, p, y;
        core.states().quat.to_euler(r, p, y);
        return y;
    };
    const float before = yaw_now();
    for (float speed : {2.0f, 2.0f, 2.0f, 0.9f, 2.0f, 2.0f, 2.0f, 2.0f}) {
        g.vel = Vector3f(speed * cosf(course), speed * sinf(course), 0.0f);
        core.setDelayedGps(g);
        core.realignYawGPS(false);
        EXPECT_FALSE(core.yawAligned());
        EXPECT_NEAR(yaw_now(), before, 1e-5f);
    }
    core.realignYawGPS(false);
    EXPECT_TRUE(core.yawAligned());
    EXPECT_NEAR(wrap_PI(yaw_now() - course), 0.0f, 1e-3f);
}

} // namespace

namespace {

// Without a heading sensor nothing observes the gyro bias about the vertical, so the bias
// counts as learnt once the level axes are; with a compass all three axes must be.
TEST(EkfGyroCal, WithoutAHeadingSensorOnlyTheLevelAxesAreWaitedFor)
{
    for (bool compass : {false, true}) {
        BenchStart unit(30.0f);
        unit.compass = compass;
        unit.run_until(10.0);
        VodUVA3_core &c = unit.core();
        ASSERT_TRUE(c.tiltAligned()) << compass;
        ASSERT_EQ(c.use_compass(), compass);
        // Level axes well inside the limit, the vertical a few times over it.
        VodUVA3_core::Matrix24 &P = c.covariance();
        VodUVA3_core::zeroRows(P, 10, 12);
        VodUVA3_core::zeroCols(P, 10, 12);
        P[10][10] = P[11][11] = 1e-12f;
        P[12][12] = 5e-9f;
        unit.run_until(10.02);
        EXPECT_EQ(c.gyroBiasLearned(), !compass) << compass;
    }
}

} // namespace
