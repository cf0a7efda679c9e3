// UBX frames and payloads as a receiver sends them, built field by field.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace gps_test {

// Little-endian payload writer.
struct Payload {
    std::vector<uint8_t> bytes;

    // The size is fixed here and the bytes start at zero. The setters do not grow it, so a payload
    // shorter than its message needs can be built on purpose.
    explicit Payload(size_t size) : bytes(size, 0) {}
    Payload &u8(size_t ofs, uint8_t v);
    Payload &u16(size_t ofs, uint16_t v);
    Payload &u32(size_t ofs, uint32_t v);
    // Conversion to unsigned is modulo 2^32, so -2000 goes out as 0xFFFFF830.
    Payload &i32(size_t ofs, int32_t v) { return u32(ofs, uint32_t(v)); }
    Payload &text(size_t ofs, const std::string &s);
};

std::vector<uint8_t> ubx_frame(uint8_t msg_class, uint8_t msg_id, const std::vector<uint8_t> &payload);

// The defaults describe a valid 3D fix, so a test sets only the fields it is about.
struct PvtFields {
    uint32_t itow_ms = 100000;
    uint8_t fix_type = 3;
    uint8_t flags = 0x01;
    uint8_t num_sats = 10;
    int32_t lat = -353632610;   // 1e-7 degrees
    int32_t lon = 1491652300;
    int32_t height_mm = 544000; // ellipsoid
    int32_t hmsl_mm = 584000;
    uint32_t hacc_mm = 800;
    uint32_t vacc_mm = 1500;
    int32_t vel_mm[3] = {1000, -2000, 300};
    uint32_t sacc_mm = 100;
    uint16_t pdop = 150;
};

std::vector<uint8_t> nav_pvt(const PvtFields &f);
std::vector<uint8_t> nav_timegps(uint32_t itow_ms, uint16_t week);
std::vector<uint8_t> nav_dop(uint32_t itow_ms, uint16_t hdop, uint16_t vdop);

} // namespace gps_test
