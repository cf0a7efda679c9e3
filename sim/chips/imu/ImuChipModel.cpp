/*
 * Holds the true motion in the body frame and turns it into raw sensor words for the chip models.
 * make_sample rotates into chip axes, adds bias and then noise, and scales with the caller's LSB
 * factors through to_raw.
 */
#include "sim/chips/imu/ImuChipModel.h"

#include <math.h>

namespace zavik {
namespace chips {

ImuChipModel::ImuChipModel(enum Rotation mounting) : _mounting(mounting) {}

void ImuChipModel::set_motion(const Vector3f &gyro_rad_s, const Vector3f &accel_mss)
{
    _gyro_body = gyro_rad_s;
    _accel_body = accel_mss;
}

void ImuChipModel::set_noise(float gyro_sd_rad_s, float accel_sd_mss, uint32_t seed)
{
    _gyro_noise_sd = gyro_sd_rad_s;
    _accel_noise_sd = accel_sd_mss;
    _rng.seed(seed);
    // The distribution may hold back a value from earlier draws; dropping it lets the same seed
    // repeat the same noise.
    _normal.reset();
}

int16_t ImuChipModel::to_raw(float value, float lsb_per_unit)
{
    // Catches NaN and infinity, which must not reach the integer cast.
    if (!isfinite(value)) {
        return INT16_MIN;
    }
    const float raw = roundf(value * lsb_per_unit);
    // Saturates one short of the invalid marker.
    if (raw >= 32767.0f) {
        return INT16_MAX;
    }
    if (raw <= -32767.0f) {
        return -INT16_MAX;
    }
    return int16_t(raw);
}

void ImuChipModel::make_sample(float gyro_lsb_per_rad_s, float accel_lsb_per_mss, int16_t gyro[3],
                               int16_t accel[3])
{
    _samples_made++;
    Vector3f g = _gyro_body;
    Vector3f a = _accel_body;
    g.rotate_inverse(_mounting);
    a.rotate_inverse(_mounting);
    // Added after the rotation, so the bias is in chip axes.
    g += _gyro_bias;
    a += _accel_bias;
    // Zero noise draws no random numbers.
    if (_gyro_noise_sd > 0.0f) {
        g += Vector3f(_normal(_rng), _normal(_rng), _normal(_rng)) * _gyro_noise_sd;
    }
    if (_accel_noise_sd > 0.0f) {
        a += Vector3f(_normal(_rng), _normal(_rng), _normal(_rng)) * _accel_noise_sd;
    }
    for (uint8_t i = 0; i < 3; i++) {
        const bool invalid = _fault == Fault::INVALID_DATA;
        gyro[i] = invalid ? INT16_MIN : to_raw(g[i], gyro_lsb_per_rad_s);
        accel[i] = invalid ? INT16_MIN : to_raw(a[i], accel_lsb_per_mss);
    }
}

} // namespace chips
} // namespace zavik
