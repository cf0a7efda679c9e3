#pragma once

#include "core/hal/UARTDriver.h"

namespace Empty {

// A serial port slot with nothing behind it: writes vanish, reads find nothing.
class UARTDriver : public ZV_HAL::UARTDriver {
public:
    UARTDriver() {}

    bool is_initialized() override { return false; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 1; }
    void uart_info(ExpandingString &str) override;

protected:
    void _begin(uint32_t b, uint16_t rxS, uint16_t txS) override {}
    size_t _write(const uint8_t *buffer, size_t size) override { return size; }
    ssize_t _read(uint8_t *buffer, uint16_t count) override { return 0; }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return 0; }
    bool _discard_input() override { return false; }
};

} // namespace Empty
