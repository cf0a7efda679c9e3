/*
 * What the simulated IMUs share: the motion the world sets (body rates and specific force in
 * the unit's body frame), how the chip is mounted on the board, a bias and seeded noise per
 * sensor, the die temperature, and the faults a test can switch on. The chips turn this into
 * their own raw words at their output data rate.
 */
#pragma once

#include <stdint.h>

#include <random>

#include "core/math/vector3.h"
#include "sim/chips/ChipModel.h"

namespace zavik {
namespace chips {

class ImuChipModel : public ChipModel {
public:
    enum class Fault : uint8_t {
        NONE,
        // The chip does not answer: every byte it clocks out reads 0xFF.
        ABSENT,
        // The chip answers but makes no new samples.
        STUCK,
        // Every sample word carries the chip's invalid marker (-32768).
        INVALID_DATA,
    };

    // mounting: the rotation that takes the chip's axes to the body frame.
    explicit ImuChipModel(enum Rotation mounting);

    // Body frame: rad/s and m/s/s (specific force: a unit at rest reads (0, 0, -9.80665)).
    void set_motion(const Vector3f &gyro_rad_s, const Vector3f &accel_mss);
    const Vector3f &gyro_input() const { return _gyro_body; }
    const Vector3f &accel_input() const { return _accel_body; }
    // In the chip's own axes.
    void set_gyro_bias(const Vector3f &bias_rad_s) { _gyro_bias = bias_rad_s; }
    void set_accel_bias(const Vector3f &bias_mss) { _accel_bias = bias_mss; }
    // Standard deviations of white noise on every sample; the seed makes runs repeatable.
    void set_noise(float gyro_sd_rad_s, float accel_sd_mss, uint32_t seed);
    void set_temperature(float degc) { _temperature_c = degc; }
    float temperature() const { return _temperature_c; }
    void set_mounting(enum Rotation mounting) { _mounting = mounting; }

    void set_fault(Fault fault) { _fault = fault; }
    Fault fault() const { return _fault; }

    // Samples made since construction (one per sensor reading, both sensors together count once).
    uint32_t samples_made() const { return _samples_made; }

protected:
    // Raw words of the next sample in the chip's axes, at the given full scales (LSB per unit).
    void make_sample(float gyro_lsb_per_rad_s, float accel_lsb_per_mss, int16_t gyro[3], int16_t accel[3]);
    static int16_t to_raw(float value, float lsb_per_unit);

    bool absent() const { return _fault == Fault::ABSENT; }
    bool stuck() const { return _fault == Fault::STUCK; }

    uint32_t _samples_made = 0;

private:
    enum Rotation _mounting;
    Vector3f _gyro_body;
    Vector3f _accel_body{0.0f, 0.0f, -9.80665f};
    Vector3f _gyro_bias;
    Vector3f _accel_bias;
    float _gyro_noise_sd = 0.0f;
    float _accel_noise_sd = 0.0f;
    float _temperature_c = 25.0f;
    Fault _fault = Fault::NONE;
    std::mt19937 _rng{1};
    std::normal_distribution<float> _normal{0.0f, 1.0f};
};

} // namespace chips
} // namespace zavik
