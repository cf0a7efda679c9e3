/*
 * Turns pulse widths and command numbers into 16-bit DShot frames, lays the frames out as timer
 * words for a DMA burst, and keeps a small ring of waiting commands. A width passes through
 * throttle_value, create_frame and then fill_buffer, whose high times come from bit_timing scaled
 * to counter ticks. The ring is a head index and a count, so a push that finds it full is refused
 * and leaves its contents alone.
 */
#include "platform/board/RCOutput_DShot.h"

namespace ChibiOS {
namespace dshot {

uint32_t protocol_bitrate(ZV_HAL::RCOutput::output_mode mode)
{
    switch (mode) {
    case ZV_HAL::RCOutput::MODE_PWM_DSHOT150:
        return 150000;
    case ZV_HAL::RCOutput::MODE_PWM_DSHOT300:
        return 300000;
    case ZV_HAL::RCOutput::MODE_PWM_DSHOT600:
        return 600000;
    case ZV_HAL::RCOutput::MODE_PWM_DSHOT1200:
        return 1200000;
    case ZV_HAL::RCOutput::MODE_NEOPIXEL:
    case ZV_HAL::RCOutput::MODE_NEOPIXELRGB:
        return 800000;
    case ZV_HAL::RCOutput::MODE_PROFILED:
        return 1500000;
    default:
        return 1;
    }
}

BitTiming bit_timing(ZV_HAL::RCOutput::DshotEscType esc_type)
{
    // The BLHeli_S kinds (types 2 and 4) want a longer bit.
    if (uint8_t(esc_type) == 2 || uint8_t(esc_type) == 4) {
        return {11, 8, 4};
    }
    return {8, 6, 3};
}

uint16_t throttle_value(uint16_t width_us, bool reversible)
{
    const uint16_t w = width_us < 1000 ? 1000 : (width_us > 2000 ? 2000 : width_us);
    // 2 x (2000 - 1000) would be 2000: the top of the range is 1999.
    const uint16_t t = w == 2000 ? 1999 : uint16_t(2 * w - 2000);
    // A width of 1500 gives t = 1000 and the result 0. Above it 1501 gives 50 and 2000 gives 1047;
    // below it 1499 gives 1049 and 1000 gives 2047, so each direction has its own half of the
    // values.
    if (reversible) {
        // The middle of the range is stop.
        if (t > 999) {
            return t == 1000 ? 0 : uint16_t(t - 1000 + MIN_THROTTLE);
        }
        return uint16_t(MIN_THROTTLE + 1999 - t);
    }
    return t > 0 ? uint16_t(t + MIN_THROTTLE) : 0;
}

uint8_t frame_checksum(uint16_t frame)
{
    const uint16_t v = uint16_t(frame >> 4);
    return uint8_t((v ^ (v >> 4) ^ (v >> 8)) & 0xF);
}

uint16_t create_frame(uint16_t value, bool telem_request)
{
    const uint16_t v = uint16_t(((value & MAX_VALUE) << 1) | (telem_request ? 1 : 0));
    // Value 1046 without telemetry makes v = 0x82C; its three nibbles XOR to 6 and the frame is
    // 0x82C6.
    return uint16_t((v << 4) | ((v ^ (v >> 4) ^ (v >> 8)) & 0xF));
}

void fill_buffer(uint32_t *buffer, uint8_t channel, uint16_t frame, uint32_t bit_width_mul, const BitTiming &timing)
{
    const uint32_t one = timing.one * bit_width_mul;
    const uint32_t zero = timing.zero * bit_width_mul;
    buffer[channel] = 0;
    for (uint8_t i = 0; i < FRAME_BITS; i++) {
        const bool bit = (frame & (0x8000u >> i)) != 0;
        // The highest bit goes first, into word 4 + channel; the other channels' words in the slot
        // are untouched.
        buffer[(i + 1u) * CHANNELS_PER_SLOT + channel] = bit ? one : zero;
    }
    buffer[(FRAME_BITS + 1u) * CHANNELS_PER_SLOT + channel] = 0;
    buffer[(FRAME_BITS + 2u) * CHANNELS_PER_SLOT + channel] = 0;
}

bool CommandQueue::push(const Command &c)
{
    if (full()) {
        return false;
    }
    _items[(_head + _count) % CAPACITY] = c;
    _count++;
    return true;
}

void CommandQueue::pop()
{
    if (_count == 0) {
        return;
    }
    _head = uint8_t((_head + 1) % CAPACITY);
    _count--;
}

} // namespace dshot
} // namespace ChibiOS
