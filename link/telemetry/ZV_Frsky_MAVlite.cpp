/*
 * Carries small messages over SPort packets in both directions. A message travels as length, id,
 * payload and checksum, cut into five-byte pieces that each follow a sequence byte. The receiving
 * side feeds these bytes through a state machine that keeps its place between calls, so the same
 * message object must be passed until it completes. The sending side builds the whole stream at
 * once and keeps no state. Both run the checksum over the sequence bytes too, in wire order.
 */
#include "ZV_Frsky_MAVlite.h"

#include <string.h>

using ZV_Frsky_Encoding::sport_packet_t;

bool ZV_Frsky_MAVlite_Message::get_bytes(uint8_t *out, uint8_t offset, uint8_t count) const
{
    // The bound is the buffer's capacity, not len, so a read past the received length succeeds;
    // callers that care must check len themselves.
    if (unsigned(offset) + count > MAX_PAYLOAD) {
        return false;
    }
    memcpy(out, &payload[offset], count);
    return true;
}

bool ZV_Frsky_MAVlite_Message::set_bytes(const uint8_t *in, uint8_t offset, uint8_t count)
{
    if (unsigned(offset) + count > MAX_PAYLOAD) {
        return false;
    }
    memcpy(&payload[offset], in, count);
    // The length only grows: a float at 0 and an 8-character name at 4 make it 12, in either
    // order.
    if (offset + count > len) {
        len = uint8_t(offset + count);
    }
    return true;
}

bool ZV_Frsky_MAVlite_Message::get_float(float &value, uint8_t offset) const
{
    uint8_t b[4];
    if (!get_bytes(b, offset, 4)) {
        return false;
    }
    // The four bytes are copied in the processor's own byte order, unlike the 16-bit values, which
    // are low byte first.
    memcpy(&value, b, 4);
    return true;
}

bool ZV_Frsky_MAVlite_Message::set_float(float value, uint8_t offset)
{
    uint8_t b[4];
    memcpy(b, &value, 4);
    return set_bytes(b, offset, 4);
}

bool ZV_Frsky_MAVlite_Message::get_uint16(uint16_t &value, uint8_t offset) const
{
    uint8_t b[2];
    if (!get_bytes(b, offset, 2)) {
        return false;
    }
    value = uint16_t(b[0] | (b[1] << 8));
    return true;
}

bool ZV_Frsky_MAVlite_Message::set_uint16(uint16_t value, uint8_t offset)
{
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    return set_bytes(b, offset, 2);
}

bool ZV_Frsky_MAVlite_Message::get_string(char (&out)[MAX_NAME + 1], uint8_t offset) const
{
    // An offset equal to len is accepted and gives an empty name.
    if (offset > len || offset >= MAX_PAYLOAD) {
        return false;
    }
    uint8_t count = uint8_t(len - offset);
    if (count > MAX_NAME) {
        count = MAX_NAME;
    }
    // Clearing all 17 characters supplies the terminator, since at most 16 are copied.
    memset(out, 0, sizeof(out));
    memcpy(out, &payload[offset], count);
    return true;
}

bool ZV_Frsky_MAVlite_Message::set_string(const char *name, uint8_t offset)
{
    uint8_t n = 0;
    while (n < MAX_NAME && name[n] != 0) {
        n++;
    }
    return set_bytes(reinterpret_cast<const uint8_t *>(name), offset, n);
}

bool ZV_Frsky_MAVlite_SPortToMAVlite::process(ZV_Frsky_MAVlite_Message &msg, const sport_packet_t &packet)
{
    const uint8_t bytes[6] = {uint8_t(packet.appid),      uint8_t(packet.appid >> 8),  uint8_t(packet.data),
                              uint8_t(packet.data >> 8), uint8_t(packet.data >> 16), uint8_t(packet.data >> 24)};
    // The low six bits number the packet; the longest message needs seven packets, 0 to 6.
    const uint8_t seq = bytes[0] & 0x3F;
    if (seq == 0) {
        // Packet 0 restarts reception in whatever state it arrives and discards a half-built
        // message.
        msg = ZV_Frsky_MAVlite_Message();
        _state = State::WANT_LEN;
        _checksum = 0;
        _offset = 0;
        _expected_seq = 0;
    } else if (_state == State::IDLE || seq != _expected_seq) {
        // A lost packet spoils the message: wait for the next start.
        _state = State::IDLE;
        // A repeated packet other than 0 also lands here, because its number is no longer the
        // expected one.
        return false;
    }
    _expected_seq = uint8_t(seq + 1);
    // The whole first byte is summed, including the two bits above the sequence number.
    _checksum = ZV_Frsky_Encoding::sum_with_carry(&bytes[0], 1, _checksum);
    for (uint8_t i = 1; i < 6 && _state != State::IDLE; i++) {
        // Returning here leaves the padding after the checksum unread.
        if (consume(msg, bytes[i])) {
            _state = State::IDLE;
            return true;
        }
    }
    return false;
}

