#pragma once

#include <stdint.h>

#include "core/hal/RCOutput.h"

namespace ChibiOS {
namespace dshot {

// Frame slots per channel in a DMA buffer: a leading zero, 16 bits, two trailing zeros.
constexpr uint8_t FRAME_SLOTS = 19;
constexpr uint8_t FRAME_BITS = 16;
constexpr uint8_t CHANNELS_PER_SLOT = 4;
constexpr uint16_t BUFFER_WORDS = FRAME_SLOTS * CHANNELS_PER_SLOT;
constexpr uint16_t MIN_THROTTLE = 48;
constexpr uint16_t MAX_VALUE = 2047;
// Command numbers sent on their own.
constexpr uint8_t CMD_3D_MODE_ON = 10;
constexpr uint8_t CMD_EXTENDED_TELEMETRY_ENABLE = 13;
constexpr uint8_t CMD_SPIN_DIRECTION_REVERSED = 21;
constexpr uint8_t ALL_CHANNELS = 255;

// Bits per second of a DShot or LED-string mode; 1 for the pulse modes.
uint32_t protocol_bitrate(ZV_HAL::RCOutput::output_mode mode);

// Protocol ticks of one bit, and the high time of a "1" and of a "0".
struct BitTiming {
    uint8_t period;
    uint8_t one;
    uint8_t zero;
};
BitTiming bit_timing(ZV_HAL::RCOutput::DshotEscType esc_type);

// The 11-bit value for a pulse width: 48..2047 throttle, 0 stop. Reversible (3-D) outputs
// run forwards above the middle and backwards below it.
uint16_t throttle_value(uint16_t width_us, bool reversible);
// The 16-bit frame: value, telemetry-request bit and 4-bit checksum.
uint16_t create_frame(uint16_t value, bool telem_request);
// The checksum the frame's first 12 bits call for.
uint8_t frame_checksum(uint16_t frame);

// One channel's frame into a burst buffer of FRAME_SLOTS slots of CHANNELS_PER_SLOT words.
void fill_buffer(uint32_t *buffer, uint8_t channel, uint16_t frame, uint32_t bit_width_mul, const BitTiming &timing);

// A command waiting for its frames: sent to one output (ALL_CHANNELS: every DShot output)
// on cycles frames.
struct Command {
    uint8_t command;
    uint8_t chan;
    uint32_t cycles;
};

// A ring of commands. Not thread-safe by itself: the output driver guards it.
class CommandQueue {
public:
    static constexpr uint8_t CAPACITY = 9;

    bool push(const Command &c);
    bool empty() const { return _count == 0; }
    bool full() const { return _count == CAPACITY; }
    Command *front() { return _count == 0 ? nullptr : &_items[_head]; }
    void pop();

private:
    Command _items[CAPACITY] = {};
    uint8_t _head = 0;
    uint8_t _count = 0;
};

} // namespace dshot
} // namespace ChibiOS
