/*
 * The serial side of an ESC's signal wire, as its boot loader sees it: bytes the board sends
 * as one-bit-per-period timer bursts (active low, start bit, eight data bits least significant
 * first, stop bit) are decoded at the line's baud rate; bytes the ESC answers are driven onto
 * the pad bit by bit in kernel time.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/gpio.h"

namespace zavik {
namespace esc {

class EscSerialLine {
public:
    // output counts from 1.
    EscSerialLine(uint8_t output, uint32_t baud);
    ~EscSerialLine();
    EscSerialLine(const EscSerialLine &) = delete;
    EscSerialLine &operator=(const EscSerialLine &) = delete;

    const std::vector<uint8_t> &received() const { return _received; }
    uint32_t bad_frames() const { return _bad_frames; }

    // Drives the bytes onto the pad from now on; a false stop_ok sends the last byte with a
    // low stop bit.
    void answer(const std::vector<uint8_t> &bytes, bool stop_ok = true);
    // Called with each byte as its frame is decoded, in kernel time of the frame's start.
    void set_on_byte(std::function<void(uint8_t)> fn) { _on_byte = std::move(fn); }
    // Answers once the byte that was just decoded has gone over the wire.
    void answer_after_frame(const std::vector<uint8_t> &bytes);

private:
    struct Edge {
        uint64_t at_us;
        bool level;
    };

    uint8_t _timer = 0;
    uint8_t _channel = 0;
    mcu::gpio::Line _pad = mcu::gpio::LINE_NONE;
    uint32_t _baud;
    std::vector<uint8_t> _received;
    uint32_t _bad_frames = 0;
    std::vector<Edge> _edges;
    size_t _next_edge = 0;
    zk::host::Event _event;
    std::function<void(uint8_t)> _on_byte;

    void drive(const std::vector<uint8_t> &bytes, bool stop_ok, uint64_t t0);

    static void on_burst(void *arg, uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t counter_hz,
                         uint32_t period_ticks);
    static void edge_event(void *arg);
    void schedule_next();
};

} // namespace esc
} // namespace zavik
