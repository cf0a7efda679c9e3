// Decimal digits of a single-precision float in fixed-point integer arithmetic.

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "core/hal/print_vprintf.h"

namespace {

// 10^s as a mantissa in [2^63, 2^64) and a binary exponent, for s = POW10_MIN .. POW10_MAX:
// enough to scale every float, denormals included, to eight integer digits.
constexpr int POW10_MIN = -31;
constexpr int POW10_MAX = 52;
constexpr int POW10_COUNT = POW10_MAX - POW10_MIN + 1;

struct Pow10Factor {
    uint64_t mantissa;
    int16_t exponent;
};

struct Pow10Table {
    Pow10Factor f[POW10_COUNT];
};

// Built by the compiler in 64-bit integers: a normalised mantissa multiplied or divided by
// ten per step, losing a few low bits per step at most.
constexpr Pow10Table make_pow10_table()
{
    Pow10Table t{};
    for (int i = 0; i < POW10_COUNT; i++) {
        const int s = POW10_MIN + i;
        uint64_t m = uint64_t(1) << 63; // 1.0 = m * 2^e
        int e = -63;
        for (int k = 0; k < (s < 0 ? -s : s); k++) {
            if (s > 0) {
                m = (m >> 4) * 10U;
                e += 4;
            } else {
                m /= 10U;
            }
            while ((m & (uint64_t(1) << 63)) == 0) {
                m <<= 1;
                e--;
            }
        }
        t.f[i].mantissa = m;
        t.f[i].exponent = int16_t(e);
    }
    return t;
}

constexpr Pow10Table pow10_table = make_pow10_table();

// Fraction bits kept below the eight integer digits.
constexpr int GUARD_BITS = 24;

constexpr uint64_t POW10_U64[] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
};

// v = m * 2^q scaled by 10^s, as a fixed-point number with GUARD_BITS fraction bits. The
// product of the 24-bit mantissa and the 64-bit factor is taken in two 32-bit halves and only
// its upper 56 bits kept.
uint64_t scale(uint32_t m, int q, int s)
{
    const Pow10Factor &f = pow10_table.f[s - POW10_MIN];
    const uint64_t hi = uint64_t(m) * uint32_t(f.mantissa >> 32);
    const uint64_t lo = uint64_t(m) * uint32_t(f.mantissa);
    const uint64_t p = hi + (lo >> 32); // m * mantissa / 2^32
    const int shift = -(q + f.exponent + 32) - GUARD_BITS;
    if (shift >= 64) {
        return 0;
    }
    if (shift >= 0) {
        return p >> shift;
    }
    // Never needed for the scales used, but keep a bounded shift.
    return -shift >= 8 ? UINT64_MAX : p << -shift;
}

} // namespace

int16_t ftoa_engine(float val, char *buf, uint8_t max_digits, uint8_t fixed_fraction)
{
    uint8_t flags = signbit(val) ? FTOA_MINUS : 0;
    if (isnan(val)) {
        buf[0] = char(flags | FTOA_NAN);
        buf[1] = 0;
        return 0;
    }
    if (isinf(val)) {
        buf[0] = char(flags | FTOA_INF);
        buf[1] = 0;
        return 0;
    }

    const uint8_t capped = max_digits < 7 ? max_digits : 7;

    uint32_t bits;
    memcpy(&bits, &val, sizeof(bits));
    const int biased = int((bits >> 23) & 0xFFU);
    uint32_t m = bits & 0x7FFFFFU;

    if (biased == 0 && m == 0) {
        buf[0] = char(flags | FTOA_ZERO);
        const uint8_t n = capped + 1;
        memset(&buf[1], '0', n);
        buf[n + 1] = 0;
        return 0;
    }

    // val = m * 2^q with m normalised to 24 bits.
    int q;
    if (biased == 0) {
        q = -149;
        while ((m & 0x800000U) == 0) {
            m <<= 1;
            q--;
        }
    } else {
        m |= 0x800000U;
        q = biased - 150;
    }

    // First guess of the decimal exponent from the binary one: log10(2) ~ 78913 / 2^18.
    const int binexp = q + 23;
    int exp10 = (binexp >= 0) ? ((binexp * 78913) >> 18) : -(((-binexp) * 78913 + (1 << 18) - 1) >> 18);

    // Scale to eight integer digits: 10^7 <= x < 10^8.
    const uint64_t lower = POW10_U64[7] << GUARD_BITS;
    const uint64_t upper = POW10_U64[8] << GUARD_BITS;
    uint64_t x = 0;
    for (uint8_t tries = 0; tries < 4; tries++) {
        int s = 7 - exp10;
        if (s < POW10_MIN) {
            s = POW10_MIN;
        } else if (s > POW10_MAX) {
            s = POW10_MAX;
        }
        x = scale(m, q, s);
        if (x < lower && s < POW10_MAX) {
            exp10--;
        } else if (x >= upper && s > POW10_MIN) {
            exp10++;
        } else {
            break;
        }
    }

    // With a fixed fraction the digits stop at its last place, also for values below 1, so
    // that they are rounded once, there. No digit at all is left when the leading one lies
    // below that place; exactly one place below, it may still round up to a 1.
    int n;
    if (fixed_fraction == 0) {
        n = capped + 1;
    } else {
        n = fixed_fraction + exp10;
        if (n > capped) {
            n = capped;
        }
    }
    if (n < 0) {
        buf[0] = char(flags);
        buf[1] = 0;
        return int16_t(exp10);
    }

    // Round half-up at the last digit asked for.
    const uint64_t unit = POW10_U64[8 - n] << GUARD_BITS;
    uint64_t digits = (x + unit / 2) / unit;
    if (digits >= POW10_U64[n]) {
        // Carried into a new leading digit.
        if (n > 0) {
            digits /= 10;
        } else {
            n = 1;
        }
        exp10++;
        flags |= FTOA_CARRY;
    }

    buf[0] = char(flags);
    for (int i = n; i >= 1; i--) {
        buf[i] = char('0' + digits % 10);
        digits /= 10;
    }
    buf[n + 1] = 0;
    return int16_t(exp10);
}

char *ultoa_invert(uint32_t val, char *s, uint8_t base)
{
    do {
        const uint8_t d = uint8_t(val % base);
        *s++ = char(d < 10 ? '0' + d : 'A' + d - 10);
        val /= base;
    } while (val != 0);
    return s;
}

char *ulltoa_invert(uint64_t val, char *s, uint8_t base)
{
    do {
        const uint8_t d = uint8_t(val % base);
        *s++ = char(d < 10 ? '0' + d : 'A' + d - 10);
        val /= base;
    } while (val != 0);
    return s;
}
