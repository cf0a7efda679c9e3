/*
 * Declares the register map and the state with which the driver avoids needless bus writes.
 */
#pragma once

#include "platform/notify/RGBLedI2C.h"

// The four-channel LED driver at 0x30; each colour register is written only when it changes.
class LP5562 : public RGBLedI2C {
public:
    static constexpr uint8_t ADDRESS = 0x30;
    static constexpr uint8_t REG_ENABLE = 0x00;
    static constexpr uint8_t ENABLE_CHIP_EN = 0x40;
    static constexpr uint8_t REG_B_PWM = 0x02;
    static constexpr uint8_t REG_G_PWM = 0x03;
    static constexpr uint8_t REG_R_PWM = 0x04;
    // probe_chip reads three bytes from here and expects CURRENT_RESET in each.
    static constexpr uint8_t REG_B_CURRENT = 0x05;  // then green and red
    static constexpr uint8_t CURRENT_RESET = 0xAF;
    static constexpr uint8_t REG_CONFIG = 0x08;
    static constexpr uint8_t CONFIG_INTERNAL_CLOCK = 0x01;
    static constexpr uint8_t REG_RESET = 0x0D;
    static constexpr uint8_t RESET_VALUE = 0xFF;
    static constexpr uint8_t REG_LED_MAP = 0x70;
    static constexpr uint8_t LED_MAP_DIRECT = 0x00;

    explicit LP5562(uint8_t bus);

protected:
    bool probe_chip() override;
    bool write_colour(uint8_t r, uint8_t g, uint8_t b) override;

private:
    // True also when value equals last and nothing was sent.
    bool write_changed(uint8_t reg, uint8_t value, uint8_t &last);

    // The values the PWM registers last accepted. They start at 0, so a component that is 0 in the
    // first colour causes no write.
    uint8_t _last_r = 0;
    uint8_t _last_g = 0;
    uint8_t _last_b = 0;
};
