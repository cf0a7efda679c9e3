/*
 * General-purpose I/O ports of the chip: pads grouped in ports of sixteen, each with a mode,
 * an output data bit and an input level, and one edge-event channel per pad number shared
 * by all ports (the external interrupt lines: PA3 and PB3 share channel 3).
 *
 * Pad access may be made from thread or interrupt context. The event callback runs in
 * interrupt context.
 */
#pragma once

#include <stdint.h>

namespace mcu {
namespace gpio {

// A pad: port index (0 = A) in bits 4..7, pad number in bits 0..3.
using Line = uint16_t;
constexpr Line LINE_NONE = 0xFFFF;
constexpr unsigned PORT_COUNT = 9;  // A..I
constexpr unsigned PADS_PER_PORT = 16;

constexpr Line line(char port, uint8_t pad)
{
    return Line(((unsigned(port - 'A') & 0xFu) << 4) | (pad & 0xFu));
}
constexpr uint8_t line_pad(Line l)
{
    return uint8_t(l & 0xFu);
}
constexpr uint8_t line_port(Line l)
{
    return uint8_t((l >> 4) & 0xFu);
}
constexpr bool line_valid(Line l)
{
    return l != LINE_NONE && (l >> 8) == 0 && line_port(l) < PORT_COUNT;
}

/*
 * Pad mode word, in the fields of the port's configuration registers.
 */
constexpr uint32_t MODE_INPUT = 0u;
constexpr uint32_t MODE_OUTPUT = 1u;
constexpr uint32_t MODE_ALTERNATE = 2u;
constexpr uint32_t MODE_ANALOG = 3u;
constexpr uint32_t MODE_MASK = 3u;
constexpr uint32_t OTYPE_OPENDRAIN = 1u << 2;
constexpr uint32_t OSPEED_SHIFT = 3;
constexpr uint32_t OSPEED_HIGHEST = 3u << OSPEED_SHIFT;
constexpr uint32_t PUPDR_SHIFT = 5;
constexpr uint32_t PUPDR_PULLUP = 1u << PUPDR_SHIFT;
constexpr uint32_t PUPDR_PULLDOWN = 2u << PUPDR_SHIFT;
constexpr uint32_t PUPDR_MASK = 3u << PUPDR_SHIFT;
constexpr uint32_t AF_SHIFT = 7;
constexpr uint32_t AF_MASK = 15u << AF_SHIFT;

constexpr uint32_t alternate(uint8_t af)
{
    return MODE_ALTERNATE | ((uint32_t(af) << AF_SHIFT) & AF_MASK);
}

// Common modes.
constexpr uint32_t INPUT = MODE_INPUT;
constexpr uint32_t INPUT_PULLUP = MODE_INPUT | PUPDR_PULLUP;
constexpr uint32_t INPUT_PULLDOWN = MODE_INPUT | PUPDR_PULLDOWN;
constexpr uint32_t OUTPUT_PUSHPULL = MODE_OUTPUT | OSPEED_HIGHEST;
constexpr uint32_t OUTPUT_OPENDRAIN = MODE_OUTPUT | OTYPE_OPENDRAIN | OSPEED_HIGHEST;

// An invalid line is ignored (reads 0, mode 0).
void set_mode(Line l, uint32_t mode);
uint32_t get_mode(Line l);
// Input data bit: the level on the pad.
bool read(Line l);
// Output data bit.
bool read_output(Line l);
// Output data bit through the set/reset register, and inverted.
void set(Line l);
void clear(Line l);
void write(Line l, bool level);
void toggle(Line l);

/*
 * Edge events. The channel of a pad number listens to one port at a time: enabling it for
 * a line moves it to that line's port.
 */
enum class Edge : uint8_t { NONE = 0, RISING = 1, FALLING = 2, BOTH = 3 };
using EventCallback = void (*)(void *arg);

// Installs the callback of the channel of l's pad number (null removes it).
void set_event_callback(Line l, EventCallback cb, void *arg);
// True when the channel of l's pad number has a callback installed.
bool event_callback_set(Line l);
void enable_event(Line l, Edge edge);
// Stops the channel and removes its callback, when the channel listens to l's port (or to
// none); a channel in use by another port is left alone.
void disable_event(Line l);

} // namespace gpio
} // namespace mcu
