/*
 * The radio's side of the FrSky wire forms: SPort frames (0x7D stuffing, 0xFF minus the
 * carried sum), D hub values (0x5D stuffing), FPort telemetry replies, the scaled numbers and
 * the text chunks of the passthrough packets. Written from the receiver's point of view, apart
 * from the firmware's encoders, so that the two check each other.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zavik {
namespace frsky {

struct SPortPacket {
    uint8_t frame = 0;
    uint16_t appid = 0;
    uint32_t data = 0;
};

// Sensor id byte of a physical id 0..27, with its three check bits.
uint8_t sensor_byte(uint8_t physical_id);

// The bytes a radio sends for a packet: the stuffed frame with its checksum, no start byte.
std::vector<uint8_t> sport_frame_bytes(const SPortPacket &packet);

// Reads the frames that answer one poll: unstuffs, checks each checksum and counts bad ones.
class SPortDecoder {
public:
    void feed(uint8_t byte);
    // A frame still half read is dropped, as by a new poll.
    void reset();
    std::vector<SPortPacket> take();
    uint32_t bad_frames() const { return _bad; }

private:
    uint8_t _raw[8]{};
    uint8_t _len = 0;
    bool _escaped = false;
    std::vector<SPortPacket> _packets;
    uint32_t _bad = 0;
};

struct HubValue {
    uint8_t id;
    uint16_t value;
};

// D hub values: 0x5E, id, low byte, high byte, 0x5E and 0x5D inside sent as 0x5D 0x3E / 0x5D 0x3D.
class HubDecoder {
public:
    void feed(uint8_t byte);
    std::vector<HubValue> take();
    // Bytes that fit no value (a value cut short by a new start byte, bytes before any start).
    uint32_t stray_bytes() const { return _stray; }
    // Bytes that came stuffed.
    uint32_t stuffed_bytes() const { return _stuffed; }

private:
    uint8_t _raw[3]{};
    uint8_t _len = 0;
    bool _started = false;
    bool _escaped = false;
    std::vector<HubValue> _values;
    uint32_t _stray = 0;
    uint32_t _stuffed = 0;
};

// The telemetry replies in what an FPort receiver got back: 0x08 0x81 frame appid data checksum,
// 0x7D-stuffed, an optional 0xFF before each. ends, when given, gets the offset just past each.
std::vector<SPortPacket> fport_replies(const std::vector<uint8_t> &bytes, std::vector<size_t> *ends = nullptr);

// The value of a scaled passthrough number (digits 2 or 3, power 0..2) from its field bits.
int32_t decode_number(uint32_t field, uint8_t digits, uint8_t power);

// Signed degrees from an SPort GPS coordinate (0x0800); longitude tells which it carries.
double sport_coordinate_deg(uint32_t data, bool &longitude);

struct StatusText {
    std::string text;
    uint8_t severity;
    uint64_t time_us;
};

// Puts 0x5000 chunks back into messages: repeats of a chunk count once, the chunk that carries
// the severity ends a message.
class TextAssembler {
public:
    // True when the chunk ended a message.
    bool feed(uint32_t chunk, uint64_t time_us = 0);
    const std::vector<StatusText> &messages() const { return _messages; }

private:
    std::string _text;
    uint32_t _previous = 0;
    bool _have_previous = false;
    std::vector<StatusText> _messages;
};

} // namespace frsky
} // namespace zavik
