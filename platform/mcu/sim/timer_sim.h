/*
 * Host side of the simulated pulse-output timers: what each timer channel emits, for the
 * world (the servos on the outputs) and for tests. Firmware code never includes this.
 *
 * The model is evaluated when it is read or written, not period by period: a compare value
 * written at time t is the one emitted from the first update event after t on, so a running
 * output costs no kernel events however fast its period.
 */
#pragma once

#include <stdint.h>

#include "platform/mcu/timer.h"

namespace mcu {
namespace sim {

struct PulseOutput {
    bool enabled = false;
    bool active_high = true;
    bool complementary = false;
    uint32_t counter_hz = 0;
    uint32_t width_ticks = 0;   // the compare value being emitted
    uint32_t period_ticks = 0;  // 0 for a one-pulse timer
    uint32_t width_ns = 0;      // active time of each pulse
    // Free-running: the period. One-pulse: the time between the last two pulses (0 before).
    uint32_t period_ns = 0;
    uint64_t since_us = 0;      // when the emitted width took effect
    uint64_t pulses = 0;        // update events since the channel was enabled
};

// What the channel (0..3) of the timer emits now. Unknown timers read as disabled.
PulseOutput timer_output(uint8_t tim, uint8_t channel);
// Times the timer was started since power-up.
uint32_t timer_starts(uint8_t tim);

// Called after every change of what a timer's channels emit (start, stop, a channel enabled,
// loaded or disabled, a software update), in the context that made it. One watch a timer;
// null removes it. A compare value loaded for the next period shows when it is read.
using TimerWatch = void (*)(uint8_t tim, void *arg);
void set_timer_watch(uint8_t tim, TimerWatch watch, void *arg);

// What a device on the timer's pads receives from an update DMA burst: the compare words of
// every slot (CHANNELS per slot), with the timer's counter clock and period. Called when the
// burst completes, in the kernel's event context. One watcher for all timers; null removes it.
using BurstWatcher = void (*)(void *arg, uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t counter_hz,
                              uint32_t period_ticks);
void watch_bursts(BurstWatcher fn, void *arg);
// Further watchers beside that one (LED strings beside an ESC), up to four; false when full.
bool add_burst_watcher(BurstWatcher fn, void *arg);
void remove_burst_watcher(BurstWatcher fn, void *arg);
// Bursts completed since power-up.
uint32_t timer_bursts(uint8_t tim);

// The reset state: every timer stopped. mcu::sim::init should call it; tests may.
void timers_power_up();

} // namespace sim
} // namespace mcu