bool ZV_Frsky_MAVlite_SPortToMAVlite::consume(ZV_Frsky_MAVlite_Message &msg, uint8_t byte)
{
    switch (_state) {
    case State::WANT_LEN:
        // This limit is what keeps the payload writes below inside the buffer.
        if (byte > ZV_Frsky_MAVlite_Message::MAX_PAYLOAD) {
            _state = State::IDLE;
            return false;
        }
        msg.len = byte;
        _state = State::WANT_MSGID;
        break;
    case State::WANT_MSGID:
        msg.msgid = byte;
        // An empty message must skip the payload state, which would store a byte before testing
        // the length.
        _state = msg.len == 0 ? State::WANT_CHECKSUM : State::WANT_PAYLOAD;
        break;
    case State::WANT_PAYLOAD:
        msg.payload[_offset++] = byte;
        if (_offset >= msg.len) {
            _state = State::WANT_CHECKSUM;
        }
        break;
    case State::WANT_CHECKSUM:
        if (byte == _checksum) {
            return true;
        }
        _state = State::IDLE;
        return false;
    case State::IDLE:
        return false;
    }
    // Length, id and payload bytes reach this sum; the checksum byte returns earlier and stays out
    // of it.
    _checksum = ZV_Frsky_Encoding::sum_with_carry(&byte, 1, _checksum);
    return false;
}

uint8_t ZV_Frsky_MAVlite_MAVliteToSPort::process(const ZV_Frsky_MAVlite_Message &msg, sport_packet_t *out, uint8_t room)
{
    if (msg.len > ZV_Frsky_MAVlite_Message::MAX_PAYLOAD) {
        return 0;
    }
    // A payload of 8 makes 11 stream bytes, so (8 + 7) / 5 = 3 packets.
    const uint8_t needed = packets_needed(msg.len);
    if (needed > room) {
        return 0;
    }
    uint8_t stream[ZV_Frsky_MAVlite_Message::MAX_PAYLOAD + 3];
    stream[0] = msg.len;
    stream[1] = msg.msgid;
    memcpy(&stream[2], msg.payload, msg.len);
    const uint8_t stream_len = uint8_t(msg.len + 3);

    uint8_t checksum = 0;
    uint8_t pos = 0;
    for (uint8_t seq = 0; seq < needed; seq++) {
        uint8_t chunk[6] = {seq, 0, 0, 0, 0, 0};
        // The sequence byte joins the sum ahead of its chunk, matching the order in which the
        // receiver adds it.
        checksum = ZV_Frsky_Encoding::sum_with_carry(&seq, 1, checksum);
        for (uint8_t i = 1; i < 6 && pos < stream_len; i++, pos++) {
            // The checksum can be filled in only on reaching its place, because it also covers the
            // sequence byte of the packet that carries it.
            if (pos == stream_len - 1) {
                stream[pos] = checksum;
            } else {
                checksum = ZV_Frsky_Encoding::sum_with_carry(&stream[pos], 1, checksum);
            }
            // Chunk bytes past the end of the stream stay 0 as padding.
            chunk[i] = stream[pos];
        }
        sport_packet_t &p = out[seq];
        p.sensor = 0;
        p.frame = 0x32;
        p.appid = uint16_t(chunk[0] | (chunk[1] << 8));
        p.data = uint32_t(chunk[2]) | (uint32_t(chunk[3]) << 8) | (uint32_t(chunk[4]) << 16) | (uint32_t(chunk[5]) << 24);
    }
    return needed;
}
