#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "estimation/ahrs/ZV_AHRS_Hooks.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/EKFGSF_yaw.h"
#include "tests/ekf/imu_trajectory.h"

using namespace ekf_test;

namespace {

constexpr float G = 9.80665f;

// A level vehicle that rests for 5 s, then drives a slowly turning road, speeding up and
// slowing down every few seconds: the changes of speed are what make yaw observable from GPS
// velocity alone. Long sustained accelerations would not do as well: the attitude models'
// tilt correction follows the apparent vertical.
struct DriveRun {
    static constexpr double REST_S = 5.0;
    float yaw0 = radians(100.0f);
    float yaw_rate = 0.05f;
    static float moving(double t) { return t > REST_S ? float(t - REST_S) : 0.0f; }
    float yaw(double t) const { return wrap_PI(yaw0 + yaw_rate * moving(t)); }
    static float speed(double t) { return 3.0f * (1.0f - cosf(moving(t))); }
    static float along_accel(double t) { return 3.0f * sinf(moving(t)); }
    Trajectory trajectory() const
    {
        Trajectory traj;
        traj.attitude = [this](double t) {
            Quaternion q;
            q.from_euler(0.0f, 0.0f, yaw(t));
            return q;
        };
        traj.accel_ned = [this](double t) {
            const float psi = yaw(t);
            const float a = along_accel(t);
            const float c = t > REST_S ? speed(t) * yaw_rate : 0.0f;
            return Vector3f(a * cosf(psi) - c * sinf(psi), a * sinf(psi) + c * cosf(psi), 0.0f);
        };
        return traj;
    }
    Vector2f velocity(double t) const { return Vector2f(speed(t) * cosf(yaw(t)), speed(t) * sinf(yaw(t))); }
};

void step(EKFGSF_yaw &gsf, const Trajectory &traj, double t, float dt, bool run)
{
    const ImuSample s = imu_sample(traj, t, dt);
    gsf.update(s.del_ang, s.del_vel, dt, dt, run, 0.0f);
}

TEST(GsfYaw, StartsWithEvenWeightsAndSpreadYaws)
{
    EKFGSF_yaw gsf;
    const float expected_deg[] = {-144, -72, 0, 72, 144};
    for (uint8_t i = 0; i < EKFGSF_yaw::N_MODELS; i++) {
        EXPECT_FLOAT_EQ(gsf.weight(i), 0.2f);
        EXPECT_NEAR(degrees(gsf.model_yaw(i)), expected_deg[i], 1e-3f);
    }
    float yaw, var;
    EXPECT_FALSE(gsf.getYawData(yaw, var));
    float len;
    EXPECT_FALSE(gsf.getVelInnovLength(len));
}

TEST(GsfYaw, TiltAlignmentWaitsForOneG)
{
    EKFGSF_yaw gsf;
    const float dt = 0.01f;
    // 1.2 g straight up: outside the acceptance band.
    for (int i = 0; i < 50; i++) {
        gsf.update(Vector3f(), Vector3f(0, 0, -1.2f * G * dt), dt, dt, false, 0.0f);
    }
    EXPECT_FALSE(gsf.tilt_aligned());
    // Resting with roll 20 deg: aligned at once, to that roll.
    Matrix3f R;
    R.from_euler(radians(20.0f), radians(-10.0f), 0.0f);
    const Vector3f f_body = R.mul_transpose(Vector3f(0, 0, -G));
    gsf.update(Vector3f(), f_body * dt, dt, dt, false, 0.0f);
    ASSERT_TRUE(gsf.tilt_aligned());
    float roll, pitch;
    gsf.model_rotation(0).to_euler(&roll, &pitch, nullptr);
    EXPECT_NEAR(degrees(roll), 20.0f, 0.01f);
    EXPECT_NEAR(degrees(pitch), -10.0f, 0.01f);
}

// The tilt-correction gain fades with the g ratio as the Part's table shows.
TEST(GsfYaw, AccelGainFadesAwayFromOneG)
{
    struct Case {
        float g_ratio, tas, gain;
    };
    const Case cases[] = {
        {1.0f, 0.0f, 0.2f},  {1.25f, 0.0f, 0.05f}, {1.6f, 0.0f, 0.0f},  {0.75f, 0.0f, 0.05f},
        {0.4f, 0.0f, 0.0f},  {1.5f, 10.0f, 0.05f}, {2.5f, 10.0f, 0.0f}, {3.0f, 10.0f, 0.0f},
    };
    for (const Case &c : cases) {
        EKFGSF_yaw gsf;
        const float dt = 0.01f;
        gsf.update(Vector3f(), Vector3f(0, 0, -G * dt), dt, dt, false, 0.0f);
        ASSERT_TRUE(gsf.tilt_aligned());
        // Enough steps for the acceleration filter to settle at the new level.
        for (int i = 0; i < 400; i++) {
            gsf.update(Vector3f(), Vector3f(0, 0, -c.g_ratio * G * dt), dt, dt, false, c.tas);
        }
        EXPECT_NEAR(gsf.accel_gain(), c.gain, 1e-3f) << c.g_ratio << " g, tas " << c.tas;
    }
}

// From an arbitrary start, driving without a compass with GPS velocity at 5 Hz: within 5 s
// of moving off the bank settles on the true heading with a small variance, and stays there.
TEST(GsfYaw, ConvergesOnTrueYawWhileDriving)
{
    const float start_deg[] = {100.0f, -170.0f, 35.0f};
    for (float start : start_deg) {
        DriveRun run;
        run.yaw0 = radians(start);
        const Trajectory traj = run.trajectory();
        EKFGSF_yaw gsf;
        const float dt = 0.01f;
        double t = 0.0;
        float yaw = 0.0f, var = 1.0f;
        float worst_settled = 0.0f;
        for (int i = 0; i < 4000; i++, t += dt) {
            step(gsf, traj, t, dt, t >= DriveRun::REST_S);
            if (i % 20 == 19) {
                gsf.fuseVelData(run.velocity(t + dt), 0.3f);
            }
            if (t >= DriveRun::REST_S + 5.0 && gsf.getYawData(yaw, var)) {
                worst_settled = fmaxf(worst_settled, fabsf(degrees(wrap_PI(yaw - run.yaw(t + dt)))));
            }
        }
        ASSERT_TRUE(gsf.getYawData(yaw, var));
        EXPECT_LT(worst_settled, 5.0f) << "start " << start;
        EXPECT_LT(var, sq(radians(5.0f))) << "start " << start;
        float len = 0.0f;
        ASSERT_TRUE(gsf.getVelInnovLength(len));
        EXPECT_LT(len, 1.0f);
    }
}

// Velocity reports that no model can explain floor the weights of every model: the bank
// starts again from its even spread.
TEST(GsfYaw, ImplausibleVelocityResetsTheBank)
{
    DriveRun run;
    const Trajectory traj = run.trajectory();
    EKFGSF_yaw gsf;
    const float dt = 0.01f;
    double t = 0.0;
    for (int i = 0; i < 700; i++, t += dt) {
        step(gsf, traj, t, dt, true);
        if (i % 20 == 19) {
            gsf.fuseVelData(run.velocity(t + dt), 0.3f);
        }
    }
    ASSERT_TRUE(gsf.fusion_running());
    gsf.fuseVelData(Vector2f(500.0f, -500.0f), 0.5f);
    EXPECT_FALSE(gsf.fusion_running());
    for (uint8_t i = 0; i < EKFGSF_yaw::N_MODELS; i++) {
        EXPECT_FLOAT_EQ(gsf.weight(i), 0.2f);
    }
    // Fusion stops when the caller stops running the filter.
    gsf.fuseVelData(run.velocity(t), 0.3f);
    ASSERT_TRUE(gsf.fusion_running());
    step(gsf, traj, t, dt, false);
    EXPECT_FALSE(gsf.fusion_running());
}

class BlockLog : public ZV_AHRS_Hooks {
public:
    std::vector<std::vector<uint8_t>> blocks;
    void write_block(const void *record, uint16_t size) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(record);
        blocks.emplace_back(p, p + size);
    }
};

