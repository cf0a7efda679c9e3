/*
 * Works out the colour from the low four bits of each PWM register whenever a PWM or enable
 * register is written.
 */
#include "sim/chips/led/ToshibaLED.h"

namespace zavik {
namespace chips {

namespace {
uint8_t level(uint8_t pwm)
{
    // Fifteen gives 15 * 17 = 255, full light.
    return uint8_t((pwm & 0x0F) * 17);
}
} // namespace

void ToshibaLED::write_register(uint8_t reg, uint8_t value)
{
    _regs[reg] = value;
    if (reg < REG_PWM0 || reg > REG_ENABLE) {
        return;
    }
    LedColour c;
    if (_regs[REG_ENABLE] != 0) {
        c.b = level(_regs[REG_PWM0]);
        c.g = level(_regs[REG_PWM0 + 1]);
        c.r = level(_regs[REG_PWM0 + 2]);
    }
    show(c);
}

} // namespace chips
} // namespace zavik
