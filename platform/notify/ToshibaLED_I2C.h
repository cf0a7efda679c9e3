#pragma once

#include "platform/notify/RGBLedI2C.h"

// The three-channel LED driver at 0x55 on I2C bus 0 or 1; four bits of PWM per colour.
class ToshibaLED_I2C : public RGBLedI2C {
public:
    static constexpr uint8_t ADDRESS = 0x55;
    static constexpr uint8_t REG_PWM0 = 0x01;  // blue, then green and red
    static constexpr uint8_t REG_ENABLE = 0x04;
    static constexpr uint8_t ENABLE_ALL = 0x03;

    explicit ToshibaLED_I2C(uint8_t bus);

protected:
    bool probe_chip() override;
    bool write_colour(uint8_t r, uint8_t g, uint8_t b) override;
};
