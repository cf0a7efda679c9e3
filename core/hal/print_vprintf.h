#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/hal/BetterStream.h"

// The one formatting engine: writes the text character by character to s.
int print_vprintf(ZV_HAL::BetterStream *s, const char *fmt, va_list ap);

// Digits of val in base 8, 10 or 16, least significant first (upper-case hex); returns
// the position after the last digit.
char *ultoa_invert(uint32_t val, char *s, uint8_t base);
char *ulltoa_invert(uint64_t val, char *s, uint8_t base);

// Flags written into the first byte of ftoa_engine's output.
#define FTOA_MINUS 1
#define FTOA_ZERO 2
#define FTOA_INF 4
#define FTOA_NAN 8
#define FTOA_CARRY 16

// Decimal digits of |val| as text after a flags byte, rounded half-up at the last one; returns
// the decimal exponent of the first digit. Without a fixed fraction: min(max_digits, 7) + 1
// digits. With one: the digits down to the place fixed_fraction - 1 below the units (at most
// min(max_digits, 7)), possibly none. buf holds at least 10 bytes.
int16_t ftoa_engine(float val, char *buf, uint8_t max_digits, uint8_t fixed_fraction);
