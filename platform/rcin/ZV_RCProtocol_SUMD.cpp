/*
 * Turns SUMD bytes into channel values. Both input routes give a byte and its arrival time to one
 * state machine, which keeps a running CRC while it stores the frame and gives up on frames that
 * take too long. When the received CRC equals the computed one, the channels are scaled, reordered
 * and passed on with the failsafe flag.
 */
#include "platform/rcin/ZV_RCProtocol_SUMD.h"

#include "core/hal/system.h"
#include "core/math/crc.h"

namespace {
constexpr uint32_t BAUD = 115200;
constexpr uint32_t FRAME_TIMEOUT_US = 5000;
constexpr uint8_t HEADER = 0xA8;
constexpr uint8_t STATUS_FAILSAFE = 0x81;
} // namespace

ZV_RCProtocol_SUMD::ZV_RCProtocol_SUMD(ZV_RCProtocol &frontend)
    : ZV_RCProtocol_Backend(frontend), _ss(BAUD, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void ZV_RCProtocol_SUMD::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    uint8_t b;
    if (_ss.process_pulse(width_s0, width_s1, b)) {
        process_timed_byte(_ss.get_byte_timestamp_us(), b);
    }
}

void ZV_RCProtocol_SUMD::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate == BAUD) {
        process_timed_byte(ZV_HAL::micros(), byte);
    }
}

void ZV_RCProtocol_SUMD::process_timed_byte(uint32_t timestamp_us, uint8_t byte)
{
    // Unsigned subtraction keeps the age right when the microsecond clock wraps. After a timeout
    // this same byte may still start a new frame.
    if (_state != State::IDLE && timestamp_us - _header_us > FRAME_TIMEOUT_US) {
        _state = State::IDLE;
    }
    // Must run before the switch moves _state, so that the last data byte is still counted. The
    // header seeds the CRC in IDLE, and the two CRC bytes stay out of it.
    if (_state != State::IDLE && _state != State::CRC_HIGH && _state != State::CRC_LOW) {
        _crc = crc_xmodem_update(_crc, byte);
    }
    switch (_state) {
    case State::IDLE:
        if (byte == HEADER) {
            _crc = crc_xmodem_update(0, byte);
            _header_us = timestamp_us;
            _len = 0;
            _buf[_len++] = byte;
            _state = State::STATUS;
        }
        return;
    case State::STATUS:
        // Masking the top bit accepts both 0x01 and the failsafe status 0x81.
        _state = (byte & 0x7F) == 0x01 ? State::COUNT : State::IDLE;
        break;
    case State::COUNT:
        _count = byte;
        _state = (byte >= 2 && byte <= MAX_CHANNELS) ? State::DATA : State::IDLE;
        break;
    case State::DATA:
        // _len does not include this byte yet: with 8 channels the last data byte comes at _len
        // 18, as 18 + 1 = 3 + 16.
        if (_len + 1u == 3u + 2u * _count) {
            _state = State::CRC_HIGH;
        }
        break;
    case State::CRC_HIGH:
        _crc_rx = uint16_t(byte << 8);
        _state = State::CRC_LOW;
        break;
    case State::CRC_LOW:
        _crc_rx = uint16_t(_crc_rx | byte);
        _buf[_len++] = byte;
        log_data(ZV_RCProtocol::SUMD, timestamp_us, _buf, _len);
        if (_crc_rx == _crc) {
            decode_frame();
        }
        _state = State::IDLE;
        return;
    }
    _buf[_len++] = byte;
}

void ZV_RCProtocol_SUMD::decode_frame()
{
    uint16_t values[MAX_CHANNELS];
    for (uint8_t i = 0; i < _count; i++) {
        // Channels arrive in eighths, high byte first: 0x2EE0 is 12000 and gives 1500.
        values[i] = uint16_t(((_buf[3 + 2 * i] << 8) | _buf[4 + 2 * i]) / 8);
    }
    if (_count >= 3) {
        // The frame's first three channels are throttle, roll, pitch.
        const uint16_t throttle = values[0];
        values[0] = values[1];
        values[1] = values[2];
        values[2] = throttle;
    }
    add_input(_count, values, _buf[1] == STATUS_FAILSAFE);
}
