#include <gtest/gtest.h>

#include "tests/ahrs/ahrs_fixture.h"

using namespace ahrs_test;

namespace {

// The direction-cosine estimator alone: with the filter configured it would take over.
class DcmTest : public AhrsFixture {
protected:
    ZV_AHRS &start() { return AhrsFixture::start(0); }
};

// Started level and facing north, the board is then held at another attitude without any
// gyro motion: the accelerometers and the compass must pull the estimate there.
TEST_F(DcmTest, ConvergesOnFixedAttitudes)
{
    struct Case {
        float roll, pitch, yaw;
    };
    const Case cases[] = {
        {0, 0, 0}, {20, -10, 45}, {-30, 15, 135}, {10, 40, -120}, {-5, -50, 270}, {45, 5, -170},
    };
    for (const Case &c : cases) {
        SetUp();
        sim.set_attitude_deg(0, 0, 0);
        start();
        run(1.0f);
        sim.set_attitude_deg(c.roll, c.pitch, c.yaw);
        run(40.0f);
        EXPECT_NEAR(angle_diff_deg(ahrs->get_roll(), true_roll()), 0.0f, 1.0f) << c.roll << "," << c.pitch << "," << c.yaw;
        EXPECT_NEAR(angle_diff_deg(ahrs->get_pitch(), true_pitch()), 0.0f, 1.0f) << c.roll << "," << c.pitch << "," << c.yaw;
        EXPECT_NEAR(angle_diff_deg(ahrs->get_yaw(), true_yaw()), 0.0f, 3.0f) << c.roll << "," << c.pitch << "," << c.yaw;
        EXPECT_TRUE(ahrs->healthy());
    }
}

// A constant gyro bias is learnt by the integral term, which then cancels it.
TEST_F(DcmTest, LearnsGyroBias)
{
    sim.gyro_bias = Vector3f(0.005f, -0.005f, 0.005f);
    sim.set_attitude_deg(10, 40, -120);
    start();
    run(150.0f);
    const Vector3f drift = ahrs->get_gyro_drift();
    EXPECT_NEAR(drift.x, -0.005f, 0.001f);
    EXPECT_NEAR(drift.y, 0.005f, 0.001f);
    EXPECT_NEAR(drift.z, -0.005f, 0.001f);
    EXPECT_NEAR(angle_diff_deg(ahrs->get_roll(), true_roll()), 0.0f, 1.0f);
    EXPECT_NEAR(angle_diff_deg(ahrs->get_pitch(), true_pitch()), 0.0f, 1.0f);
    EXPECT_NEAR(angle_diff_deg(ahrs->get_yaw(), true_yaw()), 0.0f, 3.0f);

    ahrs->reset_gyro_drift();
    ahrs->update(true);
    EXPECT_TRUE(ahrs->get_gyro_drift().is_zero());
}

// After a reset the attitude comes from gravity at once; yaw waits for the compass.
TEST_F(DcmTest, ResetLevelsFromAccelAndTakesYawFromFirstCompassRead)
{
    sim.set_attitude_deg(12, -7, 60);
    start();
    ahrs->update(true);
    EXPECT_NEAR(degrees(ahrs->get_roll()), 12.0f, 0.01f);
    EXPECT_NEAR(degrees(ahrs->get_pitch()), -7.0f, 0.01f);
    EXPECT_NEAR(degrees(ahrs->get_yaw()), 0.0f, 0.5f);
    run(0.2f);
    EXPECT_NEAR(angle_diff_deg(ahrs->get_yaw(), true_yaw()), 0.0f, 0.5f);
}

TEST_F(DcmTest, FollowsYawSlew)
{
    sim.set_attitude_deg(0, 0, 0);
    start();
    run(5.0f);
    sim.body_rate = Vector3f(0, 0, radians(90.0f));
    float worst = 0.0f;
    for (int i = 0; i < 200; i++) {
        run(sim.loop_dt);
        worst = fmaxf(worst, fabsf(angle_diff_deg(ahrs->get_yaw(), true_yaw())));
    }
    EXPECT_LT(worst, 5.0f);
    EXPECT_NEAR(angle_diff_deg(ahrs->get_roll(), true_roll()), 0.0f, 1.0f);
    EXPECT_NEAR(angle_diff_deg(ahrs->get_pitch(), true_pitch()), 0.0f, 1.0f);
}

// A pass without elapsed time, or one too long to trust, moves nothing even though the
// gyro reports a rotation.
TEST_F(DcmTest, SkipsZeroAndOverlongSteps)
{
    for (float dt : {0.0f, 0.25f}) {
        SetUp();
        sim.set_attitude_deg(5, 5, 30);
        start();
        run(3.0f);
        const Matrix3f before = ahrs->dcm().get_DCM_rotation_body_to_ned();
        sim.body_rate = Vector3f(1.0f, -1.0f, 2.0f);
        sim.sample();
        sim.force_dt(dt);
        test_hal::state().now_us += 20000;
        ahrs->update(true);
        EXPECT_TRUE(ahrs->dcm().get_DCM_rotation_body_to_ned() == before) << "dt " << dt;
        EXPECT_TRUE(ahrs->healthy()) << "dt " << dt;
    }
}

// Moving forward without a compass, yaw follows the GPS course: it is taken outright at the
// first fix and after a long silence, and only corrected gradually otherwise.
TEST_F(DcmTest, GpsCourseResetsYawAfterLongGap)
{
    struct Case {
        float gap_s;
        bool snaps;
    };
    for (const Case c : {Case{1.0f, false}, Case{25.0f, true}}) {
        SetUp();
        sim.have_compass = false;
        sim.fix = 3;
        sim.ground_speed = 5.0f;
        sim.ground_course_deg = 90.0f;
        sim.set_attitude_deg(0, 0, 90);
        start();
        ahrs->set_fly_forward(true);
        for (int i = 0; i < 10; i++) {
            run(0.2f);
            sim.fix_ms = ZV_HAL::millis();
        }
        run(0.2f);
        ASSERT_NEAR(degrees(ahrs->get_yaw()), 90.0f, 1.0f);

        sim.ground_course_deg = 200.0f;
        sim.set_attitude_deg(0, 0, 200);
        sim.fix_ms += uint32_t(c.gap_s * 1000.0f);
        run(sim.loop_dt);
        const float err = fabsf(angle_diff_deg(ahrs->get_yaw(), radians(200.0f)));
        if (c.snaps) {
            EXPECT_LT(err, 1.0f) << "gap " << c.gap_s;
        } else {
            EXPECT_GT(err, 90.0f) << "gap " << c.gap_s;
        }
    }
}

TEST(DcmGains, ProportionalGainBySpinRate)
{
    struct Case {
        float spin_deg_s;
        float gain;
    };
    const Case cases[] = {{0, 1}, {49, 1}, {100, 100.0f / 50.0f}, {400, 8}, {500, 10}, {2000, 10}};
    for (const Case &c : cases) {
        EXPECT_NEAR(ZV_AHRS_DCM::P_gain(radians(c.spin_deg_s)), c.gain, 1e-4f) << c.spin_deg_s;
    }
}

TEST(DcmGains, RenormalisationFactorRange)
{
    EXPECT_TRUE(ZV_AHRS_DCM::renorm_factor_ok(1.0f));
    EXPECT_FALSE(ZV_AHRS_DCM::renorm_factor_ok(1.0e6f));
    EXPECT_FALSE(ZV_AHRS_DCM::renorm_factor_ok(1.0e-6f));
    EXPECT_FALSE(ZV_AHRS_DCM::renorm_factor_ok(INFINITY));
}

} // namespace
