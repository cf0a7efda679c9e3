/*
 * Turns the bytes of the FrSky wire forms into packets, hub values, numbers and texts, and packs a
 * packet into bytes for the other direction. The two decoders take one byte per call, keep their
 * place in between, and hand over what is complete when take() empties their list. fport_replies
 * searches a whole buffer instead and keeps no state.
 */
#include "sim/telemetry/FrskyWire.h"

#include <stdlib.h>

namespace zavik {
namespace frsky {

namespace {

constexpr uint8_t SPORT_START = 0x7E;
constexpr uint8_t SPORT_STUFF = 0x7D;
constexpr uint8_t HUB_START = 0x5E;
constexpr uint8_t HUB_STUFF = 0x5D;

// 8-bit sum with each carry added back in.
uint8_t carried_sum(const uint8_t *bytes, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) {
        // Folding after each byte keeps the sum within 8 bits: 0xF0 + 0x20 = 0x110 becomes 0x10 +
        // 1 = 0x11.
        sum += bytes[i];
        sum = (sum & 0xFF) + (sum >> 8);
    }
    return uint8_t(sum);
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

uint8_t sensor_byte(uint8_t physical_id)
{
    // Bits 5 to 7 are parities over the id's low five bits: id 1 sets bits 5 and 7 and gives 0xA1.
    const auto bit = [physical_id](int n) { return (physical_id >> n) & 1; };
    return uint8_t(physical_id | ((bit(0) ^ bit(1) ^ bit(2)) << 5) | ((bit(2) ^ bit(3) ^ bit(4)) << 6) |
                   ((bit(0) ^ bit(2) ^ bit(4)) << 7));
}

std::vector<uint8_t> sport_frame_bytes(const SPortPacket &p)
{
    uint8_t raw[8] = {p.frame, uint8_t(p.appid), uint8_t(p.appid >> 8), uint8_t(p.data), uint8_t(p.data >> 8),
                      uint8_t(p.data >> 16), uint8_t(p.data >> 24), 0};
    // Makes the carried sum of all eight bytes 0xFF, which the decoder tests. It is taken before
    // stuffing, and the checksum byte is itself stuffed where needed.
    raw[7] = uint8_t(0xFF - carried_sum(raw, 7));
    std::vector<uint8_t> out;
    for (uint8_t b : raw) {
        if (b == SPORT_START || b == SPORT_STUFF) {
            out.push_back(SPORT_STUFF);
            out.push_back(uint8_t(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    return out;
}

void SPortDecoder::reset()
{
    // A frame cut short counts as bad; a poll that got no answer leaves _len at 0 and does not.
    if (_len != 0) {
        _bad++;
    }
    _len = 0;
    _escaped = false;
}

void SPortDecoder::feed(uint8_t byte)
{
    if (byte == SPORT_STUFF) {
        _escaped = true;
        return;
    }
    _raw[_len++] = _escaped ? uint8_t(byte ^ 0x20) : byte;
    _escaped = false;
    if (_len < sizeof(_raw)) {
        return;
    }
    // Cleared before the checksum test, so a good and a bad frame both leave _len inside _raw for
    // the next byte.
    _len = 0;
    if (carried_sum(_raw, 8) != 0xFF) {
        _bad++;
        return;
    }
    SPortPacket p;
    p.frame = _raw[0];
    p.appid = uint16_t(_raw[1] | (_raw[2] << 8));
    p.data = le32(&_raw[3]);
    _packets.push_back(p);
}

std::vector<SPortPacket> SPortDecoder::take()
{
    std::vector<SPortPacket> out;
    out.swap(_packets);
    return out;
}

void HubDecoder::feed(uint8_t byte)
{
    if (byte == HUB_START) {
        // A data byte of 0x5E arrives stuffed, so a bare one always opens a value. 0x5E 0x10 0x22
        // 0x5E drops two bytes as stray.
        _stray += _len;
        _started = true;
        _len = 0;
        _escaped = false;
        return;
    }
    if (!_started) {
        _stray++;
        return;
    }
    if (byte == HUB_STUFF) {
        _escaped = true;
        return;
    }
    _stuffed += _escaped ? 1 : 0;
    // The flip restores the byte: 0x3E ^ 0x60 = 0x5E. Only the marker's successor is changed.
    _raw[_len++] = _escaped ? uint8_t(byte ^ 0x60) : byte;
    _escaped = false;
    if (_len == sizeof(_raw)) {
        _values.push_back(HubValue{_raw[0], uint16_t(_raw[1] | (_raw[2] << 8))});
        _started = false;
        _len = 0;
    }
}

std::vector<HubValue> HubDecoder::take()
{
    std::vector<HubValue> out;
    out.swap(_values);
    return out;
}

std::vector<SPortPacket> fport_replies(const std::vector<uint8_t> &bytes, std::vector<size_t> *ends)
{
    std::vector<SPortPacket> out;
    size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != 0x08) {
            i++;
            continue;
        }
        uint8_t raw[10];
        // used counts bytes on the wire and got counts them unstuffed, so the two drift apart with
        // each stuffed pair.
        size_t used = i;
        size_t got = 0;
        while (got < sizeof(raw) && used < bytes.size()) {
            uint8_t b = bytes[used++];
            if (b == SPORT_STUFF && used < bytes.size()) {
                b = uint8_t(bytes[used++] ^ 0x20);
            }
            raw[got++] = b;
        }
        // The buffer ends inside this candidate. A later call with the same buffer grown by the
        // rest finds the reply.
        if (got < sizeof(raw)) {
            break;
        }
        if (raw[1] == 0x81 && carried_sum(raw, 10) == 0xFF) {
            SPortPacket p;
            p.frame = raw[2];
            p.appid = uint16_t(raw[3] | (raw[4] << 8));
            p.data = le32(&raw[5]);
            out.push_back(p);
            if (ends != nullptr) {
                ends->push_back(used);
            }
            i = used;
        } else {
            // Moves on by one byte, not to used, because a real reply may begin inside the bytes
            // just tried.
            i++;
        }
    }
    return out;
}

int32_t decode_number(uint32_t field, uint8_t digits, uint8_t power)
{
    static const int32_t scale[] = {1, 10, 100, 1000};
    if (digits == 2 && power == 0) {
        return int32_t(field & 0x7F);
    }
    // From the low end the field holds the power of ten, the mantissa and the sign. With digits 2
    // and power 1, 91 is 45 * 10 = 450, and 347, which adds bit 8, is -450.
    const uint8_t band_bits = power;
    const uint8_t mantissa_bits = digits == 2 ? 7 : 10;
    const int32_t band = int32_t(field & ((1u << band_bits) - 1));
    const int32_t mantissa = int32_t((field >> band_bits) & ((1u << mantissa_bits) - 1));
    const bool negative = ((field >> (band_bits + mantissa_bits)) & 1) != 0;
    const int32_t value = mantissa * scale[band];
    return negative ? -value : value;
}

double sport_coordinate_deg(uint32_t data, bool &longitude)
{
    longitude = (data & (1u << 31)) != 0;
    // The low 30 bits are ten-thousandths of a minute: 28,500,000 is 2,850 minutes, or 47.5
    // degrees.
    const double minutes = double(data & 0x3FFFFFFF) / 10000.0;
    const double deg = minutes / 60.0;
    return (data & (1u << 30)) != 0 ? -deg : deg;
}

bool TextAssembler::feed(uint32_t chunk, uint64_t time_us)
{
    if (_have_previous && chunk == _previous) {
        return false;
    }
    // Kept across messages, so a repeat of the closing chunk does not open a new one.
    _previous = chunk;
    _have_previous = true;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((chunk >> shift) & 0x7F);
        if (c != 0) {
            _text += c;
        }
    }
    if ((chunk & 0x7F) != 0) {
        return false;
    }
    // The severity sits in the top bits of the three lower bytes, which the characters' 7-bit mask
    // leaves out. 0x4F4B8080 ends the text "OK" with severity 3.
    const uint8_t severity = uint8_t(((chunk >> 21) & 4) | ((chunk >> 14) & 2) | ((chunk >> 7) & 1));
    _messages.push_back(StatusText{_text, severity, time_us});
    _text.clear();
    return true;
}

} // namespace frsky
} // namespace zavik
