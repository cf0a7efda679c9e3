/*
 * The LIS3MDL magnetometer at register level: identity, the five control registers, the
 * status register and the three output words. It samples the field the world sets (body
 * frame, milligauss) at the output data rate its control registers select, as mounted on
 * the board, plus a bias and seeded noise in its own axes.
 */
#pragma once

#include <stdint.h>

#include <random>

#include "core/math/vector3.h"
#include "sim/chips/ChipModel.h"

namespace zavik {
namespace chips {

class LIS3MDL : public ChipModel {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x1C;
    static constexpr uint8_t REG_WHO_AM_I = 0x0F;
    static constexpr uint8_t WHO_AM_I = 0x3D;
    static constexpr uint8_t REG_CTRL1 = 0x20;
    static constexpr uint8_t REG_CTRL2 = 0x21;
    static constexpr uint8_t REG_CTRL3 = 0x22;
    static constexpr uint8_t REG_CTRL4 = 0x23;
    static constexpr uint8_t REG_CTRL5 = 0x24;
    static constexpr uint8_t REG_STATUS = 0x27;
    static constexpr uint8_t STATUS_ZYXDA = 0x08;
    static constexpr uint8_t STATUS_ZYXOR = 0x80;
    static constexpr uint8_t REG_OUT_X_L = 0x28;

    enum class Fault : uint8_t {
        NONE,
        // Nobody home: every register reads 0xFF.
        ABSENT,
        // Answers, but makes no new samples.
        STUCK,
        // Every axis pinned at the end of its range.
        SATURATED,
    };

    // mounting: the rotation that takes the chip's axes to the body frame.
    explicit LIS3MDL(enum Rotation mounting = ROTATION_NONE);

    void set_field(const Vector3f &body_mgauss) { _field_body = body_mgauss; }
    const Vector3f &field() const { return _field_body; }
    // In the chip's own axes.
    void set_bias(const Vector3f &bias_mgauss) { _bias = bias_mgauss; }
    void set_noise(float sd_mgauss, uint32_t seed);
    void set_mounting(enum Rotation mounting) { _mounting = mounting; }
    void set_fault(Fault fault) { _fault = fault; }

    // Power-on state of the registers (also a soft reset).
    void reset();
    uint32_t samples_made() const { return _samples_made; }
    // Milligauss per LSB at the current full scale.
    float mgauss_per_lsb() const;
    // Sample period selected by the control registers, 0 when not converting.
    uint32_t sample_period_us() const;

protected:
    uint8_t read_register(uint8_t reg) override;
    void write_register(uint8_t reg, uint8_t value) override;
    void on_tick(uint64_t now_us) override;

private:
    void update_rate();

    enum Rotation _mounting;
    Vector3f _field_body;
    Vector3f _bias;
    float _noise_sd = 0.0f;
    Fault _fault = Fault::NONE;
    uint32_t _samples_made = 0;
    std::mt19937 _rng{1};
    std::normal_distribution<float> _normal{0.0f, 1.0f};
};

} // namespace chips
} // namespace zavik
