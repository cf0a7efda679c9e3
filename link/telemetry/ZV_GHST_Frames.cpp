/*
 * Turns flight figures into fixed-size telemetry frames. Each builder starts from make, which
 * zeroes the frame and fills its head, then writes scaled and clamped values at fixed payload
 * offsets through put16 and put32. Frames are returned by value and no state is kept between
 * calls.
 */
#include "ZV_GHST_Frames.h"

#include <math.h>
#include <string.h>

#include "ZV_Frsky_Encoding.h"

using ZV_Frsky_Encoding::to_int32;

namespace ZV_GHST_Frames {

namespace {

Frame make(Type type)
{
    Frame f;
    // Payload bytes that a builder leaves alone go out as zero, such as 7 to 9 in battery.
    memset(&f, 0, sizeof(f));
    f.address = ADDRESS;
    f.length = LENGTH;
    f.type = type;
    return f;
}

// Low byte first: 0x1234 is stored as 34 12.
void put16(Frame &f, uint8_t offset, uint16_t v)
{
    f.payload[offset] = uint8_t(v);
    f.payload[offset + 1] = uint8_t(v >> 8);
}

void put32(Frame &f, uint8_t offset, uint32_t v)
{
    put16(f, offset, uint16_t(v));
    put16(f, uint8_t(offset + 2), uint16_t(v >> 16));
}

// Clamps instead of wrapping: 70000 gives 65535 and -5 gives 0.
uint16_t u16(int32_t v)
{
    return uint16_t(v < 0 ? 0 : (v > 0xFFFF ? 0xFFFF : v));
}

uint16_t u16_rounded(float v)
{
    return u16(to_int32(roundf(v)));
}

} // namespace

Frame battery(float voltage, float current_amps, float consumed_mah, float board_voltage)
{
    Frame f = make(BATTERY);
    put16(f, 0, u16_rounded(voltage * 100));
    put16(f, 2, u16_rounded(current_amps * 100));
    put16(f, 4, u16_rounded(consumed_mah * 100));
    const int32_t board = to_int32(board_voltage * 10);
    f.payload[6] = uint8_t(board < 0 ? 0 : (board > 255 ? 255 : board));
    return f;
}

Frame gps_primary(int32_t lat_e7, int32_t lng_e7, float gps_alt_cm)
{
    Frame f = make(GPS_PRIMARY);
    put32(f, 0, uint32_t(lat_e7));
    put32(f, 4, uint32_t(lng_e7));
    // Whole metres, held to 0 to 5000 and then offset by 1000: 12345 cm gives 123, sent as 1123.
    int32_t alt_m = to_int32(gps_alt_cm) / 100;
    alt_m = alt_m < 0 ? 0 : (alt_m > 5000 ? 5000 : alt_m);
    put16(f, 8, uint16_t(alt_m + 1000));
    return f;
}

Frame gps_secondary(float ground_speed_mps, float ground_course_deg, uint8_t num_sats, bool have_home,
                    float home_distance_m, float home_bearing_deg, bool fix_2d)
{
    Frame f = make(GPS_SECONDARY);
    // the receiver expects this unit
    put16(f, 0, u16_rounded(ground_speed_mps * 100000.0f / 3600.0f));
    put16(f, 2, u16_rounded(ground_course_deg * 100));
    f.payload[4] = num_sats;
    // Without a home, bytes 5 to 8 stay zero. Distance goes in tens of metres, so 1234 m gives
    // 123, and bearing in tenths of a degree.
    if (have_home) {
        put16(f, 5, u16(to_int32(home_distance_m) / 10));
        put16(f, 7, u16(to_int32(roundf(home_bearing_deg * 100)) / 10));
    }
    f.payload[9] = fix_2d ? 1 : 0;
    return f;
}

Frame magbaro(float heading_deg, float baro_alt_m)
{
    Frame f = make(MAGBARO);
    int32_t heading = to_int32(heading_deg);
    heading = heading < -180 ? -180 : (heading > 180 ? 180 : heading);
    // The cast through int16_t keeps the sign as two's complement: -90 becomes 0xFFA6.
    put16(f, 0, uint16_t(int16_t(heading)));
    put16(f, 2, u16_rounded(baro_alt_m));
    f.payload[9] = 3;
    return f;
}

} // namespace ZV_GHST_Frames
