// A serial port made of two byte queues, for driving the GPS code byte by byte without a board.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "core/hal/ZV_HAL.h"

namespace gps_test {

class MemoryPort : public ZV_HAL::UARTDriver {
public:
    // Towards the firmware.
    std::deque<uint8_t> rx;
    // What the firmware wrote.
    std::vector<uint8_t> tx;
    uint32_t space = 4096;
    uint32_t baud = 230400;
    std::vector<uint32_t> begun_at;

    void feed(const std::vector<uint8_t> &bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }

    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return space; }
    uint32_t get_baud_rate() const override { return baud; }
    void uart_info(ExpandingString &) override {}

protected:
    // Like a real port, a new rate starts with empty rings.
    void _begin(uint32_t b, uint16_t, uint16_t) override
    {
        if (b != 0) {
            if (b != baud) {
                rx.clear();
            }
            baud = b;
            begun_at.push_back(b);
        }
    }
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        const size_t n = size < space ? size : space;
        tx.insert(tx.end(), buffer, buffer + n);
        return n;
    }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        uint16_t n = 0;
        while (n < count && !rx.empty()) {
            buffer[n++] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return uint32_t(rx.size()); }
    bool _discard_input() override
    {
        rx.clear();
        return true;
    }
};

} // namespace gps_test
