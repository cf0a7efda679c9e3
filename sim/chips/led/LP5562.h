/*
 * The four-channel LED driver at 0x30: reset by writing 0xFF to 0x0D (the current registers
 * 0x05..0x07 then read 0xAF), enabled by bit 6 of 0x00, PWM registers 0x02 (blue), 0x03 (green)
 * and 0x04 (red) in direct control (0x70 = 0).
 */
#pragma once

#include "sim/chips/led/LedChipModel.h"

namespace zavik {
namespace chips {

class LP5562 : public LedChipModel {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x30;
    static constexpr uint8_t REG_ENABLE = 0x00;
    static constexpr uint8_t ENABLE_CHIP_EN = 0x40;
    static constexpr uint8_t REG_B_PWM = 0x02;
    static constexpr uint8_t REG_G_PWM = 0x03;
    static constexpr uint8_t REG_R_PWM = 0x04;
    static constexpr uint8_t REG_B_CURRENT = 0x05;
    static constexpr uint8_t REG_RESET = 0x0D;
    static constexpr uint8_t REG_LED_MAP = 0x70;

    LP5562() { reset(); }
    void reset();

protected:
    void write_register(uint8_t reg, uint8_t value) override;
};

} // namespace chips
} // namespace zavik
