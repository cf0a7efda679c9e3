#pragma once

#include <stdint.h>

/*
 * LED strings on servo outputs, addressed by output number 1..16; the output driver keeps the
 * strings' data. Every call is false for an output outside 1..16.
 */
class ZV_SerialLED {
public:
    static constexpr uint8_t MAX_NEOPIXEL_LEDS = 128;
    static constexpr uint8_t MAX_PROFILED_LEDS = 126;

    static ZV_SerialLED *get_singleton();

    // A string of n LEDs; n below 1 or above the kind's limit leaves the output unconfigured.
    bool set_num_neopixel(uint8_t chan, int16_t n);
    // The same with red and green swapped on the wire.
    bool set_num_neopixel_rgb(uint8_t chan, int16_t n);
    // Needs an output assigned to the ProfiLED clock function.
    bool set_num_profiled(uint8_t chan, int16_t n);
    // led -1: every LED of the string.
    bool set_RGB(uint8_t chan, int8_t led, uint8_t r, uint8_t g, uint8_t b);
    bool send(uint8_t chan);

private:
    static bool valid(uint8_t chan) { return chan >= 1 && chan <= 16; }
};
