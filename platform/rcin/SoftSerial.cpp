#include "platform/rcin/SoftSerial.h"

SoftSerial::SoftSerial(uint32_t baudrate, serial_config config)
    : _baudrate(baudrate), _half_bit(uint16_t(500000u / baudrate)), _config(config),
      _byte_width(config == SERIAL_CONFIG_8E2 ? 12 : 10)
{
}

void SoftSerial::reset()
{
    _state = 0;
    _bit_ofs = 0;
}

uint32_t SoftSerial::bit_count(uint32_t width_us) const
{
    // 64-bit: a long run times a fast baud overflows 32 bits.
    return uint32_t((uint64_t(width_us) + _half_bit) * _baudrate / 1000000u);
}

bool SoftSerial::check_byte(uint32_t bits, uint8_t &byte) const
{
    if ((bits & 1u) != 0) {
        return false;
    }
    const uint8_t data = uint8_t(bits >> 1);
    if (_config == SERIAL_CONFIG_8E2) {
        const uint8_t parity = uint8_t((bits >> 9) & 1u);
        if (((__builtin_popcount(data) + parity) & 1) != 0 || ((bits >> 10) & 3u) != 3u) {
            return false;
        }
    } else if (((bits >> 9) & 1u) == 0) {
        return false;
    }
    byte = data;
    return true;
}

bool SoftSerial::process_pulse(uint32_t width_high, uint32_t width_low, uint8_t &byte)
{
    const uint32_t pulse_start_us = _timestamp_us;
    _timestamp_us += width_high + width_low;

    uint32_t bits_high = bit_count(width_high);
    uint32_t bits_low = bit_count(width_low);
    if (bits_high == 0 || bits_low == 0) {
        reset();
        return false;
    }
    if (_bit_ofs == 0) {
        // The high run before a start bit is the idle line; the byte starts after it.
        bits_high = 0;
        _byte_start_us = pulse_start_us + width_high;
    } else if (bits_high > uint32_t(_byte_width - 1)) {
        bits_high = _byte_width - 1;
    }
    // _bit_ofs < _byte_width here, so the ones fit in 32 bits; the zeros after them are the
    // bits left clear above.
    _state |= ((1u << bits_high) - 1u) << _bit_ofs;
    const uint32_t total = _bit_ofs + bits_high + bits_low;
    if (total < _byte_width) {
        _bit_ofs = uint8_t(total);
        return false;
    }
    const uint32_t mask = (1u << _byte_width) - 1u;
    const bool ok = check_byte(_state & mask, byte);
    _byte_timestamp_us = _byte_start_us;
    if (!ok) {
        reset();
        return false;
    }
    // What follows the stop bits: idle ones, then the start of the next byte.
    _state >>= _byte_width;
    uint32_t rest = total - _byte_width;
    while (rest > 0 && (_state & 1u) != 0) {
        _state >>= 1;
        rest--;
    }
    if (rest > _byte_width) {
        // Longer than a byte: only the last low run can start one.
        _state = 0;
        rest = bits_low < _byte_width ? bits_low : 0;
    }
    _bit_ofs = uint8_t(rest);
    if (_bit_ofs > 0) {
        _byte_start_us = _timestamp_us - width_low;
    }
    return true;
}
