/*
 * Timers as pulse outputs (PWM and one-pulse): a counter clocked from the timer's input clock
 * through a prescaler of 1..65536, counting 0..period-1, and four compare channels, each of
 * which holds its pad at the active level for the first `compare` ticks of every period.
 *
 * Compare values are preloaded: a value written takes effect at the next update event, that
 * is at the end of the running period or at a software update. A period of 0 leaves the
 * counter stopped: each software update then emits one pulse of the loaded compare value on
 * every enabled channel (one-pulse outputs for OneShot ESCs).
 *
 * Thread or interrupt context may call every function.
 */
#pragma once

#include <stdint.h>

namespace mcu {
namespace timer {

constexpr uint8_t CHANNELS = 4;
constexpr uint32_t PRESCALER_DIVISION_MAX = 65536;

// Timers 1..14 of the chip.
constexpr bool valid(uint8_t tim)
{
    return tim >= 1 && tim <= 14;
}
// Timers on the fast peripheral bus run from 168 MHz, the others from 84 MHz.
constexpr uint32_t input_clock_hz(uint8_t tim)
{
    return (tim == 1 || tim == 8 || tim == 9 || tim == 10 || tim == 11) ? 168000000u : 84000000u;
}
// TIM2 and TIM5 have 32-bit counters, the others 16-bit ones.
constexpr uint32_t counter_max(uint8_t tim)
{
    return (tim == 2 || tim == 5) ? 0xFFFFFFFFu : 0xFFFFu;
}
// True when counter_hz can be derived from the input clock by a whole prescaler in range.
constexpr bool clock_reachable(uint8_t tim, uint32_t counter_hz)
{
    return counter_hz != 0 && input_clock_hz(tim) % counter_hz == 0 &&
           input_clock_hz(tim) / counter_hz <= PRESCALER_DIVISION_MAX;
}

enum class Polarity : uint8_t { ACTIVE_HIGH, ACTIVE_LOW };

struct ChannelConfig {
    Polarity polarity = Polarity::ACTIVE_HIGH;
    bool complementary = false;  // the channel drives its CHxN pad
};

struct Config {
    uint32_t counter_hz = 1000000;
    uint32_t period = 20000;  // ticks; 0 = one-pulse
    ChannelConfig channels[CHANNELS];
};

// Starts (or restarts) the counter with every channel disabled. False, and nothing changed,
// for an unknown timer, a clock the prescaler cannot reach or a period wider than the counter.
bool start(uint8_t tim, const Config &config);
void stop(uint8_t tim);
bool running(uint8_t tim);
// Counter clock of the running timer; 0 when stopped.
uint32_t counter_hz(uint8_t tim);

// Enables the channel (if it is not) and loads its compare value at the next update event.
void enable_channel(uint8_t tim, uint8_t channel, uint32_t compare);
// The pad goes inactive at once.
void disable_channel(uint8_t tim, uint8_t channel);
// Software update event: loads every preloaded compare value and restarts the period.
void generate_update(uint8_t tim);

// Update DMA burst: at each of the next `slots` update events the next CHANNELS words of
// `words` go into the four compare registers, so each period carries its own pulse widths
// (DShot bits, LED bits). The buffer must stay valid until done runs (interrupt context).
// False when the timer is stopped, free-running is off, or a burst is already running.
using BurstDone = void (*)(void *arg);
bool start_burst(uint8_t tim, const uint32_t *words, uint16_t slots, BurstDone done, void *arg);
// Abandons a running burst; its done does not run.
void cancel_burst(uint8_t tim);

} // namespace timer
} // namespace mcu
