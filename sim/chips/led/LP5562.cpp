/*
 * Works out the shown colour afresh after each stored write, so enable, mapping and PWM values may
 * come in any order.
 */
#include "sim/chips/led/LP5562.h"

#include <string.h>

namespace zavik {
namespace chips {

void LP5562::reset()
{
    memset(_regs, 0, sizeof(_regs));
    for (uint8_t i = 0; i < 3; i++) {
        _regs[REG_B_CURRENT + i] = 0xAF;
    }
    // Not zero, so the light stays dark after a reset until this is cleared.
    _regs[REG_LED_MAP] = 0x39;
}

void LP5562::write_register(uint8_t reg, uint8_t value)
{
    if (reg == REG_RESET) {
        if (value == 0xFF) {
            reset();
            show(LedColour());
        }
        return;
    }
    _regs[reg] = value;
    LedColour c;
    if ((_regs[REG_ENABLE] & ENABLE_CHIP_EN) != 0 && _regs[REG_LED_MAP] == 0) {
        c.b = _regs[REG_B_PWM];
        c.g = _regs[REG_G_PWM];
        c.r = _regs[REG_R_PWM];
    }
    show(c);
}

} // namespace chips
} // namespace zavik
