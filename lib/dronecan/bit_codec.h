/*
 * Bit-level helpers of the generated codecs: fields are packed with no alignment, bytes of a
 * value least significant first, bits of the stream most significant first.
 */
#pragma once

#include <stdint.h>

#include "lib/dronecan/transport.h"

namespace dsdl {

// Writes the low bit_len bits of value at bit_offset; the bits around are kept.
void encode_scalar(uint8_t *buffer, uint32_t bit_offset, uint8_t bit_len, uint64_t value);
// Reads bit_len bits at bit_offset, sign-extended when is_signed. False past the payload.
bool decode_scalar(const CanardRxTransfer *transfer, uint32_t bit_offset, uint8_t bit_len, bool is_signed,
                   uint64_t &out);

// Saturating casts of the default cast mode.
uint64_t saturate_unsigned(uint64_t value, uint8_t bit_len);
int64_t saturate_signed(int64_t value, uint8_t bit_len);

// IEEE 754 binary16 with round-to-nearest-even, subnormals, infinities and NaN. The
// saturating form clamps finite values to +-65504.
uint16_t float16_from_float(float value, bool saturate);
float float_from_float16(uint16_t half);

uint32_t float_bits(float value);
float float_from_bits(uint32_t bits);
uint64_t double_bits(double value);
double double_from_bits(uint64_t bits);

} // namespace dsdl
