#pragma once

#include <deque>
#include <vector>

#include "core/hal/UARTDriver.h"

// A port whose far end is the test: what the test queues, the unit reads, and what the unit
// writes is kept.
class FakeUart : public ZV_HAL::UARTDriver {
public:
    std::deque<uint8_t> to_unit;
    std::vector<uint8_t> from_unit;
    uint32_t space = 256;

    bool is_initialized() override { return true; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return space; }
    void uart_info(ExpandingString &) override {}

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override {}
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        from_unit.insert(from_unit.end(), buffer, buffer + size);
        return size;
    }
    ssize_t _read(uint8_t *buffer, uint16_t count) override
    {
        ssize_t n = 0;
        while (n < count && !to_unit.empty()) {
            buffer[n++] = to_unit.front();
            to_unit.pop_front();
        }
        return n;
    }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return uint32_t(to_unit.size()); }
    bool _discard_input() override { return false; }
};
