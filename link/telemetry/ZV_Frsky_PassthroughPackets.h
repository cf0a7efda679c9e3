#pragma once

#include <stdint.h>

#include "ZV_Frsky_State.h"

// Content of the passthrough packets. Every field saturates to its own bits, so an
// out-of-range value (negative, huge or NaN) never spills into a neighbour.
namespace ZV_Frsky_PassthroughPackets {

// 0x5001: mode, flags, throttle and IMU temperature
uint32_t ap_status(const ZV_Frsky_State &state);
// 0x5003 / 0x5008
uint32_t battery(float voltage, float current_amps, float consumed_mah);
// 0x5006
uint32_t attitude(float roll_deg, float pitch_deg, float range_cm);
// 0x5005
uint32_t velocity_and_yaw(float climb_mps, float horizontal_mps, float yaw_deg, bool airspeed);
// 0x5002
uint32_t gps_status(uint8_t num_sats, uint8_t fix_status, float hdop, float alt_msl_m);
// 0x5004
uint32_t home(float distance_m, float alt_above_home_m, float bearing_deg, bool home_set);
// 0x500C
uint32_t wind(float direction_deg, float speed_mps);

} // namespace ZV_Frsky_PassthroughPackets
