/*
 * Builds UBX frames for the tests. The nav_ functions write fields at their payload offsets
 * through Payload, then ubx_frame() adds sync bytes, class, id, length and checksum. The setters
 * write with at(), so an offset outside the payload throws instead of growing it.
 */
#include "tests/gps/support/ubx_frames.h"

#include <algorithm>

namespace gps_test {

Payload &Payload::u8(size_t ofs, uint8_t v)
{
    bytes.at(ofs) = v;
    return *this;
}

Payload &Payload::u16(size_t ofs, uint16_t v)
{
    bytes.at(ofs) = uint8_t(v);
    bytes.at(ofs + 1) = uint8_t(v >> 8);
    return *this;
}

Payload &Payload::u32(size_t ofs, uint32_t v)
{
    for (size_t i = 0; i < 4; i++) {
        bytes.at(ofs + i) = uint8_t(v >> (8 * i));
    }
    return *this;
}

Payload &Payload::text(size_t ofs, const std::string &s)
{
    for (size_t i = 0; i < s.size(); i++) {
        bytes.at(ofs + i) = uint8_t(s[i]);
    }
    return *this;
}

std::vector<uint8_t> ubx_frame(uint8_t msg_class, uint8_t msg_id, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f(payload.size() + 8);
    f[0] = 0xB5;
    f[1] = 0x62;
    f[2] = msg_class;
    f[3] = msg_id;
    f[4] = uint8_t(payload.size());
    f[5] = uint8_t(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + 6);
    uint8_t a = 0, b = 0;
    // The checksum leaves out the two sync bytes and its own two bytes. For nav_pvt(), class 0x01
    // and id 0x07 take a to 1 then 8, and b to 1 then 9.
    for (size_t i = 2; i < f.size() - 2; i++) {
        a = uint8_t(a + f[i]);
        b = uint8_t(b + a);
    }
    f[f.size() - 2] = a;
    f[f.size() - 1] = b;
    return f;
}

std::vector<uint8_t> nav_pvt(const PvtFields &f)
{
    Payload p(92);
    p.u32(0, f.itow_ms).u8(20, f.fix_type).u8(21, f.flags).u8(23, f.num_sats);
    p.i32(24, f.lon).i32(28, f.lat).i32(32, f.height_mm).i32(36, f.hmsl_mm);
    p.u32(40, f.hacc_mm).u32(44, f.vacc_mm);
    p.i32(48, f.vel_mm[0]).i32(52, f.vel_mm[1]).i32(56, f.vel_mm[2]);
    // Ground speed and course are fixed to suit the default velocity: sqrt(1000² + 2000²) is about
    // 2236 mm/s, and atan2(-2000, 1000) is 296.565 degrees. They do not follow a changed vel_mm.
    p.i32(60, 2236).i32(64, 29656505).u32(68, f.sacc_mm).u16(76, f.pdop);
    return ubx_frame(0x01, 0x07, p.bytes);
}

std::vector<uint8_t> nav_timegps(uint32_t itow_ms, uint16_t week)
{
    Payload p(16);
    p.u32(0, itow_ms).u16(8, week).u8(10, 18).u8(11, 0x07);
    return ubx_frame(0x01, 0x20, p.bytes);
}

std::vector<uint8_t> nav_dop(uint32_t itow_ms, uint16_t hdop, uint16_t vdop)
{
    Payload p(18);
    p.u32(0, itow_ms).u16(10, vdop).u16(12, hdop);
    return ubx_frame(0x01, 0x04, p.bytes);
}

} // namespace gps_test
