#pragma once

#include <stdint.h>

#include "platform/notify/RGBLed.h"

// LED strings on the servo outputs that init_ports finds; every LED of a string shows the
// colour.
class SerialLED : public RGBLed {
public:
    SerialLED() : RGBLed(0, 255, 127, 51) {}

    bool init() override;
    uint16_t enable_mask() const { return _enable_mask; }

protected:
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;
    // Configures the strings; the mask of their outputs (bit n = output n+1).
    virtual uint16_t init_ports() = 0;

    // The outputs assigned to servo functions first..last, each set up with configure.
    uint16_t ports_of_functions(uint8_t first, uint8_t last, bool (*configure)(uint8_t chan, int16_t n));

private:
    uint16_t _enable_mask = 0;
};
