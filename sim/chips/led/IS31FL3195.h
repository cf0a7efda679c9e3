/*
 * The three-channel LED driver at 0x54: the product id register 0x00 reads the address
 * shifted left by one; 0xC5 written to 0x5F resets it (shutdown register 0x01 then reads
 * 0xF0, and 0xF1 there starts it); outputs 0x10 (red), 0x21 (green) and 0x32 (blue) take
 * effect when 0xC5 is written to the colour-update register 0x50.
 */
#pragma once

#include "sim/chips/led/LedChipModel.h"

namespace zavik {
namespace chips {

class IS31FL3195 : public LedChipModel {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x54;
    static constexpr uint8_t REG_PRODUCT_ID = 0x00;
    static constexpr uint8_t REG_SHUTDOWN = 0x01;
    static constexpr uint8_t REG_OUT1 = 0x10;
    static constexpr uint8_t REG_OUT2 = 0x21;
    static constexpr uint8_t REG_OUT3 = 0x32;
    static constexpr uint8_t REG_COLOUR_UPDATE = 0x50;
    static constexpr uint8_t REG_RESET = 0x5F;
    static constexpr uint8_t KEY = 0xC5;

    IS31FL3195() { reset(); }
    void reset();

protected:
    void write_register(uint8_t reg, uint8_t value) override;
};

} // namespace chips
} // namespace zavik
