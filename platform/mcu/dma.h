/*
 * DMA streams: two controllers of eight streams each. A peripheral driver claims the streams
 * it uses when it starts and gives them back when it stops; a stream serves one peripheral
 * at a time, so peripherals that share one must take turns (the board arbitrates).
 */
#pragma once

#include <stdint.h>

namespace mcu {
namespace dma {

// Stream ids: 0..7 are DMA1 streams 0..7, 8..15 DMA2 streams 0..7.
constexpr uint8_t STREAM_COUNT = 16;
constexpr uint8_t STREAM_NONE = 0xFF;

constexpr uint8_t stream_id(uint8_t controller, uint8_t stream)
{
    return uint8_t((controller - 1u) * 8u + stream);
}
constexpr bool stream_valid(uint8_t id)
{
    return id < STREAM_COUNT;
}

// Claims a stream for owner (any unique pointer, typically the driver). False, and nothing
// changed, when another owner holds it. STREAM_NONE is always granted.
bool allocate(uint8_t stream, const void *owner);
// Gives the stream back when owner holds it.
void release(uint8_t stream, const void *owner);
// The stream's holder, or null.
const void *owner(uint8_t stream);

} // namespace dma
} // namespace mcu
