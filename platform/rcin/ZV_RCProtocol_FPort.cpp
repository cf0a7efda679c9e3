/*
 * Rebuilds byte-stuffed frames from UART bytes or pulse widths, then turns them into channel input
 * or telemetry traffic. Both inputs meet in process_timed_byte, which unstuffs into _buf, checks
 * size and checksum, and calls decode_control or decode_downlink. These read _buf in place, so
 * they must finish before the next byte is stored. A downlink frame may lead to answer(), which
 * writes one pending SPort packet if the request is recent enough. Replies need a detected UART;
 * without one the request is dropped.
 */
#include "platform/rcin/ZV_RCProtocol_FPort.h"

#include "core/hal/UARTDriver.h"
#include "core/hal/system.h"
#include "core/math/crc.h"

namespace {
constexpr uint32_t BAUD = 115200;
constexpr uint32_t FRAME_GAP_US = 2000;
constexpr uint32_t REPLY_WINDOW_US = 2500;
constexpr uint8_t DELIMITER = 0x7E;
constexpr uint8_t ESCAPE = 0x7D;
constexpr uint8_t LEN_CONTROL = 0x19;
constexpr uint8_t LEN_DOWNLINK = 0x08;
constexpr uint8_t TYPE_CONTROL = 0x00;
constexpr uint8_t TYPE_DOWNLINK = 0x01;
constexpr uint8_t FLAG_FAILSAFE = 0x08;

// With both delimiters, once unstuffed.
uint8_t frame_size(uint8_t length)
{
    // A length leaves out both delimiters, itself and the checksum, so four bytes are added: 0x19
    // is 25 and gives 29, 0x08 gives 12. Anything but 0x19 falls to the downlink size, so _buf[1]
    // must have been checked first.
    return length == LEN_CONTROL ? ZV_RCProtocol_FPort::CONTROL_FRAME_SIZE : ZV_RCProtocol_FPort::DOWNLINK_FRAME_SIZE;
}
} // namespace

ZV_RCProtocol_FPort::ZV_RCProtocol_FPort(ZV_RCProtocol &frontend, bool inverted)
    : ZV_RCProtocol_Backend(frontend), _inverted(inverted), _ss(BAUD, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void ZV_RCProtocol_FPort::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    if (frontend.has_uart()) {
        // The receiver is on the port; the pin carries something else.
        return;
    }
    uint8_t b;
    bool got;
    if (_inverted) {
        // When inverted, a pair straddles two calls, so the second width is held back until the
        // next one.
        got = _ss.process_pulse(_saved_width, width_s0, b);
        _saved_width = width_s1;
    } else {
        got = _ss.process_pulse(width_s0, width_s1, b);
    }
    if (got) {
        process_timed_byte(_ss.get_byte_timestamp_us(), b);
    }
}

void ZV_RCProtocol_FPort::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate == BAUD) {
        process_timed_byte(ZV_HAL::micros(), byte);
    }
}

void ZV_RCProtocol_FPort::process_timed_byte(uint32_t timestamp_us, uint8_t byte)
{
    // Unsigned subtraction keeps the gap right when the microsecond clock wraps.
    if (timestamp_us - _last_byte_us >= FRAME_GAP_US) {
        _ofs = 0;
        _escape = false;
    }
    _last_byte_us = timestamp_us;
    if (_ofs == 0) {
        if (byte == DELIMITER) {
            _buf[_ofs++] = byte;
        }
        return;
    }
    if (byte == DELIMITER && _ofs == 1) {
        // Back-to-back delimiters: the second one starts the frame.
        return;
    }
    // The escape byte is not stored. The byte after it is XORed with 0x20, so 0x7D 0x5E becomes a
    // data byte 0x7E that is not taken for a delimiter.
    if (byte == ESCAPE) {
        _escape = true;
        return;
    }
    if (_escape) {
        byte ^= 0x20;
        _escape = false;
    } else if (byte == DELIMITER && _ofs != frame_size(_buf[1]) - 1u) {
        // A frame cut short: this delimiter starts the next one.
        _ofs = 1;
        return;
    }
    _buf[_ofs++] = byte;
    if (_ofs == 2 && byte != LEN_CONTROL && byte != LEN_DOWNLINK) {
        _ofs = 0;
        return;
    }
    if (_ofs == 3 && !((_buf[1] == LEN_CONTROL && byte == TYPE_CONTROL) ||
                       (_buf[1] == LEN_DOWNLINK && byte == TYPE_DOWNLINK))) {
        _ofs = 0;
        return;
    }
    const uint8_t size = frame_size(_buf[1]);
    if (_ofs < size) {
        return;
    }
    _ofs = 0;
    if (_buf[size - 1] != DELIMITER) {
        return;
    }
    // Logged before the checksum test, so damaged frames appear in the log too.
    log_data(ZV_RCProtocol::FPORT, timestamp_us, _buf, size);
    // Length through checksum.
    if (crc_sum8_with_carry(&_buf[1], uint8_t(size - 2)) != 0) {
        return;
    }
    if (size == CONTROL_FRAME_SIZE) {
        decode_control(timestamp_us);
    } else {
        decode_downlink(timestamp_us);
    }
}

