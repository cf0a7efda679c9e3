/*
 * A string of serial LEDs on a servo output: it reads the bits its data pad carries in the
 * timer's update DMA bursts, checks their bit period against the kind's rate, and shows the
 * colours. NeoPixels (800 kbit/s) take 24 bits an LED, a "1" high for more than half the bit,
 * in green, red, blue order (red, green, blue for the swapped kind). ProfiLEDs (1.5 Mbit/s)
 * take a leading 1 and 24 bits an LED in red, green, blue order, a "1" being no pulse at all.
 */
#pragma once

#include <stdint.h>

#include <vector>

namespace zavik {
namespace chips {

class LedString {
public:
    enum class Kind : uint8_t { NEOPIXEL, NEOPIXEL_RGB, PROFILED };
    struct Colour {
        uint8_t r = 0;
        uint8_t g = 0;
        uint8_t b = 0;
        bool operator==(const Colour &o) const { return r == o.r && g == o.g && b == o.b; }
        bool operator!=(const Colour &o) const { return !(*this == o); }
    };

    // output counts from 1, as on the case.
    LedString(uint8_t output, Kind kind, uint8_t leds);
    ~LedString();
    LedString(const LedString &) = delete;
    LedString &operator=(const LedString &) = delete;

    const std::vector<Colour> &colours() const { return _colours; }
    // Every distinct colour the first LED showed, in order.
    const std::vector<Colour> &first_led_history() const { return _history; }
    uint32_t updates() const { return _updates; }
    uint32_t bad_timing() const { return _bad_timing; }

    void on_burst(uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t counter_hz, uint32_t period_ticks);

private:
    Kind _kind;
    uint8_t _timer = 0;
    uint8_t _channel = 0;
    std::vector<Colour> _colours;
    std::vector<Colour> _history;
    uint32_t _updates = 0;
    uint32_t _bad_timing = 0;

    uint32_t bitrate() const;
};

} // namespace chips
} // namespace zavik
