/*
 * Packs and unpacks scalar fields of 1 to 64 bits at arbitrary bit positions in message payloads,
 * and converts values to and from their wire form. On the sending side a caller first narrows the
 * value with a saturate or float helper, then hands the raw bits to encode_scalar; receiving runs
 * decode_scalar first and converts afterwards. Nothing here keeps state, so the caller advances
 * the bit offset itself after each field.
 */
#include "lib/dronecan/bit_codec.h"

#include <string.h>

namespace dsdl {

namespace {

// Bit 0 is the 0x80 bit of the first byte. Zeros are written as well as ones, so a field fully
// replaces whatever the buffer held there.
void put_bit(uint8_t *buffer, uint32_t bit, bool value)
{
    const uint8_t mask = uint8_t(0x80u >> (bit % 8));
    if (value) {
        buffer[bit / 8] = uint8_t(buffer[bit / 8] | mask);
    } else {
        buffer[bit / 8] = uint8_t(buffer[bit / 8] & ~mask);
    }
}

} // namespace

// Whole bytes go least significant first; the last partial byte contributes its low bits,
// and each byte's bits enter the stream from its most significant end.
void encode_scalar(uint8_t *buffer, uint32_t bit_offset, uint8_t bit_len, uint64_t value)
{
    uint8_t done = 0;
    while (done < bit_len) {
        const uint8_t byte = uint8_t(value >> done);
        const uint8_t n = uint8_t(bit_len - done >= 8 ? 8 : bit_len - done);
        // For a 12-bit 0xABC at offset 0, the first pass writes 0xBC and the second writes the
        // four bits 1010, giving bytes BC A0.
        for (uint8_t i = 0; i < n; i++) {
            put_bit(buffer, bit_offset + done + i, ((byte >> (n - 1 - i)) & 1u) != 0);
        }
        done = uint8_t(done + n);
    }
}

bool decode_scalar(const CanardRxTransfer *t, uint32_t bit_offset, uint8_t bit_len, bool is_signed, uint64_t &out)
{
    // The sum is widened to 64 bits so a large offset cannot wrap past the check. On failure out
    // is left untouched.
    if (bit_len == 0 || uint64_t(bit_offset) + bit_len > uint64_t(t->payload_len) * 8u) {
        return false;
    }
    // Nine bytes are the worst case: 64 bits starting at bit 7 of a byte span 71 bits.
    uint8_t bytes[9] = {};
    const uint16_t first = uint16_t(bit_offset / 8);
    const uint16_t count = uint16_t((bit_offset % 8 + bit_len + 7) / 8);
    canardRxPayloadRead(t, first, bytes, count);
    uint64_t value = 0;
    uint8_t done = 0;
    uint32_t bit = bit_offset % 8;
    while (done < bit_len) {
        const uint8_t n = uint8_t(bit_len - done >= 8 ? 8 : bit_len - done);
        uint8_t byte = 0;
        for (uint8_t i = 0; i < n; i++, bit++) {
            byte = uint8_t((byte << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u));
        }
        value |= uint64_t(byte) << done;
        done = uint8_t(done + n);
    }
    // A 14-bit 0x3FFF has bit 13 set and becomes -1. Full 64-bit values are excluded because
    // shifting by 64 is undefined.
    if (is_signed && bit_len < 64 && (value & (uint64_t(1) << (bit_len - 1))) != 0) {
        value |= ~uint64_t(0) << bit_len;
    }
    out = value;
    return true;
}

uint64_t saturate_unsigned(uint64_t value, uint8_t bit_len)
{
    if (bit_len >= 64) {
        return value;
    }
    const uint64_t max = (uint64_t(1) << bit_len) - 1;
    return value > max ? max : value;
}

// Needs bit_len of at least 1. With 14 bits the range is -8192 to 8191.
int64_t saturate_signed(int64_t value, uint8_t bit_len)
{
    if (bit_len >= 64) {
        return value;
    }
    const int64_t max = (int64_t(1) << (bit_len - 1)) - 1;
    const int64_t min = -max - 1;
    return value > max ? max : (value < min ? min : value);
}

uint32_t float_bits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float float_from_bits(uint32_t bits)
{
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint64_t double_bits(double value)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

double double_from_bits(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint16_t float16_from_float(float value, bool saturate)
{
    const uint32_t f = float_bits(value);
    const uint16_t sign = uint16_t((f >> 16) & 0x8000u);
    const int32_t exponent = int32_t((f >> 23) & 0xFF);
    uint32_t mantissa = f & 0x7FFFFFu;

    if (exponent == 0xFF) {
        // Infinity stays infinity; NaN stays a quiet NaN.
        return uint16_t(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0));
    }
    const int32_t half_exponent = exponent - 127 + 15;
    if (half_exponent >= 0x1F) {
        return uint16_t(sign | (saturate ? 0x7BFFu : 0x7C00u));
    }
    if (half_exponent <= 0) {
        // Subnormal half (or zero): shift the mantissa with its hidden bit into place.
        if (half_exponent < -10) {
            return sign;
        }
        mantissa |= 0x800000u;
        const uint32_t shift = uint32_t(14 - half_exponent);
        uint32_t half_mantissa = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        // Ties go to the even neighbour. A carry to 0x400 is already the correct encoding of the
        // smallest normal half.
        if (remainder > halfway || (remainder == halfway && (half_mantissa & 1u))) {
            half_mantissa++;
        }
        return uint16_t(sign | half_mantissa);
    }
    uint32_t half = (uint32_t(half_exponent) << 10) | (mantissa >> 13);
    const uint32_t remainder = mantissa & 0x1FFFu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u))) {
        half++;  // may carry into the exponent, up to infinity
    }
    // 65520 rounds up to 0x7C00, the infinity pattern, so the clamp must follow the rounding.
    if (half >= 0x7C00u && saturate) {
        half = 0x7BFFu;
    }
    return uint16_t(sign | half);
}

float float_from_float16(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1F;
    uint32_t mantissa = h & 0x3FFu;
    if (exponent == 0x1F) {
        return float_from_bits(sign | 0x7F800000u | (mantissa << 13));
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return float_from_bits(sign);
        }
        // Normalise a subnormal.
        int32_t e = -1;
        // For mantissa 1, ten shifts leave e at 9 and a float exponent field of 103, which is
        // 2^-24.
        do {
            e++;
            mantissa <<= 1;
        } while ((mantissa & 0x400u) == 0);
        return float_from_bits(sign | (uint32_t(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13));
    }
    return float_from_bits(sign | ((exponent + 127 - 15) << 23) | (mantissa << 13));
}

} // namespace dsdl
