#pragma once

#include <stddef.h>
#include <stdint.h>

// Wire forms shared by the FrSky D, SPort and passthrough backends.
namespace ZV_Frsky_Encoding {

struct sport_packet_t {
    uint8_t sensor;
    uint8_t frame;
    uint16_t appid;
    uint32_t data;
};

static constexpr uint8_t SPORT_START = 0x7E;
static constexpr uint8_t SPORT_ESCAPE = 0x7D;
static constexpr uint8_t HUB_START = 0x5E;
static constexpr uint8_t HUB_ESCAPE = 0x5D;

// Sensor id byte with its three parity bits; -1 (disabled) stays 0xFF.
uint8_t calc_sensor_id(int8_t physical_id);

// SPort GPS coordinate: minutes x 10,000 of the absolute value, bit 31 for longitude, bit 30
// for south or west.
uint32_t sport_coordinate(int32_t e7, bool longitude);

// Scaled number with a sign bit; the mantissa saturates so a band's top never reaches the sign.
uint16_t prep_number(int32_t number, uint8_t digits, uint8_t power);

// Float to int32 for packing: NaN gives 0, the ends saturate.
int32_t to_int32(float value);

// 8-bit sum with end-around carry.
uint8_t sum_with_carry(const uint8_t *bytes, size_t len, uint8_t start = 0);

// Frame byte, appid, data and checksum with 0x7E/0x7D stuffed; returns bytes written (at most 16).
size_t encode_sport_frame(uint8_t frame, uint16_t appid, uint32_t data, uint8_t *out);

// One D hub value: 0x5E, id, low, high with 0x5E/0x5D stuffed; returns bytes written (at most 7).
size_t encode_hub_value(uint8_t id, uint16_t value, uint8_t *out);

// Value of a field packed into `bits` bits, saturated to the field.
uint32_t saturate_unsigned(int32_t value, uint8_t bits);

} // namespace ZV_Frsky_Encoding
