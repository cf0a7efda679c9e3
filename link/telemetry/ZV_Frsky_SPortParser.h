#pragma once

#include <stdint.h>

#include "ZV_Frsky_Encoding.h"

// Splits the SPort byte stream into polls and whole packets.
class ZV_Frsky_SPortParser {
public:
    enum class Event : uint8_t { NONE, POLL, PACKET };

    // POLL when a sensor id followed a start byte, PACKET when a new packet with a good checksum completed.
    Event parse(uint8_t byte);

    uint8_t last_poll() const { return _poll; }
    const ZV_Frsky_Encoding::sport_packet_t &packet() const { return _packet; }

private:
    static constexpr uint8_t FRAME_LEN = 9; // sensor, frame, appid, data, checksum

    Event complete();

    uint8_t _buf[FRAME_LEN]{};
    uint8_t _len = 0;
    bool _escaped = false;
    bool _started = false;
    uint8_t _poll = 0xFF;
    ZV_Frsky_Encoding::sport_packet_t _packet{};
    uint8_t _previous[FRAME_LEN]{};
    bool _have_previous = false;
};
