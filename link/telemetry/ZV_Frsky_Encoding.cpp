/*
 * Turns numbers into the compact fields and byte sequences the telemetry links carry. One group of
 * functions scales and saturates values so that they fit their bit fields; the other builds SPort
 * frames and hub values, escaping bytes that would look like a frame start. The functions keep no
 * state, and the frame encoders write to a buffer the caller must have sized for the worst case,
 * with each stuffed byte doubled.
 */
#include "ZV_Frsky_Encoding.h"

#include <math.h>

namespace ZV_Frsky_Encoding {

// Bits 5 to 7 are parities over the five id bits: 20 (binary 10100) has only the first parity set
// and becomes 0x34.
uint8_t calc_sensor_id(int8_t physical_id)
{
    if (physical_id < 0 || physical_id > 27) {
        return 0xFF;
    }
    const uint8_t id = uint8_t(physical_id);
    const uint8_t b0 = id & 1, b1 = (id >> 1) & 1, b2 = (id >> 2) & 1, b3 = (id >> 3) & 1, b4 = (id >> 4) & 1;
    return uint8_t(id | ((b0 ^ b1 ^ b2) << 5) | ((b2 ^ b3 ^ b4) << 6) | ((b0 ^ b2 ^ b4) << 7));
}

uint32_t sport_coordinate(int32_t e7, bool longitude)
{
    // Negating in unsigned arithmetic also works for INT32_MIN, whose magnitude has no int32_t
    // form.
    const uint32_t magnitude = e7 < 0 ? uint32_t(0) - uint32_t(e7) : uint32_t(e7);
    // Dividing first keeps the product within 32 bits: 180 degrees gives 108,000,000, well below
    // the flag bits. 47.3977420 degrees gives 4,739,774 x 6 = 28,438,644.
    uint32_t value = (magnitude / 100) * 6;
    if (longitude) {
        value |= 1UL << 31;
    }
    if (e7 < 0) {
        value |= 1UL << 30;
    }
    return value;
}

namespace {

// Integer division rounded half up, on a non-negative value.
uint32_t div_round(uint32_t value, uint32_t divisor)
{
    return (value + divisor / 2) / divisor;
}

struct Band {
    uint32_t top;     // largest value in the band
    uint32_t divisor; // scale of the band
};

// Bands of the mantissa: the band index sits in the low bits, the mantissa above it.
uint16_t encode_bands(uint32_t abs_value, const Band *bands, uint8_t count, uint8_t band_bits, uint32_t max_mantissa,
                      uint16_t saturated)
{
    // Bands must be in ascending order, since the first one that holds the value wins.
    for (uint8_t i = 0; i < count; i++) {
        if (abs_value <= bands[i].top) {
            uint32_t mantissa = div_round(abs_value, bands[i].divisor);
            // Rounding can pass the mantissa's limit: 10,239 in tens rounds to 1,024, which
            // shifted by one bit would land on the sign bit 0x800.
            if (mantissa > max_mantissa) {
                mantissa = max_mantissa;
            }
            return uint16_t((mantissa << band_bits) | i);
        }
    }
    return saturated;
}

} // namespace

// With two digits and power 1, 1,234 falls in the tens band: mantissa 123, shifted left once, plus
// band index 1, gives 247; -1,234 adds 0x100 and gives 503. Digit and power pairs not handled here
// give 0.
uint16_t prep_number(int32_t number, uint8_t digits, uint8_t power)
{
    const bool negative = number < 0;
    const uint32_t abs_value = negative ? uint32_t(0) - uint32_t(number) : uint32_t(number);
    if (digits == 2 && power == 0) {
        // A negative number gives bit 6 to the sign and keeps six bits; a non-negative one may use
        // all seven.
        const uint32_t limit = negative ? 63 : 127;
        const uint16_t v = uint16_t(abs_value > limit ? limit : abs_value);
        return uint16_t(v | (negative ? 0x40 : 0));
    }
    if (digits == 2 && power == 1) {
        static const Band bands[] = {{99, 1}, {1269, 10}};
        return uint16_t(encode_bands(abs_value, bands, 2, 1, 127, 255) | (negative ? 0x100 : 0));
    }
    if (digits == 2 && power == 2) {
        static const Band bands[] = {{99, 1}, {999, 10}, {9999, 100}, {126999, 1000}};
        return uint16_t(encode_bands(abs_value, bands, 4, 2, 127, 511) | (negative ? 0x200 : 0));
    }
    if (digits == 3 && power == 1) {
        static const Band bands[] = {{999, 1}, {10239, 10}};
        return uint16_t(encode_bands(abs_value, bands, 2, 1, 1023, 2047) | (negative ? 0x800 : 0));
    }
    if (digits == 3 && power == 2) {
        static const Band bands[] = {{999, 1}, {9999, 10}, {99999, 100}, {1023999, 1000}};
        return uint16_t(encode_bands(abs_value, bands, 4, 2, 1023, 4095) | (negative ? 0x1000 : 0));
    }
    return 0;
}

int32_t to_int32(float value)
{
    if (isnan(value)) {
        return 0;
    }
    // This is the largest float below 2^31; casting a float outside the int32_t range is
    // undefined, so the ends are handled before the cast.
    if (value >= 2147483520.0f) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0f) {
        return INT32_MIN;
    }
    return int32_t(value);
}

