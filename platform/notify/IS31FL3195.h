#pragma once

#include "platform/notify/RGBLedI2C.h"

// The three-channel LED driver at 0x54; a colour takes effect with the colour-update write.
class IS31FL3195 : public RGBLedI2C {
public:
    static constexpr uint8_t ADDRESS = 0x54;
    static constexpr uint8_t REG_PRODUCT_ID = 0x00;  // reads the address shifted left by one
    static constexpr uint8_t REG_SHUTDOWN = 0x01;
    static constexpr uint8_t SHUTDOWN_RESET = 0xF0;
    static constexpr uint8_t SHUTDOWN_NORMAL = 0xF1;
    static constexpr uint8_t REG_OUT1 = 0x10;  // red
    static constexpr uint8_t REG_OUT2 = 0x21;  // green
    static constexpr uint8_t REG_OUT3 = 0x32;  // blue
    static constexpr uint8_t REG_COLOUR_UPDATE = 0x50;
    static constexpr uint8_t REG_RESET = 0x5F;
    static constexpr uint8_t KEY = 0xC5;

    explicit IS31FL3195(uint8_t bus);

protected:
    bool probe_chip() override;
    bool write_colour(uint8_t r, uint8_t g, uint8_t b) override;
};
