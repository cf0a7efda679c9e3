#pragma once

#include "platform/notify/RGBLedI2C.h"

// The 16-channel PWM driver at 0x40 on I2C bus 1 with an RGB LED on outputs 0 (blue),
// 1 (green) and 2 (red). Active low: an output at 255 is dark.
class PCA9685LED_I2C : public RGBLedI2C {
public:
    static constexpr uint8_t BUS = 1;
    static constexpr uint8_t ADDRESS = 0x40;
    static constexpr uint8_t REG_MODE1 = 0x00;
    static constexpr uint8_t MODE1_AI = 0x20;     // register auto-increment
    static constexpr uint8_t MODE1_SLEEP = 0x10;
    static constexpr uint8_t REG_LED0_ON_L = 0x06;
    // Off-time counts per colour step.
    static constexpr uint16_t COUNTS_PER_STEP = 16;

    PCA9685LED_I2C();

protected:
    bool probe_chip() override;
    bool write_colour(uint8_t r, uint8_t g, uint8_t b) override;
};
