/*
 * The three-channel LED driver at 0x55: four-bit PWM registers 0x01 (blue), 0x02 (green) and
 * 0x03 (red), and the enable register 0x04; the outputs are lit only while enabled.
 */
#pragma once

#include "sim/chips/led/LedChipModel.h"

namespace zavik {
namespace chips {

class ToshibaLED : public LedChipModel {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x55;
    static constexpr uint8_t REG_PWM0 = 0x01;
    static constexpr uint8_t REG_ENABLE = 0x04;

protected:
    void write_register(uint8_t reg, uint8_t value) override;
};

} // namespace chips
} // namespace zavik
