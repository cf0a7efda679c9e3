/*
 * The first analog-to-digital converter: 12-bit conversions of a group of channels, one
 * after another, into a buffer by circular DMA. Each time the buffer is full the callback
 * runs (interrupt context) and conversion goes on from its start.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {
namespace adc {

constexpr uint32_t FULL_SCALE = 4096;
constexpr float VREF = 3.3f;
constexpr uint8_t CHANNEL_COUNT = 19;
constexpr uint8_t MAX_GROUP_CHANNELS = 16;

// Sample time codes 0..7: 3, 15, 28, 56, 84, 112, 144 and 480 converter cycles.
constexpr uint8_t SAMPLE_480 = 7;
constexpr uint32_t CLOCK_HZ = 21000000;
uint32_t sample_cycles(uint8_t code);

// buffer holds rows of one sample per channel, in group order.
using Callback = void (*)(void *arg, const uint16_t *buffer, size_t rows);

struct Group {
    const uint8_t *channels = nullptr;
    uint8_t num_channels = 0;
    uint8_t sample_time = SAMPLE_480;
    Callback callback = nullptr;
    void *arg = nullptr;
};

void start();
void stop();
// Converts the group for ever into buffer (depth rows). The group and buffer must outlive
// the conversion.
void start_conversion(const Group &group, uint16_t *buffer, size_t depth);
void stop_conversion();

} // namespace adc
} // namespace mcu
