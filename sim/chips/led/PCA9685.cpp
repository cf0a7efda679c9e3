#include "sim/chips/led/PCA9685.h"

namespace zavik {
namespace chips {

namespace {
constexpr uint16_t COUNTS = 4096;
constexpr uint8_t REGS_PER_OUTPUT = 4;
} // namespace

PCA9685::PCA9685()
{
    _regs[REG_MODE1] = MODE1_SLEEP | 0x01;
}

uint8_t PCA9685::next_register(uint8_t reg) const
{
    return (_regs[REG_MODE1] & MODE1_AI) != 0 ? uint8_t(reg + 1) : reg;
}

uint8_t PCA9685::light(uint8_t output) const
{
    const uint8_t *r = &_regs[REG_LED0_ON_L + REGS_PER_OUTPUT * output];
    const uint16_t on = uint16_t(r[0] | ((r[1] & 0x0F) << 8));
    const uint16_t off = uint16_t(r[2] | ((r[3] & 0x0F) << 8));
    // The output goes high at the on count and low at the off count; the LED lights while low.
    const uint16_t high = uint16_t(off >= on ? off - on : COUNTS - on + off);
    const uint32_t low = COUNTS - high;
    return uint8_t(low * 255U / COUNTS);
}

void PCA9685::write_register(uint8_t reg, uint8_t value)
{
    _regs[reg] = value;
    LedColour c;
    if ((_regs[REG_MODE1] & MODE1_SLEEP) == 0) {
        c.b = light(0);
        c.g = light(1);
        c.r = light(2);
    }
    show(c);
}

} // namespace chips
} // namespace zavik
