/*
 * Collects bytes until a frame with a matching CRC stands at the front of the buffer. read()
 * appends a byte and parse() tests the front; on a zero length or bad CRC, resync() moves the next
 * preamble forward and the test repeats. A found frame stays readable through get_len until the
 * next read(), clear_packet() or reset().
 */
#include "sensors/gps/RTCM3_Parser.h"

#include <string.h>

#include "core/math/crc.h"

bool RTCM3_Parser::read(uint8_t byte)
{
    if (_found_len > 0) {
        clear_packet();
    }
    if (_pkt_bytes > 0 && _pkt[0] != PREAMBLE) {
        resync();
    }
    if (_pkt_bytes == 0 && byte != PREAMBLE) {
        return false;
    }
    // Reached when the announced length is more than fits: 720 bytes hold a payload of 714 plus 6.
    if (_pkt_bytes >= BUFFER_SIZE) {
        resync();
    }
    _pkt[_pkt_bytes++] = byte;
    return parse();
}

bool RTCM3_Parser::parse()
{
    // A mismatch may leave a complete frame that began inside the bad one.
    while (_pkt_bytes >= 3) {
        // The upper six bits are masked off; 0x00 0x13 gives a payload of 19, a frame of 25 bytes.
        const uint16_t len = uint16_t(((_pkt[1] << 8) | _pkt[2]) & 0x3FF);
        if (len == 0) {
            resync();
            continue;
        }
        _pkt_len = len;
        if (_pkt_bytes < _pkt_len + FRAME_OVERHEAD) {
            return false;
        }
        const uint32_t crc = crc_crc24(_pkt, uint16_t(_pkt_len + 3));
        const uint8_t *tail = &_pkt[_pkt_len + 3];
        const uint32_t sent = (uint32_t(tail[0]) << 16) | (uint32_t(tail[1]) << 8) | tail[2];
        if (crc == sent) {
            _found_len = uint16_t(_pkt_len + FRAME_OVERHEAD);
            return true;
        }
        resync();
    }
    return false;
}

void RTCM3_Parser::resync()
{
    // The search starts at byte 1, so each call drops at least one byte and the loop in parse()
    // ends.
    const uint8_t *p = _pkt_bytes > 1 ? static_cast<const uint8_t *>(memchr(&_pkt[1], PREAMBLE, _pkt_bytes - 1u))
                                      : nullptr;
    if (p == nullptr) {
        reset();
        return;
    }
    const uint16_t skip = uint16_t(p - _pkt);
    memmove(_pkt, p, _pkt_bytes - skip);
    _pkt_bytes = uint16_t(_pkt_bytes - skip);
    _pkt_len = 0;
}

uint16_t RTCM3_Parser::get_len(const uint8_t *&bytes) const
{
    if (_found_len == 0) {
        return 0;
    }
    bytes = _pkt;
    return _found_len;
}

void RTCM3_Parser::clear_packet()
{
    if (_found_len == 0) {
        return;
    }
    memmove(_pkt, &_pkt[_found_len], _pkt_bytes - _found_len);
    _pkt_bytes = uint16_t(_pkt_bytes - _found_len);
    _found_len = 0;
    _pkt_len = 0;
}

void RTCM3_Parser::reset()
{
    _pkt_bytes = 0;
    _pkt_len = 0;
    _found_len = 0;
}
