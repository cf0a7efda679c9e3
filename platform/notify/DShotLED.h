#pragma once

#include "platform/notify/RGBLed.h"

// The LEDs of BLHeli ESCs, switched on and off colour by colour with DShot commands.
class DShotLED : public RGBLed {
public:
    DShotLED() : RGBLed(0, 1, 1, 1) {}

    bool init() override { return true; }

    // DShot LED commands.
    static constexpr uint8_t LED0_ON = 22;  // blue
    static constexpr uint8_t LED1_ON = 23;  // red
    static constexpr uint8_t LED2_ON = 24;  // green
    static constexpr uint8_t LED0_OFF = 26;
    static constexpr uint8_t LED1_OFF = 27;
    static constexpr uint8_t LED2_OFF = 28;
    static constexpr uint16_t COMMAND_REPEATS = 10;

protected:
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;
};
