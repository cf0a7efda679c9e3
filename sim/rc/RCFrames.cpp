/*
 * Encodes channel values in microseconds into the bytes of several RC protocols, and bytes or
 * channel values into timed level runs for a capture pin. A typical encoder scales each channel to
 * a raw value, limits it to the field's width, packs the bits in the protocol's order and appends
 * a checksum last, because the checksum covers what was written before it. The functions keep no
 * state between calls, so the caller decides which frame comes next. One checker goes the other
 * way and recognises a complete SRXL2 packet in received bytes.
 */
#include "sim/rc/RCFrames.h"

#include <math.h>

#include "core/math/crc.h"

namespace zavik {
namespace rc {

namespace {

void append(Bytes &out, const Bytes &more)
{
    for (uint8_t b : more) {
        out.push_back(b);
    }
}

// Limits while the value is still a signed long: narrowed first, a channel below the protocol's
// range would wrap to a large number instead of becoming 0.
uint16_t clamp_raw(long v, long max)
{
    return uint16_t(v < 0 ? 0 : v > max ? max : v);
}

// 11-bit value for a decoder that shows offset + raw * mult / div.
uint16_t raw11(uint16_t us, float offset, float mult, float div)
{
    // Inverts the decoder's formula. For SBUS, 1500 us gives (1500 - 875) * 1600 / 1000 = 1000;
    // for CRSF, (1500 - 880) * 8 / 5 = 992.
    return clamp_raw(lroundf((float(us) - offset) * div / mult), 2047);
}

// Eight 11-bit values per 11 bytes, little-endian bit order.
void pack11(Bytes &out, const uint16_t *raw, uint8_t n)
{
    // Holds the bits not yet written, the oldest lowest. At most 7 remain when the next 11 are
    // added, so 18 bits are in use at the peak.
    uint32_t acc = 0;
    uint8_t bits = 0;
    for (uint8_t i = 0; i < n; i++) {
        acc |= uint32_t(raw[i] & 0x7FF) << bits;
        bits += 11;
        while (bits >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    // Sixteen channels make 176 bits, exactly 22 bytes, and leave nothing here; a count that does
    // not fill its last byte gets zero bits on top.
    if (bits > 0) {
        out.push_back(uint8_t(acc));
    }
}

void put_be16(Bytes &out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put_le16(Bytes &out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put_le32(Bytes &out, uint32_t v)
{
    put_le16(out, uint16_t(v));
    put_le16(out, uint16_t(v >> 16));
}

// Escapes delimiter and escape bytes inside the content, so 0x7E becomes 0x7D 0x5E and 0x7D
// becomes 0x7D 0x5D. The checksum must already be in the content, since it is computed on
// unescaped bytes and may itself need escaping.
Bytes fport_stuffed(const Bytes &content)
{
    Bytes out{0x7E};
    for (uint8_t b : content) {
        if (b == 0x7E || b == 0x7D) {
            out.push_back(0x7D);
            out.push_back(uint8_t(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

// Leaves out the bytes before from. The length is narrowed to 8 bits, so the summed part must stay
// within 255 bytes.
uint8_t sum8(const Bytes &b, size_t from)
{
    return crc_sum8_with_carry(&b[from], uint8_t(b.size() - from));
}

// GHST's 12-bit channel scale does not invert in closed form: the nearest raw value.
uint16_t ghst_raw12(uint16_t us)
{
    uint16_t best = 0;
    int best_err = 1 << 30;
    // Tries each raw value and keeps the lowest of equally near ones, as a tie does not replace
    // the best. For 1500 us the result is 1983: 1983 * 5 >> 2 is 2478, less 430 is 2048, a quarter
    // of that is 512, and 988 more is 1500.
    for (int raw = 0; raw < 4096; raw++) {
        const int shown = (((raw * 5) >> 2) - 430) / 4 + 988;
        const int err = abs(shown - int(us));
        if (err < best_err) {
            best_err = err;
            best = uint16_t(raw);
        }
    }
    return best;
}

// Two 12-bit values share three bytes, low bits first: 0xABC and 0x123 become 0xBC 0x3A 0x12.
void ghst_pack4(Bytes &out, const uint16_t raw[4])
{
    for (uint8_t i = 0; i < 4; i += 2) {
        out.push_back(uint8_t(raw[i]));
        out.push_back(uint8_t((raw[i] >> 8) | ((raw[i + 1] & 15) << 4)));
        out.push_back(uint8_t(raw[i + 1] >> 4));
    }
}

Bytes ghst_frame(uint8_t type, const Bytes &payload)
{
    // The length byte counts the type and the CRC besides the payload, but not the address or
    // itself: 10 payload bytes give a length of 12 in a 14-byte frame.
    Bytes out{0x82, uint8_t(payload.size() + 2), type};
    append(out, payload);
    out.push_back(crc8_dvb_s2_update(0, &out[2], uint32_t(payload.size() + 1)));
    return out;
}

Bytes ghst_first_four(const Channels &us)
{
    uint16_t raw[4];
    for (uint8_t i = 0; i < 4; i++) {
        raw[i] = ghst_raw12(us[i]);
    }
    Bytes payload;
    ghst_pack4(payload, raw);
    return payload;
}

} // namespace

uint16_t sbus_resolution_us(uint16_t us)
{
    // The integer division truncates as the decoder does, so 877 us, sent as raw 3, is shown as
    // 876.
    return uint16_t(875 + raw11(us, 875, 1000, 1600) * 1000 / 1600);
}

Bytes sbus_frame(const Channels &us, uint8_t flags)
{
    uint16_t raw[NUM_CHANNELS];
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        raw[i] = raw11(us[i], 875, 1000, 1600);
    }
    Bytes out{0x0F};
    pack11(out, raw, NUM_CHANNELS);
    out.push_back(flags);
    out.push_back(0x00);
    return out;
}

Bytes crsf_frame(uint8_t type, const Bytes &payload)
{
    Bytes out{0xC8, uint8_t(payload.size() + 2), type};
    append(out, payload);
    // The CRC starts at the type byte; address and length stay outside it.
    out.push_back(crc8_dvb_s2_update(0, &out[2], uint32_t(payload.size() + 1)));
    return out;
}

Bytes crsf_channels_frame(const Channels &us)
{
    uint16_t raw[NUM_CHANNELS];
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        raw[i] = raw11(us[i], 880, 5, 8);
    }
    Bytes payload;
    pack11(payload, raw, NUM_CHANNELS);
    return crsf_frame(0x16, payload);
}

Bytes crsf_link_statistics_frame(uint8_t rssi1_minus_dbm, uint8_t rssi2_minus_dbm, uint8_t link_quality,
                                 uint8_t active_antenna, uint8_t rf_mode)
{
    return crsf_frame(0x14, {rssi1_minus_dbm, rssi2_minus_dbm, link_quality, 10, active_antenna, rf_mode, 2,
                             rssi1_minus_dbm, link_quality, 10});
}

Bytes ibus_frame(const Channels &us)
{
    Bytes out{0x20, 0x40};
    for (uint8_t i = 0; i < 14; i++) {
        // Microseconds go out unscaled. The mask wraps a value above 4095 rather than limiting it.
        put_le16(out, uint16_t(us[i] & 0x0FFF));
    }
    // Starts from 0xFFFF and subtracts the header and channel bytes. With 14 channels at 1500 us
    // (0x05DC) this is 65535 - 96 - 14 * 225 = 62289, or 0xF351.
    uint16_t sum = 0xFFFF;
    for (uint8_t b : out) {
        sum = uint16_t(sum - b);
    }
    put_le16(out, sum);
    return out;
}

Bytes sumd_frame(const Channels &us, uint8_t status)
{
    // The first three on the wire are throttle, roll and pitch: channels 3, 1 and 2.
    static const uint8_t order[NUM_CHANNELS] = {2, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes out{0xA8, status, NUM_CHANNELS};
    for (uint8_t ch : order) {
        // Eight steps per microsecond: 1500 us goes out as 12000. The product must fit in 16 bits,
        // so values above 8191 us would wrap.
        put_be16(out, uint16_t(us[ch] * 8));
    }
    put_be16(out, crc_xmodem(out.data(), uint16_t(out.size())));
    return out;
}

Bytes srxl_frame(const Channels &us)
{
    Bytes out{0xA2};
    for (uint16_t v : us) {
        // Rounded up: the decoder's shift truncates.
        const long raw = long(ceilf((float(v) - 800.0f) * 4096.0f / 1400.0f));
        // 1500 us becomes 2048; 2200 us would be 4096, one more than 12 bits hold, and is limited
        // to 4095.
        put_be16(out, clamp_raw(raw, 4095));
    }
    put_be16(out, crc_xmodem(out.data(), uint16_t(out.size())));
    return out;
}

Bytes st24_frame(const Channels &us)
{
    Bytes packet{0x00, 0x00, 0x00, 200, 0};  // type, time, RSSI, lost frames
    for (uint8_t i = 0; i < 12; i += 2) {
        const uint16_t a = clamp_raw(lroundf((float(us[i]) - 999.0f) * 4.096f), 4095);
        const uint16_t b = clamp_raw(lroundf((float(us[i + 1]) - 999.0f) * 4.096f), 4095);
        packet.push_back(uint8_t(a >> 4));
        packet.push_back(uint8_t(((a & 15) << 4) | (b >> 8)));
        packet.push_back(uint8_t(b));
    }
    // The length counts the 23 packet bytes and the CRC, so it is 24. The CRC also covers the
    // length byte, but not the two 0x55 bytes.
    Bytes out{0x55, 0x55, uint8_t(packet.size() + 1)};
    append(out, packet);
    out.push_back(crc_crc8(&out[2], uint8_t(packet.size() + 1)));
    return out;
}

Bytes dsm_frame(const Channels &us, uint8_t first)
{
    static const uint8_t position[3] = {2, 0, 1};
    Bytes out{0x00, 0xB2};
    for (uint8_t i = 0; i < 7; i++) {
        // Wraps after 12 channels: a frame with first = 7 carries indexes 7 to 11, then 0 and 1.
        const uint8_t ch = uint8_t((first + i) % 12);
        const uint16_t v = us[ch < 3 ? position[ch] : ch];
        const uint16_t raw = clamp_raw(lroundf((float(v) - 1500.0f) * 1.7f + 1024.0f), 2047);
        // The channel index sits above the 11 value bits, which lets the decoder place a value
        // without knowing its slot. Index 4 at 1500 us is 4 << 11 | 1024 = 0x2400.
        put_be16(out, uint16_t(ch << 11 | raw));
    }
    return out;
}

Bytes ghst_channels_frame(const Channels &us, uint8_t type)
{
    Bytes payload = ghst_first_four(us);
    // Types 0x10, 0x11 and 0x12 select channel indexes 4, 8 and 12 as the first of four. A type
    // outside that range would index beyond the 16 channels.
    const uint8_t aux0 = uint8_t(4 + 4 * (type - 0x10));
    for (uint8_t i = 0; i < 4; i++) {
        // One step is 5 us here, so 1500 us becomes 124.
        payload.push_back(uint8_t(clamp_raw(lroundf((float(us[aux0 + i]) - 880.0f) / 5.0f), 255)));
    }
    return ghst_frame(type, payload);
}

Bytes ghst_link_statistics_frame(const Channels &us, uint8_t link_quality, uint8_t rssi_minus_dbm, uint8_t rf_mode)
{
    Bytes payload = ghst_first_four(us);
    payload.push_back(link_quality);
    payload.push_back(rssi_minus_dbm);
    payload.push_back(rf_mode);
    payload.push_back(0);
    return ghst_frame(0x13, payload);
}

Bytes fport_control_frame(const Channels &us, uint8_t flags, uint8_t rssi)
{
    uint16_t raw[NUM_CHANNELS];
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        raw[i] = raw11(us[i], 875, 1000, 1600);
    }
    Bytes content{0x19, 0x00};
    pack11(content, raw, NUM_CHANNELS);
    content.push_back(flags);
    content.push_back(rssi);
    content.push_back(sum8(content, 0));
    return fport_stuffed(content);
}

Bytes fport_downlink_frame(uint8_t prim, uint16_t appid, uint32_t data)
{
    Bytes content{0x08, 0x01, prim};
    put_le16(content, appid);
    put_le32(content, data);
    content.push_back(sum8(content, 0));
    return fport_stuffed(content);
}

Bytes fport2_control_frame(const Channels &us, uint8_t flags, uint8_t rssi)
{
    uint16_t raw[NUM_CHANNELS];
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        raw[i] = raw11(us[i], 875, 1000, 1600);
    }
    Bytes out{0x18, 0xFF};
    pack11(out, raw, NUM_CHANNELS);
    out.push_back(flags);
    out.push_back(rssi);
    // Unlike FPort, this frame has no delimiters or escaping, and its checksum leaves out the
    // first byte.
    out.push_back(sum8(out, 1));
    return out;
}

Bytes fport2_downlink_frame(uint8_t type, uint8_t prim, uint16_t appid, uint32_t data)
{
    Bytes out{0x08, type, prim};
    put_le16(out, appid);
    put_le32(out, data);
    out.push_back(sum8(out, 1));
    return out;
}

namespace {
Bytes srxl2_packet(uint8_t type, const Bytes &body)
{
    // The length counts the whole packet: the body, three header bytes and two CRC bytes. A 9-byte
    // handshake body gives 14.
    Bytes out{0xA6, type, uint8_t(body.size() + 5)};
    append(out, body);
    put_be16(out, crc_xmodem(out.data(), uint16_t(out.size())));
    return out;
}
} // namespace

Bytes srxl2_handshake(uint8_t src, uint8_t dest, uint8_t baud_supported)
{
    return srxl2_packet(0x21, {src, dest, 10, baud_supported, 0, 0x78, 0x56, 0x34, 0x12});
}

Bytes srxl2_channels_frame(const Channels &us, bool failsafe, uint8_t reply_id, int8_t rssi)
{
    // The first three on the wire are throttle, roll and pitch: channels 3, 1 and 2.
    static const uint8_t order[NUM_CHANNELS] = {2, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes body{uint8_t(failsafe ? 0x01 : 0x00), reply_id, uint8_t(rssi), 0, 0};
    put_le32(body, 0xFFFFu);
    for (uint8_t ch : order) {
        // Rounded up: the decoder's shifts truncate.
        const long raw = long(ceilf((float(us[ch]) - 903.0f) * 2048.0f / 1194.0f));
        // The 11-bit value fills the top of a 16-bit field: 1500 us is raw 1024, sent as 32768.
        put_le16(body, uint16_t(clamp_raw(raw, 2047) << 5));
    }
    return srxl2_packet(0xCD, body);
}

uint8_t srxl2_packet_at(const uint8_t *bytes, size_t n)
{
    // The order matters: n is checked before the length byte is read, and the length is bounded on
    // both sides before it is used to find the CRC.
    if (n < 5 || bytes[0] != 0xA6 || bytes[2] < 5 || bytes[2] > n) {
        return 0;
    }
    const uint8_t len = bytes[2];
    const uint16_t crc = uint16_t((bytes[len - 2] << 8) | bytes[len - 1]);
    return crc_xmodem(bytes, uint16_t(len - 2)) == crc ? len : 0;
}

std::vector<mcu::sim::LevelRun> serial_runs(const Bytes &bytes, uint32_t baud, bool even_parity, uint8_t stop_bits,
                                            bool inverted)
{
    std::vector<mcu::sim::LevelRun> runs;
    const double bit_ns = 1e9 / double(baud);
    double t = 0;
    uint64_t emitted = 0;
    auto bit = [&](bool one) {
        t += bit_ns;
        // Bit edges are rounded from the running total, so rounding errors do not add up over a
        // frame. At 115200 baud a bit lasts 8680.56 ns, and the first three come out as 8681, 8680
        // and 8681 ns.
        const uint64_t end = uint64_t(llround(t));
        const bool level = one != inverted;
        const uint32_t ns = uint32_t(end - emitted);
        emitted = end;
        // Neighbouring bits of the same level join into one run, so that each run in the list ends
        // in a real edge.
        if (!runs.empty() && runs.back().level == level) {
            runs.back().duration_ns += ns;
        } else {
            runs.push_back({level, ns});
        }
    };
    for (uint8_t b : bytes) {
        bit(false);
        unsigned ones = 0;
        for (int i = 0; i < 8; i++) {
            const bool one = ((b >> i) & 1) != 0;
            ones += one ? 1 : 0;
            bit(one);
        }
        if (even_parity) {
            // The parity bit is set for an odd number of ones, which makes the total even.
            bit((ones & 1) != 0);
        }
        for (uint8_t s = 0; s < stop_bits; s++) {
            bit(true);
        }
    }
    return runs;
}

std::vector<mcu::sim::LevelRun> ppm_runs(const uint16_t *us, uint8_t n, uint32_t frame_us)
{
    constexpr uint32_t MARK_US = 300;
    std::vector<mcu::sim::LevelRun> runs;
    uint32_t used = 0;
    for (uint8_t i = 0; i < n; i++) {
        runs.push_back({false, MARK_US * 1000u});
        // The width counts from one falling edge to the next, so the mark is taken off it. A
        // channel must be at least 300 us wide, or the unsigned subtraction wraps.
        runs.push_back({true, uint32_t(us[i] - MARK_US) * 1000u});
        used += us[i];
    }
    runs.push_back({false, MARK_US * 1000u});
    used += MARK_US;
    // Eight channels at 1500 us use 12300 us and leave 7700 us of a 20000 us frame. The gap is
    // kept at 3000 us or more to stand out from a channel, even if the frame then outlasts
    // frame_us.
    const uint32_t rest = frame_us > used + 3000 ? frame_us - used : 3000;
    runs.push_back({true, rest * 1000u});
    return runs;
}

} // namespace rc
} // namespace zavik
