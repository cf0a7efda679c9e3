#include <gtest/gtest.h>

#include "core/hal/ZV_HAL.h"
#include "estimation/dal/ZV_DAL.h"
#include "estimation/ekf/VodUVA3.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "tests/ekf/dal_feeder.h"
#include "tests/ekf/imu_trajectory.h"

using namespace ekf_test;

namespace {

constexpr double REST_S = 3.0;
const Vector3f EARTH_RATE_EQUATOR(7.2921e-5f, 0.0f, 0.0f);

// A filter without GPS in its sources and without barometer reports, so that nothing is
// fused, fed from a trajectory frame by frame as the AHRS would run it.
class PredictionRun {
public:
    VodUVA3 ekf;
    DalFeeder feeder;
    Trajectory traj;
    std::function<Vector3f(double)> velocity;
    std::function<Vector3f(double)> position;
    double t = 0.0;
    bool started = false;

    explicit PredictionRun(uint16_t rate_hz)
    {
        feeder.loop_rate_hz = rate_hz;
        feeder.baro_updates = false;
        ekf.sources().posxy(0).set(0);
        ekf.sources().velxy(0).set(0);
        ekf.sources().velz(0).set(0);
    }

    void run_until(double t_end)
    {
        const float dt = 1.0f / feeder.loop_rate_hz;
        while (t < t_end - 1e-9) {
            const ImuSample s = imu_sample(traj, t, dt, 16, EARTH_RATE_EQUATOR);
            t += dt;
            feeder.frame(uint64_t(llround(t * 1e6)), s.del_ang, s.del_vel, dt);
            if (!started) {
                started = ekf.InitialiseFilter();
            } else {
                ekf.UpdateFilter();
            }
        }
    }
};

// The trajectory is still until REST_S; tau is the time since.
double since_rest(double t) { return t > REST_S ? t - REST_S : 0.0; }

struct Motion {
    const char *name;
    std::function<Quaternion(double)> attitude;
    // Acceleration, velocity and position in NED, closed forms of one another.
    std::function<Vector3f(double)> accel, velocity, position;
};

Motion still()
{
    return {"still", [](double) { return Quaternion(); }, [](double) { return Vector3f(); },
            [](double) { return Vector3f(); }, [](double) { return Vector3f(); }};
}

Vector3f accel_of(double tau)
{
    return Vector3f(float(sin(0.7 * tau)), float(0.5 * (1 - cos(tau))), float(0.2 * sin(1.3 * tau)));
}
Vector3f velocity_of(double tau)
{
    return Vector3f(float((1 - cos(0.7 * tau)) / 0.7), float(0.5 * (tau - sin(tau))), float(0.2 * (1 - cos(1.3 * tau)) / 1.3));
}
Vector3f position_of(double tau)
{
    return Vector3f(float((tau - sin(0.7 * tau) / 0.7) / 0.7), float(0.5 * (tau * tau / 2 + cos(tau) - 1)),
                    float(0.2 * (tau - sin(1.3 * tau) / 1.3) / 1.3));
}

// Turning steadily about a tilted axis while accelerating.
Motion spinning()
{
    Motion m{"spinning", nullptr, nullptr, nullptr, nullptr};
    m.attitude = [](double t) {
        Quaternion q;
        const Vector3f axis = Vector3f(0.3f, -0.2f, 1.0f).normalized();
        q.from_axis_angle(axis, float(0.8 * since_rest(t)));
        return q;
    };
    m.accel = [](double t) { return accel_of(since_rest(t)); };
    m.velocity = [](double t) { return velocity_of(since_rest(t)); };
    m.position = [](double t) { return position_of(since_rest(t)); };
    return m;
}

// Coning: roll and pitch oscillating in quadrature, the case where summing gyro angles goes
// wrong, plus a slow yaw; accelerating as well, for the sculling of the velocity increments.
Motion coning()
{
    Motion m = spinning();
    m.name = "coning";
    m.attitude = [](double t) {
        const double tau = since_rest(t);
        const double w = ZV_2PI * 1.5;
        Quaternion q;
        q.from_euler(float(0.2 * sin(w * tau)), float(0.2 * (1 - cos(w * tau))), float(0.3 * tau));
        return q;
    };
    return m;
}

// Strapdown prediction with the output predictor, against the exact integration of the
// trajectory: attitude, velocity and position after 4 s of motion. Attitude is exact to
// float precision (the increments are chained as rotations, so coning costs nothing); the
// velocity increments are rotated with the attitude at the end of each IMU sample, a
// first-order sculling error that grows with the sample interval, so the velocity and
// position bounds scale with it.
TEST(EkfPrediction, FollowsKnownMotionWithoutAiding)
{
    const Motion motions[] = {still(), spinning(), coning()};
    for (const uint16_t rate : {uint16_t(400), uint16_t(50)}) {
        for (const Motion &m : motions) {
            PredictionRun run(rate);
            run.traj.attitude = m.attitude;
            run.traj.accel_ned = m.accel;
            run.run_until(REST_S + 4.0);
            ASSERT_TRUE(run.started) << m.name;
            ASSERT_TRUE(run.ekf.healthy()) << m.name;

            Quaternion q;
            run.ekf.getQuaternion(q);
            const Quaternion truth = m.attitude(run.t);
            const float att_err_deg = degrees(q.angular_difference(truth).length() > 0.0f
                                                  ? 2.0f * acosf(fminf(fabsf(q.angular_difference(truth).q1), 1.0f))
                                                  : 0.0f);
            Vector3f vel;
            run.ekf.getVelNED(vel);
            const Vector3f pos = run.ekf.core(0)->outputNow().position;
            const float interval_scale = 400.0f / rate;
            EXPECT_LT(att_err_deg, 0.02f) << m.name << " at " << rate << " Hz";
            EXPECT_LT((vel - m.velocity(run.t)).length(), 0.02f * interval_scale) << m.name << " at " << rate << " Hz";
            EXPECT_LT((pos - m.position(run.t)).length(), 0.04f * interval_scale) << m.name << " at " << rate << " Hz";
        }
    }
}

// The filter's step follows the loop: every pass at 50 Hz, about every 12.5 ms at 400 Hz,
// and the average filter step converges to the real interval.
TEST(EkfPrediction, DownSamplingFollowsTheLoopRate)
{
    struct Case {
        uint16_t rate;
        float step;
    };
    for (const Case c : {Case{50, 0.02f}, Case{400, 0.0125f}}) {
        PredictionRun run(c.rate);
        run.traj.attitude = still().attitude;
        run.traj.accel_ned = still().accel;
        run.run_until(8.0);
        ASSERT_TRUE(run.started);
        EXPECT_NEAR(run.ekf.core(0)->averageFilterStep(), c.step, 5e-4f) << c.rate;
    }
}

// Without GPS in the source set the delays come from the other sensors alone: 60 ms, an IMU
// buffer of 6 samples and observation buffers of 2.
TEST(EkfPrediction, BufferLengthsWithoutGps)
{
    PredictionRun run(400);
    run.traj.attitude = still().attitude;
    run.traj.accel_ned = still().accel;
    run.run_until(0.1);
    ASSERT_NE(run.ekf.core(0), nullptr);
    EXPECT_EQ(run.ekf.core(0)->imuBufferLength(), 6);
    EXPECT_EQ(run.ekf.core(0)->obsBufferLength(), 2);
}

// An IMU mask naming only an IMU that does not exist leaves no lane: the filter does not
// start, and allocates nothing.
TEST(EkfPrediction, ImuMaskWithoutImuStartsNothing)
{
    PredictionRun run(400);
    run.ekf._imuMask.set(2);
    run.traj.attitude = still().attitude;
    run.traj.accel_ned = still().accel;
    run.run_until(2.0);
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.ekf.activeCores(), 0);
    EXPECT_EQ(run.ekf.core(0), nullptr);
    EXPECT_EQ(run.ekf.getPrimaryCoreIndex(), -1);
}

// A tilted unit starts with the tilt its accelerometers show.
TEST(EkfPrediction, BootstrapTakesTiltFromTheAccelerometers)
{
    PredictionRun run(400);
    run.traj.attitude = [](double) {
        Quaternion q;
        q.from_euler(radians(12.0f), radians(-7.0f), 0.0f);
        return q;
    };
    run.traj.accel_ned = still().accel;
    run.run_until(2.0);
    ASSERT_TRUE(run.started);
    Vector3f euler;
    run.ekf.getEulerAngles(euler);
    EXPECT_NEAR(degrees(euler.x), 12.0f, 0.05f);
    EXPECT_NEAR(degrees(euler.y), -7.0f, 0.05f);
}

} // namespace
