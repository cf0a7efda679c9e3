#include "sim/chips/compass/LIS3MDL.h"

#include <math.h>

namespace zavik {
namespace chips {

namespace {
// Output data rates of CTRL1 DO[2:0], in millihertz.
constexpr uint32_t odr_mhz[8] = {625, 1250, 2500, 5000, 10000, 20000, 40000, 80000};
// LSB per gauss at +-4, 8, 12, 16 gauss.
constexpr float lsb_per_gauss[4] = {6842.0f, 3421.0f, 2281.0f, 1711.0f};
} // namespace

LIS3MDL::LIS3MDL(enum Rotation mounting) : _mounting(mounting)
{
    reset();
}

void LIS3MDL::reset()
{
    for (uint8_t &r : _regs) {
        r = 0;
    }
    _regs[REG_WHO_AM_I] = WHO_AM_I;
    _regs[REG_CTRL1] = 0x10;
    // Power-down until the firmware picks a mode.
    _regs[REG_CTRL3] = 0x03;
    update_rate();
}

void LIS3MDL::set_noise(float sd_mgauss, uint32_t seed)
{
    _noise_sd = sd_mgauss;
    _rng.seed(seed);
}

float LIS3MDL::mgauss_per_lsb() const
{
    return 1000.0f / lsb_per_gauss[(_regs[REG_CTRL2] >> 5) & 0x03];
}

uint32_t LIS3MDL::sample_period_us() const
{
    const uint8_t mode = _regs[REG_CTRL3] & 0x03;
    if (mode == 0x02 || mode == 0x03) {
        return 0;
    }
    // Fast ODR: up to 1 kHz depending on the performance mode; the firmware uses 80 Hz.
    const uint32_t mhz = (_regs[REG_CTRL1] & 0x02) ? 155000 : odr_mhz[(_regs[REG_CTRL1] >> 2) & 0x07];
    return uint32_t(1000000000ULL / mhz);
}

void LIS3MDL::update_rate()
{
    set_tick_period(sample_period_us());
}

uint8_t LIS3MDL::read_register(uint8_t reg)
{
    if (_fault == Fault::ABSENT) {
        return 0xFF;
    }
    const uint8_t v = _regs[reg];
    // Reading the last output byte frees the next sample.
    if (reg == REG_OUT_X_L + 5) {
        _regs[REG_STATUS] = 0;
    }
    return v;
}

void LIS3MDL::write_register(uint8_t reg, uint8_t value)
{
    if (_fault == Fault::ABSENT) {
        return;
    }
    if (reg >= REG_CTRL1 && reg <= REG_CTRL5) {
        // CTRL2 bit 2 is a soft reset of the configuration.
        if (reg == REG_CTRL2 && (value & 0x04)) {
            reset();
            return;
        }
        _regs[reg] = value;
        if (reg == REG_CTRL1 || reg == REG_CTRL3) {
            update_rate();
        }
    }
}

void LIS3MDL::on_tick(uint64_t now_us)
{
    if (_fault == Fault::ABSENT || _fault == Fault::STUCK) {
        return;
    }
    // Body to chip axes: the inverse of the mounting.
    Vector3f chip = _field_body;
    chip.rotate_inverse(_mounting);
    chip += _bias;
    const float scale = mgauss_per_lsb();
    const bool overrun = (_regs[REG_STATUS] & STATUS_ZYXDA) != 0;
    for (uint8_t axis = 0; axis < 3; axis++) {
        float counts = (chip[axis] + _noise_sd * _normal(_rng)) / scale;
        if (_fault == Fault::SATURATED) {
            counts = 32767.0f;
        }
        const int16_t raw = int16_t(fmaxf(-32768.0f, fminf(32767.0f, roundf(counts))));
        _regs[REG_OUT_X_L + 2 * axis] = uint8_t(uint16_t(raw) & 0xFF);
        _regs[REG_OUT_X_L + 2 * axis + 1] = uint8_t(uint16_t(raw) >> 8);
    }
    _regs[REG_STATUS] = uint8_t(STATUS_ZYXDA | 0x07 | (overrun ? (STATUS_ZYXOR | 0x70) : 0));
    _samples_made++;
}

} // namespace chips
} // namespace zavik