uint8_t sum_with_carry(const uint8_t *bytes, size_t len, uint8_t start)
{
    uint16_t sum = start;
    for (size_t i = 0; i < len; i++) {
        sum = uint16_t(sum + bytes[i]);
        // Folding the carry at each byte keeps the sum within 8 bits (0xF0 + 0x20 gives 0x11) and
        // lets a caller continue a sum by passing the last result as start.
        sum = uint16_t((sum & 0xFF) + (sum >> 8));
    }
    return uint8_t(sum);
}

namespace {

// With the SPort constants 0x7E becomes 0x7D 0x5E; with the hub's, 0x5E becomes 0x5D 0x3E.
size_t put_stuffed(uint8_t byte, uint8_t *out, uint8_t start, uint8_t escape, uint8_t flip)
{
    if (byte == start || byte == escape) {
        out[0] = escape;
        out[1] = uint8_t(byte ^ flip);
        return 2;
    }
    out[0] = byte;
    return 1;
}

} // namespace

size_t encode_sport_frame(uint8_t frame, uint16_t appid, uint32_t data, uint8_t *out)
{
    const uint8_t raw[7] = {frame,
                            uint8_t(appid),
                            uint8_t(appid >> 8),
                            uint8_t(data),
                            uint8_t(data >> 8),
                            uint8_t(data >> 16),
                            uint8_t(data >> 24)};
    size_t n = 0;
    for (uint8_t b : raw) {
        n += put_stuffed(b, out + n, SPORT_START, SPORT_ESCAPE, 0x20);
    }
    // The checksum covers the bytes before stuffing and may itself need stuffing.
    n += put_stuffed(uint8_t(0xFF - sum_with_carry(raw, sizeof(raw))), out + n, SPORT_START, SPORT_ESCAPE, 0x20);
    return n;
}

size_t encode_hub_value(uint8_t id, uint16_t value, uint8_t *out)
{
    size_t n = 0;
    // The start byte is the one byte written unescaped, so it stays unique on the wire.
    out[n++] = HUB_START;
    const uint8_t raw[3] = {id, uint8_t(value), uint8_t(value >> 8)};
    for (uint8_t b : raw) {
        n += put_stuffed(b, out + n, HUB_START, HUB_ESCAPE, 0x60);
    }
    return n;
}

uint32_t saturate_unsigned(int32_t value, uint8_t bits)
{
    // Shifting a 32-bit value by 32 is undefined, hence the separate case.
    const uint32_t max = bits >= 32 ? UINT32_MAX : ((uint32_t(1) << bits) - 1);
    if (value <= 0) {
        return 0;
    }
    return uint32_t(value) > max ? max : uint32_t(value);
}

} // namespace ZV_Frsky_Encoding
