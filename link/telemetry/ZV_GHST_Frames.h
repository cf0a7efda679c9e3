#pragma once

#include <stdint.h>

// GHST telemetry frames sent back to the receiver. Fields saturate to their width.
namespace ZV_GHST_Frames {

static constexpr uint8_t ADDRESS = 0x89;
static constexpr uint8_t LENGTH = 12; // type, 10-byte payload, CRC
static constexpr uint8_t PAYLOAD_LEN = 10;

enum Type : uint8_t {
    BATTERY = 0x23,
    GPS_PRIMARY = 0x25,
    GPS_SECONDARY = 0x26,
    MAGBARO = 0x27,
};

struct Frame {
    uint8_t address;
    uint8_t length;
    uint8_t type;
    uint8_t payload[PAYLOAD_LEN];
};

Frame battery(float voltage, float current_amps, float consumed_mah, float board_voltage);
Frame gps_primary(int32_t lat_e7, int32_t lng_e7, float gps_alt_cm);
Frame gps_secondary(float ground_speed_mps, float ground_course_deg, uint8_t num_sats, bool have_home,
                    float home_distance_m, float home_bearing_deg, bool fix_2d);
Frame magbaro(float heading_deg, float baro_alt_m);

} // namespace ZV_GHST_Frames
