#pragma once

#include <stdint.h>

/*
 * Rebuilds UART bytes from the widths of the high and low runs of a serial line captured as
 * pulses.
 */
class SoftSerial {
public:
    enum serial_config : uint8_t {
        SERIAL_CONFIG_8N1 = 0,  // 10-bit bytes
        SERIAL_CONFIG_8E2 = 1,  // 12-bit bytes, even parity
    };

    SoftSerial(uint32_t baudrate, serial_config config);

    // Widths in us of a high run and the low run after it; true with a completed byte.
    bool process_pulse(uint32_t width_high, uint32_t width_low, uint8_t &byte);
    uint32_t get_byte_timestamp_us() const { return _byte_timestamp_us; }
    uint32_t baud() const { return _baudrate; }

private:
    void reset();
    uint32_t bit_count(uint32_t width_us) const;
    bool check_byte(uint32_t bits, uint8_t &byte) const;

    const uint32_t _baudrate;
    const uint16_t _half_bit;
    const serial_config _config;
    const uint8_t _byte_width;
    uint32_t _state = 0;
    uint8_t _bit_ofs = 0;
    uint32_t _timestamp_us = 0;
    uint32_t _byte_start_us = 0;
    uint32_t _byte_timestamp_us = 0;
};
