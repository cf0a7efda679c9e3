#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ZV_Frsky_Encoding.h"

// A small MAVLink-like record carried in 6-byte chunks of SPort packets.
class ZV_Frsky_MAVlite_Message {
public:
    static constexpr uint8_t MAX_PAYLOAD = 31;
    static constexpr uint8_t MAX_NAME = 16;

    uint8_t msgid = 0;
    uint8_t len = 0;
    uint8_t payload[MAX_PAYLOAD]{};

    bool get_bytes(uint8_t *out, uint8_t offset, uint8_t count) const;
    bool set_bytes(const uint8_t *in, uint8_t offset, uint8_t count);
    bool get_float(float &value, uint8_t offset) const;
    bool set_float(float value, uint8_t offset);
    bool get_uint16(uint16_t &value, uint8_t offset) const;
    bool set_uint16(uint16_t value, uint8_t offset);
    bool get_uint8(uint8_t &value, uint8_t offset) const { return get_bytes(&value, offset, 1); }
    bool set_uint8(uint8_t value, uint8_t offset) { return set_bytes(&value, offset, 1); }
    // Name from offset to the end of the payload, at most 16 characters, terminated.
    bool get_string(char (&out)[MAX_NAME + 1], uint8_t offset) const;
    // Name without its terminator; the length grows to cover it.
    bool set_string(const char *name, uint8_t offset);
};

// Reassembles uplink packets into a message.
class ZV_Frsky_MAVlite_SPortToMAVlite {
public:
    // True once a whole message with a good checksum is in `msg`.
    bool process(ZV_Frsky_MAVlite_Message &msg, const ZV_Frsky_Encoding::sport_packet_t &packet);

private:
    enum class State : uint8_t { WANT_LEN, WANT_MSGID, WANT_PAYLOAD, WANT_CHECKSUM, IDLE };

    bool consume(ZV_Frsky_MAVlite_Message &msg, uint8_t byte);

    State _state = State::IDLE;
    uint8_t _expected_seq = 0;
    uint8_t _checksum = 0;
    uint8_t _offset = 0;
};

// Cuts a message into downlink packets.
class ZV_Frsky_MAVlite_MAVliteToSPort {
public:
    // Writes the message's packets (frame 0x32) to `out`; 0 (nothing written) when they need more than `room`.
    static uint8_t process(const ZV_Frsky_MAVlite_Message &msg, ZV_Frsky_Encoding::sport_packet_t *out, uint8_t room);

    static uint8_t packets_needed(uint8_t len) { return uint8_t((len + 3 + 4) / 5); }
};
