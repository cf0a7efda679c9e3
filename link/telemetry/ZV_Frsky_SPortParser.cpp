/*
 * Turns a byte stream into poll and packet events, undoing the byte stuffing on the way. A start
 * byte resets the frame wherever it falls; once nine bytes are in, complete() checks the sum and
 * filters repeats.
 */
#include "ZV_Frsky_SPortParser.h"

#include <string.h>

using namespace ZV_Frsky_Encoding;

ZV_Frsky_SPortParser::Event ZV_Frsky_SPortParser::parse(uint8_t byte)
{
    if (byte == SPORT_START) {
        _started = true;
        _len = 0;
        _escaped = false;
        return Event::NONE;
    }
    if (!_started) {
        return Event::NONE;
    }
    if (byte == SPORT_ESCAPE) {
        _escaped = true;
        return Event::NONE;
    }
    if (_escaped) {
        // Undoes the stuffing: 0x5E after an escape becomes 0x7E.
        byte = uint8_t(byte ^ 0x20);
        _escaped = false;
    }
    _buf[_len++] = byte;
    if (_len == 1) {
        _poll = byte;
        return Event::POLL;
    }
    if (_len < FRAME_LEN) {
        return Event::NONE;
    }
    // Waiting for a new start byte also keeps _len from running past _buf.
    _started = false;
    return complete();
}

ZV_Frsky_SPortParser::Event ZV_Frsky_SPortParser::complete()
{
    // The sensor id is left out of the sum.
    if (sum_with_carry(&_buf[1], FRAME_LEN - 1) != 0xFF) {
        return Event::NONE;
    }
    // the radio repeats packets; one copy is enough
    if (_have_previous && memcmp(_buf, _previous, FRAME_LEN) == 0) {
        return Event::NONE;
    }
    memcpy(_previous, _buf, FRAME_LEN);
    _have_previous = true;
    _packet.sensor = _buf[0];
    _packet.frame = _buf[1];
    _packet.appid = uint16_t(_buf[2] | (_buf[3] << 8));
    _packet.data = uint32_t(_buf[4]) | (uint32_t(_buf[5]) << 8) | (uint32_t(_buf[6]) << 16) | (uint32_t(_buf[7]) << 24);
    return Event::PACKET;
}
