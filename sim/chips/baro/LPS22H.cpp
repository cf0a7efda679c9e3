/*
 * Turns the world's pressure and temperature into output registers at the rate that CTRL_REG1
 * selects. A tick stores both values and raises their data-ready bits, and the driver's reads
 * clear them again. Resetting clears the rate, so no samples are made until the driver sets one.
 */
#include "sim/chips/baro/LPS22H.h"

#include <math.h>

namespace zavik {
namespace chips {

namespace {
// Output data rates of CTRL_REG1 ODR[2:0] in Hz (0: one-shot only).
constexpr uint32_t odr_hz[8] = {0, 1, 10, 25, 50, 75, 75, 75};
} // namespace

LPS22H::LPS22H()
{
    reset();
}

void LPS22H::reset()
{
    for (uint8_t &r : _regs) {
        r = 0;
    }
    _regs[REG_WHO_AM_I] = WHO_AM_I;
    // IF_ADD_INC: bursts step through the registers.
    _regs[REG_CTRL_REG2] = 0x10;
    set_tick_period(0);
}

uint32_t LPS22H::sample_period_us() const
{
    const uint32_t hz = odr_hz[(_regs[REG_CTRL_REG1] >> 4) & 0x07];
    // Rate code 2 is 10 Hz and gives 100000 us; 75 Hz is truncated to 13333 us.
    return hz == 0 ? 0 : 1000000U / hz;
}

uint8_t LPS22H::read_register(uint8_t reg)
{
    if (absent()) {
        return 0xFF;
    }
    const uint8_t v = _regs[reg];
    // Only the highest byte clears the flag, so an ascending burst clears it once the whole value
    // has been read.
    if (reg == REG_PRESS_OUT_XL + 2) {
        _regs[REG_STATUS] &= uint8_t(~STATUS_P_DA);
    } else if (reg == REG_TEMP_OUT_L + 1) {
        _regs[REG_STATUS] &= uint8_t(~STATUS_T_DA);
    }
    return v;
}

void LPS22H::write_register(uint8_t reg, uint8_t value)
{
    if (absent()) {
        return;
    }
    // The other bits of the value are dropped, and bit 2 reads back as 0 at once.
    if (reg == REG_CTRL_REG2 && (value & 0x04)) {
        // SWRESET.
        reset();
        return;
    }
    if (reg == REG_CTRL_REG1 || reg == REG_CTRL_REG2) {
        _regs[reg] = value;
        set_tick_period(sample_period_us());
    }
}

void LPS22H::on_tick(uint64_t now_us)
{
    if (absent() || stuck()) {
        return;
    }
    // 101325 Pa becomes 4150272 (0x3F5400), stored as 0x00, 0x54, 0x3F.
    const int32_t p = int32_t(lroundf(sample_pressure() * 4096.0f / 100.0f));
    // The clamp keeps the scaled temperature within 16 signed bits.
    const int16_t t = int16_t(lroundf(fmaxf(-327.68f, fminf(327.67f, temperature())) * 100.0f));
    _regs[REG_PRESS_OUT_XL] = uint8_t(p & 0xFF);
    _regs[REG_PRESS_OUT_XL + 1] = uint8_t((p >> 8) & 0xFF);
    _regs[REG_PRESS_OUT_XL + 2] = uint8_t((p >> 16) & 0xFF);
    _regs[REG_TEMP_OUT_L] = uint8_t(uint16_t(t) & 0xFF);
    _regs[REG_TEMP_OUT_L + 1] = uint8_t(uint16_t(t) >> 8);
    _regs[REG_STATUS] |= STATUS_P_DA | STATUS_T_DA;
    _samples_made++;
}

} // namespace chips
} // namespace zavik
