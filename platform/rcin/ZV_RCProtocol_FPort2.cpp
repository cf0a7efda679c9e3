/*
 * Collects frames by their length byte, from UART bytes or pulse widths, and hands them to channel
 * decoding or telemetry. process_timed_byte takes the first byte as a length, lets frame_size fix
 * _size, and calls a decoder once that many bytes are in _buf. decode_control publishes channels
 * and records their number, which decode_downlink reads to decide whether telemetry is handled at
 * all. A packet prepared on a non-poll downlink frame waits in _packet until a poll takes it.
 */
#include "platform/rcin/ZV_RCProtocol_FPort2.h"

#include "core/hal/UARTDriver.h"
#include "core/hal/system.h"
#include "core/math/crc.h"

namespace {
constexpr uint32_t BAUD = 115200;
constexpr uint32_t FRAME_GAP_US = 1999;
constexpr uint32_t REPLY_WINDOW_US = 2500;
constexpr uint8_t LEN_DOWNLINK = 0x08;
constexpr uint8_t TYPE_CONTROL = 0xFF;
constexpr uint8_t TYPE_POLL = 0x1B;
constexpr uint8_t FLAG_FAILSAFE = 0x08;
constexpr uint8_t REPORTED = 18;
} // namespace

ZV_RCProtocol_FPort2::ZV_RCProtocol_FPort2(ZV_RCProtocol &frontend, bool inverted)
    : ZV_RCProtocol_Backend(frontend), _inverted(inverted), _ss(BAUD, SoftSerial::SERIAL_CONFIG_8N1)
{
}

uint8_t ZV_RCProtocol_FPort2::frame_size(uint8_t length)
{
    // Control lengths leave out the length, type and checksum bytes, so 0x18 (24) gives 27. The
    // downlink length includes the type, so 0x08 gives 10.
    switch (length) {
    case 0x08:
        return 10;
    case 0x0D:
        return 16;
    case 0x18:
        return 27;
    case 0x23:
        return 38;
    default:
        return 0;
    }
}

void ZV_RCProtocol_FPort2::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    if (frontend.has_uart()) {
        return;
    }
    uint8_t b;
    bool got;
    if (_inverted) {
        got = _ss.process_pulse(_saved_width, width_s0, b);
        _saved_width = width_s1;
    } else {
        got = _ss.process_pulse(width_s0, width_s1, b);
    }
    if (got) {
        process_timed_byte(_ss.get_byte_timestamp_us(), b);
    }
}

void ZV_RCProtocol_FPort2::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate == BAUD) {
        process_timed_byte(ZV_HAL::micros(), byte);
    }
}

void ZV_RCProtocol_FPort2::process_timed_byte(uint32_t timestamp_us, uint8_t byte)
{
    // Silence of 2000 us or more drops a partial frame; otherwise a lost byte would pull the next
    // frame's first bytes into this one.
    if (_ofs > 0 && timestamp_us - _last_byte_us > FRAME_GAP_US) {
        _ofs = 0;
    }
    _last_byte_us = timestamp_us;
    if (_ofs == 0) {
        _size = frame_size(byte);
        if (_size != 0) {
            _buf[_ofs++] = byte;
        }
        return;
    }
    _buf[_ofs++] = byte;
    // A data byte can equal a control length by chance, so 0xFF must follow before collection goes
    // on. Downlink types are sorted out in decode_downlink.
    if (_ofs == 2 && _buf[0] != LEN_DOWNLINK && byte != TYPE_CONTROL) {
        _ofs = 0;
        return;
    }
    if (_ofs < _size) {
        return;
    }
    _ofs = 0;
    if (_buf[0] == LEN_DOWNLINK) {
        decode_downlink();
    } else {
        decode_control(timestamp_us);
    }
}

void ZV_RCProtocol_FPort2::decode_control(uint32_t timestamp_us)
{
    log_data(ZV_RCProtocol::FPORT2, timestamp_us, _buf, _size);
    // The sum starts at the type, not the length byte, and takes in the checksum, so 0 means a
    // match.
    if (crc_sum8_with_carry(&_buf[1], uint8_t(_size - 1)) != 0) {
        return;
    }
    // The sizes leave 11, 22 or 33 bytes of 11-bit channels: 8, 16 or 24 of them.
    const uint8_t nchan = _size == 16 ? 8 : _size == 27 ? 16 : 24;
    uint16_t values[MAX_CHANNELS];
    decode_11bit_channels(&_buf[2], nchan, values, 1000, 1600, 875);
    _last_control_channels = nchan;
    const uint8_t flags = _buf[_size - 3];
    const float rssi = float(_buf[_size - 2]) * 5.1f;
    // Of 24 decoded channels the first 18 are passed on, yet values must have room for 24.
    add_input(nchan < REPORTED ? nchan : REPORTED, values, (flags & FLAG_FAILSAFE) != 0,
              int16_t(rssi < 255.0f ? rssi : 255.0f));
}

void ZV_RCProtocol_FPort2::decode_downlink()
{
    // After a 24-channel frame, downlink frames are ignored until a smaller control frame arrives.
    if (frontend.get_detected_UART(ZV_RCProtocol::FPORT2) == nullptr || _last_control_channels > 16) {
        return;
    }
    if (crc_sum8_with_carry(&_buf[1], uint8_t(_size - 1)) != 0) {
        return;
    }
    const uint8_t type = _buf[1];
    const uint8_t prim = _buf[2];
    if (prim == 0x30 || prim == 0x31) {
        ZV_RCTelemetrySource *t = frontend.telemetry();
        if (t != nullptr) {
            const uint16_t appid = uint16_t(_buf[3] | (_buf[4] << 8));
            const uint32_t data =
                uint32_t(_buf[5]) | uint32_t(_buf[6]) << 8 | uint32_t(_buf[7]) << 16 | uint32_t(_buf[8]) << 24;
            t->process_rx_data(prim, appid, data);
        }
    }
    if (type == TYPE_POLL) {
        // A poll with prim 0 gets zeros instead of a packet, so a prepared one stays pending.
        answer_poll(prim != 0);
    } else if (!_packet.available) {
        // Preparing ahead of the poll keeps that work out of the reply window.
        _packet.prepare(frontend.telemetry());
    }
}

void ZV_RCProtocol_FPort2::answer_poll(bool with_packet)
{
    ZV_HAL::UARTDriver *uart = frontend.get_detected_UART(ZV_RCProtocol::FPORT2);
    if (uart == nullptr || ZV_HAL::micros64() - uart->receive_time_constraint_us(1) > REPLY_WINDOW_US) {
        return;
    }
    uint8_t out[10] = {LEN_DOWNLINK, TYPE_POLL};
    if (with_packet) {
        if (!_packet.available) {
            _packet.prepare(frontend.telemetry());
        }
        _packet.put(&out[2]);
        _packet.available = false;
    }
    out[9] = crc_sum8_with_carry(&out[1], 8);
    uart->write(out, sizeof(out));
    _replies_sent++;
}
