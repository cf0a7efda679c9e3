/*
 * Moves a simulated rigid body and turns its true attitude and rates into the sensor readings an
 * estimator asks for. step() rotates the truth, advances the test clock and then calls sample(),
 * which refreshes the cached gyro, accelerometer and compass values that the getters hand out. A
 * change to the attitude or the gyro bias therefore shows in the readings after the next sample()
 * or step().
 */
#include "tests/ahrs/ahrs_sim.h"

#include "tests/hal/support/test_hal.h"

namespace ahrs_test {

SimSensors::SimSensors()
{
    body_to_ned.identity();
}

void SimSensors::set_attitude_deg(float roll, float pitch, float yaw)
{
    body_to_ned.from_euler(radians(roll), radians(pitch), radians(yaw));
}

void SimSensors::step()
{
    // Exact rotation of the truth by the body rate over one pass.
    const float angle = body_rate.length() * loop_dt;
    if (angle > 0.0f) {
        Quaternion q;
        q.from_rotation_matrix(body_to_ned);
        Quaternion dq;
        dq.from_axis_angle(body_rate * loop_dt);
        // The rate is in body axes, so the increment multiplies from the right.
        q = q * dq;
        q.normalize();
        q.rotation_matrix(body_to_ned);
    }
    test_hal::state().now_us += uint64_t(loop_dt * 1.0e6f + 0.5f);
    sample();
}

void SimSensors::sample()
{
    _dt = loop_dt;
    _gyro = body_rate + gyro_bias;
    // An accelerometer at rest reads the supporting force, not gravity: -9.80665 on z when level.
    _accel = body_to_ned.mul_transpose(Vector3f(0.0f, 0.0f, -9.80665f));
    _field = body_to_ned.mul_transpose(Vector3f(earth_field.x * cosf(declination) - earth_field.y * sinf(declination),
                                                earth_field.x * sinf(declination) + earth_field.y * cosf(declination),
                                                earth_field.z));
    const uint32_t now_us = uint32_t(test_hal::state().now_us);
    // Unsigned subtraction keeps the age right across the 32-bit wrap. With 20 ms passes the stamp
    // moves every fifth pass.
    if (have_compass && now_us - _compass_us >= compass_period_us) {
        _compass_us = now_us;
    }
}

bool SimSensors::ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const
{
    if (!have_imu) {
        return false;
    }
    angle = _gyro * _dt;
    dt = _dt;
    return true;
}

bool SimSensors::ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const
{
    if (!have_imu) {
        return false;
    }
    velocity = _accel * _dt;
    dt = _dt;
    return true;
}

float SimSensors::compass_heading(const Matrix3f &dcm) const
{
    // The compass front end's tilt-compensated heading.
    const Vector3f &f = _field;
    // dcm.c.x is minus the sine of pitch, so this is its squared cosine.
    const float cos_pitch_sq = 1.0f - dcm.c.x * dcm.c.x;
    const float head_y = f.y * dcm.c.z - f.z * dcm.c.y;
    const float head_x = f.x * cos_pitch_sq - dcm.c.x * (f.y * dcm.c.y + f.z * dcm.c.z);
    return wrap_PI(atan2f(-head_y, head_x) + declination);
}

void RecordingHooks::write_block(const void *record, uint16_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(record);
    records.push_back(Record{std::vector<uint8_t>(p, p + size)});
}

float angle_diff_deg(float a_rad, float b_rad)
{
    return wrap_180(degrees(a_rad - b_rad));
}

} // namespace ahrs_test
