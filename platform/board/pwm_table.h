/*
 * The board's servo outputs as constant data: the timers that drive them, which timer
 * channel feeds which output and pad, the timers' update DMA, and the safety switch with
 * its LED. Output numbers are 0-based (output 1 on the case is 0).
 */
#pragma once

#include <stdint.h>

#include "platform/mcu/dma.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/timer.h"

namespace ChibiOS {
namespace pwm_table {

using mcu::gpio::Line;
using mcu::gpio::line;

constexpr uint8_t NO_OUTPUT = 255;
constexpr uint8_t NUM_OUTPUTS = 8;
constexpr uint8_t MAX_CHANNELS = 16;

struct ChannelDef {
    uint8_t output;  // NO_OUTPUT: the timer channel is not wired
    Line pad;
    bool complementary;  // wired to the CHxN pad
};

struct GroupDef {
    uint8_t timer;
    uint8_t alternate;  // pad alternate function of the timer
    ChannelDef channels[mcu::timer::CHANNELS];
    uint8_t dma_stream;
    uint8_t dma_channel;
};

constexpr ChannelDef NONE = {NO_OUTPUT, mcu::gpio::LINE_NONE, false};

constexpr uint8_t NUM_GROUPS = 3;
constexpr GroupDef groups[NUM_GROUPS] = {
    {2, 1, {NONE, {5, line('A', 1), false}, {4, line('A', 2), false}, {3, line('A', 3), false}},
     mcu::dma::stream_id(1, 7), 3},
    {8, 3, {NONE, NONE, {7, line('C', 8), false}, {6, line('C', 9), false}}, mcu::dma::stream_id(2, 1), 7},
    {1, 1, {{2, line('A', 8), false}, {1, line('B', 0), true}, {0, line('B', 1), true}, NONE},
     mcu::dma::stream_id(2, 5), 6},
};

// Timer clock and period every group starts with: 50 Hz.
constexpr uint32_t START_CLOCK_HZ = 1000000;
constexpr uint32_t START_PERIOD = 20000;

// The safety button reads high while pressed; the LED is lit while its pad is low.
constexpr Line SAFETY_BUTTON = line('C', 14);
constexpr Line SAFETY_LED = line('C', 15);

} // namespace pwm_table
} // namespace ChibiOS
