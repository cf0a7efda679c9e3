/*
 * Timer input capture of pulses on one input pad: the input's channel and its partner
 * channel (0-1 and 2-3 pair up) both watch the pad, one latching the free-running counter at
 * each falling edge and the other at each rising edge. Every rising edge completes one pulse
 * and raises the capture interrupt with both latched values.
 *
 * Thread or interrupt context may call every function; the callback runs in interrupt context.
 */
#pragma once

#include <stdint.h>

namespace mcu {
namespace capture {

struct Config {
    uint32_t counter_hz = 1000000;
    // Input filter setting (0..15): edges closer together than the filter's sampling are lost.
    uint8_t filter = 0;
};

// The counter values at the falling and then the rising edge of one pulse (16 bits wide,
// wrapping). overcapture: a value was latched again before the interrupt read it; the values
// do not belong together.
using Callback = void (*)(void *arg, uint16_t falling, uint16_t rising, bool overcapture);

// Starts capturing on the timer's channel (0..3) with its partner. False, and nothing
// changed, for an unknown timer or channel, or a clock the prescaler cannot reach.
bool start(uint8_t tim, uint8_t channel, const Config &config, Callback cb, void *arg);
void stop(uint8_t tim, uint8_t channel);
bool running(uint8_t tim, uint8_t channel);

} // namespace capture
} // namespace mcu
