#pragma once

// Exact inertial increments of a rigid-body trajectory, for checking the filter's
// integrations: the delta angle of a sample is the rotation vector between the attitudes at
// its ends (coning included), the delta velocity the specific force integrated in the body
// frame over fine sub-steps (sculling included).

#include <functional>

#include "core/math/zv_math.h"

namespace ekf_test {

struct Trajectory {
    // Body-to-NED attitude and NED kinematic acceleration at time t (s).
    std::function<Quaternion(double)> attitude;
    std::function<Vector3f(double)> accel_ned;
};

struct ImuSample {
    Vector3f del_ang;
    Vector3f del_vel;
};

// earth_rate_ned: the earth's rotation (rad/s, NED) that a gyro senses on top of the motion.
inline ImuSample imu_sample(const Trajectory &traj, double t0, double dt, int substeps = 32,
                            const Vector3f &earth_rate_ned = Vector3f())
{
    const Quaternion q0 = traj.attitude(t0);
    const Quaternion q1 = traj.attitude(t0 + dt);
    ImuSample s;
    (q0.inverse() * q1).to_axis_angle(s.del_ang);
    s.del_ang += traj.attitude(t0 + 0.5 * dt).inverse() * earth_rate_ned * float(dt);
    const Vector3f gravity(0.0f, 0.0f, 9.80665f);
    const double h = dt / substeps;
    for (int i = 0; i < substeps; i++) {
        const double tm = t0 + (i + 0.5) * h;
        const Vector3f f_ned = traj.accel_ned(tm) - gravity;
        s.del_vel += traj.attitude(tm).inverse() * f_ned * float(h);
    }
    return s;
}

} // namespace ekf_test