void ZV_RCProtocol_FPort::decode_control(uint32_t timestamp_us)
{
    uint16_t values[NUM_CHANNELS];
    // 16 channels of 11 bits fill 22 bytes, _buf[3] to _buf[24], which puts the flags at 25 and
    // the RSSI at 26.
    decode_11bit_channels(&_buf[3], NUM_CHANNELS, values, 1000, 1600, 875);
    // Scales to 0..255: a byte of 25 gives 127, and values above 50 are held at 255.
    const float rssi = float(_buf[26]) * 5.1f;
    add_input(NUM_CHANNELS, values, (_buf[25] & FLAG_FAILSAFE) != 0, int16_t(rssi < 255.0f ? rssi : 255.0f));
}

void ZV_RCProtocol_FPort::decode_downlink(uint32_t timestamp_us)
{
    const uint8_t prim = _buf[3];
    switch (prim) {
    case 0x30:
    case 0x31: {
        ZV_RCTelemetrySource *t = frontend.telemetry();
        if (t != nullptr) {
            const uint16_t appid = uint16_t(_buf[4] | (_buf[5] << 8));
            const uint32_t data =
                uint32_t(_buf[6]) | uint32_t(_buf[7]) << 8 | uint32_t(_buf[8]) << 16 | uint32_t(_buf[9]) << 24;
            t->process_rx_data(prim, appid, data);
        }
        return;
    }
    case 0x10:
        _data_frames_seen = true;
        break;
    case 0x00:
        // Once a 0x10 request has been seen, empty polls go unanswered and a pending packet waits
        // for a later request.
        if (_data_frames_seen) {
            return;
        }
        // Two of every three empty polls are answered.
        {
            const bool skip = _null_frame_count == 2;
            _null_frame_count = uint8_t((_null_frame_count + 1) % 3);
            if (skip) {
                return;
            }
        }
        break;
    default:
        break;
    }
    answer();
}

void ZV_RCProtocol_FPort::answer()
{
    ZV_HAL::UARTDriver *uart = frontend.get_detected_UART(ZV_RCProtocol::FPORT);
    if (uart == nullptr) {
        return;
    }
    // Prepared before the deadline test, so a late request still leaves a packet ready.
    if (!_packet.available) {
        _packet.prepare(frontend.telemetry());
    }
    if (ZV_HAL::micros64() - uart->receive_time_constraint_us(1) > REPLY_WINDOW_US) {
        // Too late for this request: the packet waits for the next one.
        return;
    }
    uint8_t plain[10] = {0x08, 0x81};
    _packet.put(&plain[2]);
    // The sum covers the plain bytes from the length on; the pad and the escapes are added
    // afterwards and are not part of it.
    plain[9] = crc_sum8_with_carry(plain, 9);
    // The worst case is 21 bytes: one pad and ten bytes that all need an escape.
    uint8_t out[1 + 2 * sizeof(plain)];
    uint8_t n = 0;
    if ((frontend.rc_options() & ZV_RCProtocol::OPTION_FPORT_PAD) != 0) {
        out[n++] = 0xFF;
    }
    for (uint8_t b : plain) {
        if (b == DELIMITER || b == ESCAPE) {
            out[n++] = ESCAPE;
            out[n++] = uint8_t(b ^ 0x20);
        } else {
            out[n++] = b;
        }
    }
    uart->write(out, n);
    _packet.available = false;
    _replies_sent++;
}
