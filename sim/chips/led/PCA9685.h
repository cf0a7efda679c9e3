/*
 * The 16-channel PWM driver at 0x40 with a common-anode RGB LED on outputs 0 (blue), 1 (green)
 * and 2 (red): an output is low, and its LED lit, for off-time counts of 4096. Registers step
 * on only with MODE1 auto-increment (0x20) set; outputs run only while MODE1 sleep (0x10) is
 * clear. MODE1 comes out of reset as 0x11.
 */
#pragma once

#include "sim/chips/led/LedChipModel.h"

namespace zavik {
namespace chips {

class PCA9685 : public LedChipModel {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x40;
    static constexpr uint8_t REG_MODE1 = 0x00;
    static constexpr uint8_t MODE1_SLEEP = 0x10;
    static constexpr uint8_t MODE1_AI = 0x20;
    static constexpr uint8_t REG_LED0_ON_L = 0x06;

    PCA9685();

protected:
    void write_register(uint8_t reg, uint8_t value) override;
    uint8_t next_register(uint8_t reg) const override;

private:
    // Light of an output, 0..255, from its on and off counts.
    uint8_t light(uint8_t output) const;
};

} // namespace chips
} // namespace zavik