float field(const std::vector<uint8_t> &b, size_t offset)
{
    float v;
    memcpy(&v, &b[offset], sizeof(v));
    return v;
}

// The bank's two records appear only once its yaw is valid, with the composite and model
// yaws in degrees 0..360, weights summing to one and the innovations of each model.
TEST(GsfYaw, RecordsOnlyWhileTheYawIsValid)
{
    BlockLog log;
    ZV_DAL &dal = ZV::dal();
    dal.set_sources(nullptr, &log);
    DriveRun run;
    const Trajectory traj = run.trajectory();
    EKFGSF_yaw gsf;
    EXPECT_FALSE(gsf.Log_Write(1000, 57, 58, 1, dal));
    EXPECT_TRUE(log.blocks.empty());
    const float dt = 0.01f;
    double t = 0.0;
    for (int i = 0; i < 2000; i++, t += dt) {
        step(gsf, traj, t, dt, t >= DriveRun::REST_S);
        if (i % 20 == 19) {
            gsf.fuseVelData(run.velocity(t + dt), 0.3f);
        }
    }
    ASSERT_TRUE(gsf.Log_Write(2000, 57, 58, 1, dal));
    dal.set_sources(nullptr, nullptr);
    ASSERT_EQ(log.blocks.size(), 2u);
    const std::vector<uint8_t> &y0 = log.blocks[0];
    const std::vector<uint8_t> &y1 = log.blocks[1];
    ASSERT_EQ(y0.size(), 60u);
    ASSERT_EQ(y1.size(), 52u);
    EXPECT_EQ(y0[2], 57);
    EXPECT_EQ(y1[2], 58);
    EXPECT_EQ(y0[11], 1);
    float yaw, var;
    ASSERT_TRUE(gsf.getYawData(yaw, var));
    EXPECT_NEAR(field(y0, 12), wrap_360(degrees(yaw)), 1e-3f);
    EXPECT_NEAR(field(y0, 16), degrees(sqrtf(var)), 1e-4f);
    float weights = 0.0f;
    for (uint8_t m = 0; m < EKFGSF_yaw::N_MODELS; m++) {
        const float model = field(y0, 20 + 4 * m);
        EXPECT_GE(model, 0.0f);
        EXPECT_LT(model, 360.0f);
        EXPECT_NEAR(model, wrap_360(degrees(gsf.model_yaw(m))), 1e-3f);
        weights += field(y0, 40 + 4 * m);
    }
    EXPECT_NEAR(weights, 1.0f, 1e-4f);
    float innov = 0.0f;
    for (uint8_t m = 0; m < 2 * EKFGSF_yaw::N_MODELS; m++) {
        innov += fabsf(field(y1, 12 + 4 * m));
    }
    EXPECT_GT(innov, 0.0f);
}

} // namespace
