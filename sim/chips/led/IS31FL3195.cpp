/*
 * Holds output writes back until the key reaches the colour-update register, so a colour written
 * in three steps is shown whole.
 */
#include "sim/chips/led/IS31FL3195.h"

#include <string.h>

namespace zavik {
namespace chips {

void IS31FL3195::reset()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[REG_PRODUCT_ID] = uint8_t(I2C_ADDRESS << 1);
    _regs[REG_SHUTDOWN] = 0xF0;
}

void IS31FL3195::write_register(uint8_t reg, uint8_t value)
{
    if (reg == REG_PRODUCT_ID) {
        return;
    }
    if (reg == REG_RESET) {
        if (value == KEY) {
            reset();
            show(LedColour());
        }
        return;
    }
    _regs[reg] = value;
    if (reg == REG_COLOUR_UPDATE && value == KEY) {
        LedColour c;
        // Reset leaves 0xF0 here, with bit 0 clear, so an update shows dark until 0xF1 is written.
        if ((_regs[REG_SHUTDOWN] & 0x01) != 0) {
            c.r = _regs[REG_OUT1];
            c.g = _regs[REG_OUT2];
            c.b = _regs[REG_OUT3];
        }
        show(c);
    }
}

} // namespace chips
} // namespace zavik
