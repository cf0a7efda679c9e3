/*
 * Host side of the simulated input capture: the world drives a capture input with runs of a
 * level (a receiver's pulse train or serial line), and tests read what was captured. Firmware
 * code never includes this.
 *
 * Edges are known ahead from the queued runs, so the model costs one kernel event per
 * CHUNK_US of line time with edges in it, not one per edge: each event hands the interrupt
 * every pulse completed by then, in order, with the counter values of its own edge times.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {
namespace sim {

constexpr uint32_t CAPTURE_CHUNK_US = 100;

struct LevelRun {
    bool level;
    uint32_t duration_ns;
};

// Queues runs on the input of the timer's channel (0..3): they start where the queued ones
// end, or now when the queue ran dry. The input rests at the last run's level afterwards.
void drive_capture_input(uint8_t tim, uint8_t channel, const LevelRun *runs, size_t n);
// Line time still queued on the input, in ns.
uint64_t capture_input_queued_ns(uint8_t tim, uint8_t channel);
// Sets the level the input rests at before anything was queued (low at power-up).
void set_capture_input_idle(uint8_t tim, uint8_t channel, bool level);
// Pulses handed to the interrupt since the capture started.
uint64_t capture_pulses(uint8_t tim, uint8_t channel);

// The reset state: no capture running, nothing queued. mcu::sim::init calls it; tests may.
void captures_power_up();

} // namespace sim
} // namespace mcu
