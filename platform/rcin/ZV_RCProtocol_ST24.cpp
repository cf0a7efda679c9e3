/*
 * Turns ST24 bytes into channel values. Bytes come from the soft serial decoder or straight from a
 * UART, and both routes feed one state machine that finds the sync pair, checks the length and
 * collects the packet. A frame whose CRC matches is unpacked and handed to add_input; after a bad
 * length, a failed CRC or a finished frame the search for sync starts again.
 */
#include "platform/rcin/ZV_RCProtocol_ST24.h"

#include "core/hal/system.h"
#include "core/math/crc.h"

namespace {
constexpr uint32_t BAUD = 115200;
constexpr uint8_t SYNC = 0x55;
// Time, RSSI and lost-frame count before the packed channels.
constexpr uint8_t CHANNELS_AT = 1 + 4;
} // namespace

ZV_RCProtocol_ST24::ZV_RCProtocol_ST24(ZV_RCProtocol &frontend)
    : ZV_RCProtocol_Backend(frontend), _ss(BAUD, SoftSerial::SERIAL_CONFIG_8N1)
{
}

void ZV_RCProtocol_ST24::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    uint8_t b;
    if (_ss.process_pulse(width_s0, width_s1, b)) {
        process_byte_decoded(b);
    }
}

void ZV_RCProtocol_ST24::process_byte(uint8_t byte, uint32_t baudrate)
{
    if (baudrate == BAUD) {
        process_byte_decoded(byte);
    }
}

void ZV_RCProtocol_ST24::process_byte_decoded(uint8_t byte)
{
    switch (_state) {
    case State::UNSYNCED:
        if (byte == SYNC) {
            _state = State::SYNC2;
        }
        return;
    case State::SYNC2:
        _state = byte == SYNC ? State::LENGTH : State::UNSYNCED;
        return;
    case State::LENGTH:
        // These bounds also protect _buf: the longest accepted length, 66, fills 3 + 66 = 69
        // bytes, exactly MAX_FRAME.
        if (byte < MIN_LENGTH || byte > MAX_LENGTH) {
            _state = State::UNSYNCED;
            return;
        }
        _buf[0] = SYNC;
        _buf[1] = SYNC;
        _buf[2] = byte;
        _len = byte;
        _ofs = 3;
        _state = State::PACKET;
        return;
    case State::PACKET:
        // The packet (type and length - 2 bytes) and the CRC: length bytes after the length.
        _buf[_ofs++] = byte;
        if (_ofs == 3 + _len) {
            log_data(ZV_RCProtocol::ST24, ZV_HAL::micros(), _buf, _ofs);
            // The CRC covers the length byte and the packet, which is _len bytes from _buf[2]; the
            // received CRC is the last byte.
            if (crc_crc8(&_buf[2], _len) == _buf[2 + _len]) {
                decode_packet();
            }
            _state = State::UNSYNCED;
        }
        return;
    }
}

void ZV_RCProtocol_ST24::decode_packet()
{
    const uint8_t *packet = &_buf[3];
    const uint8_t packet_len = uint8_t(_len - 1);
    uint8_t nchannels;
    switch (packet[0]) {
    case 0:
        nchannels = 12;
        break;
    case 1:
        nchannels = 18;
        break;
    default:
        return;
    }
    // Two channels share three bytes, so 12 channels need 5 + 18 = 23 packet bytes and 18 need 5 +
    // 27 = 32. A shorter packet would have bytes of an earlier frame read as channels.
    if (packet_len < CHANNELS_AT + nchannels / 2 * 3) {
        return;
    }
    uint16_t values[18];
    const uint8_t *d = &packet[CHANNELS_AT];
    for (uint8_t i = 0; i < nchannels; i += 2) {
        const uint16_t first = uint16_t(d[0] << 4 | d[1] >> 4);
        const uint16_t second = uint16_t((d[1] & 15) << 8 | d[2]);
        // Scales 0..4095 to 999..1999 with rounding: 2048 gives 500 + 999 = 1499.
        values[i] = uint16_t(uint16_t(float(first) * 0.24414063f + 0.5f) + 999);
        values[i + 1] = uint16_t(uint16_t(float(second) * 0.24414063f + 0.5f) + 999);
        d += 3;
    }
    add_input(nchannels, values, false);
}
