#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string.h>

#include "core/math/Location.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/bench_start.h"
#include "tests/hal/support/test_hal.h"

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

bool has_text(const char *text)
{
    const auto &texts = test_hal::state().status_texts;
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The source set drops its heading source while the unit rests on the ground, some 27 m
// from where it last held a position. Disarmed, the lane stops aiding and holds that place with a heading of its
// own: the attitude keeps its uncertainty without ties to the other states, the IMU biases
// keep theirs each on its own. Armed, or with the compass still named, it goes on with the GPS.
TEST(EkfAidingMode, GroundResetWithoutAHeadingSource)
{
    struct Case {
        int8_t yaw_source;
        bool armed;
        bool resets;
    };
    const Case cases[] = {{0, false, true}, {0, true, false}, {1, false, false}};
    for (const Case &k : cases) {
        test_hal::reset();
        BenchStart unit(30.0f);
        unit.run_until(60.0);
        VodUVA3_core &c = unit.core();
        ASSERT_EQ(c.aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE));
        // Rest is only judged without a compass heading; the step that sees it is the last
        // before the decision.
        unit.ekf.sources().yaw(0).set(0);
        while (!c.isOnGroundNotMoving() && unit.t < 70.0) {
            unit.run_until(unit.t + 0.02);
        }
        ASSERT_TRUE(c.isOnGroundNotMoving());
        ASSERT_EQ(c.aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_ABSOLUTE));
        unit.ekf.sources().yaw(0).set(k.yaw_source);
        if (k.armed) {
            ZV_DAL_Log::log_RFRN rfrn{};
            rfrn.available_memory = unit.feeder.available_memory;
            rfrn.EAS2TAS = 1.0f;
            rfrn.state_bitmask = ZV_DAL::ARMED;
            DalFeeder::feed(ZV_DAL_Log::LOG_RFRN_MSG, rfrn);
        }
        const Vector2f here = c.states().position.xy() + Vector2f(25.0f, -10.0f);
        c.states().position.x = here.x;
        c.states().position.y = here.y;
        VodUVA3_core::Matrix24 before;
        memcpy(before, c.covariance(), sizeof(before));

        c.controlFilterModes();
        const std::string label = std::to_string(k.yaw_source) + (k.armed ? " armed" : "");
        EXPECT_EQ(c.aidingMode() == uint8_t(VodUVA3_core::AID_MODE::AID_NONE), k.resets) << label;
        EXPECT_EQ(c.yawAligned(), !k.resets) << label;
        EXPECT_EQ(has_text("EKF3 IMU0 stopped aiding"), k.resets) << label;
        EXPECT_NEAR((c.states().position.xy() - here).length(), 0.0f, 1e-3f) << label;
        if (!k.resets) {
            continue;
        }
        const VodUVA3_core::Matrix24 &P = c.covariance();
        for (uint8_t i = 0; i < VodUVA3_core::N_STATES; i++) {
            for (uint8_t j = 0; j < VodUVA3_core::N_STATES; j++) {
                const bool attitude_block = i <= 3 && j <= 3;
                const bool bias_variance = i == j && i >= 10 && i <= 15;
                if (attitude_block || bias_variance) {
                    EXPECT_EQ(P[i][j], before[i][j]) << int(i) << " " << int(j);
                } else if (i <= 3 || j <= 3 || (i >= 10 && i <= 15) || (j >= 10 && j <= 15)) {
                    EXPECT_EQ(P[i][j], 0.0f) << int(i) << " " << int(j);
                }
            }
        }
        EXPECT_LT(c.states().velocity.xy().length(), 1e-6f);

        // Resting there, it stays held and healthy without a heading (the origin does not
        // move under a held position).
        unit.run_until(70.0);
        EXPECT_EQ(c.aidingMode(), uint8_t(VodUVA3_core::AID_MODE::AID_NONE));
        EXPECT_TRUE(c.healthy());
        EXPECT_NE(c.getFilterStatus() & VodUVA3_core::CONST_POS_MODE, 0u);
        EXPECT_LT((c.states().position.xy() - here).length(), 0.5f);
    }
}

} // namespace
