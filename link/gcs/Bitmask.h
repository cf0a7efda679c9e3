/*
 * Keeps a set of small numbers as bits in an array of 32-bit words. Single-bit calls pass through
 * one range check, while the scans and comparisons work on whole words. That relies on the unused
 * bits of the last word staying zero, which clearing at construction and the range check ensure.
 */
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/frame/ZV_InternalError.h"

// A fixed set of bit numbers 0..num_bits-1. A bit outside the range is an internal error and
// changes nothing.
template <uint16_t num_bits>
class Bitmask {
public:
    Bitmask() { clearall(); }

    void set(uint16_t bit)
    {
        if (!in_range(bit)) {
            return;
        }
        // Bit 37 lands in word 1 as bit 5.
        _bits[bit / 32] |= 1U << (bit % 32);
    }

    void clear(uint16_t bit)
    {
        if (!in_range(bit)) {
            return;
        }
        _bits[bit / 32] &= ~(1U << (bit % 32));
    }

    bool get(uint16_t bit) const
    {
        if (!in_range(bit)) {
            return false;
        }
        return (_bits[bit / 32] & (1U << (bit % 32))) != 0;
    }

    void clearall() { memset(_bits, 0, sizeof(_bits)); }

    bool empty() const
    {
        for (uint32_t w : _bits) {
            if (w != 0) {
                return false;
            }
        }
        return true;
    }

    // Lowest bit set, or -1.
    int16_t first_set() const
    {
        for (uint16_t i = 0; i < num_words; i++) {
            if (_bits[i] != 0) {
                // The builtin is undefined for 0, hence the test before it. If word 1 is 0x20, the
                // result is 32 + 5 = 37.
                return int16_t(i * 32 + __builtin_ctz(_bits[i]));
            }
        }
        return -1;
    }

    uint16_t count() const
    {
        uint16_t n = 0;
        for (uint32_t w : _bits) {
            n = uint16_t(n + __builtin_popcount(w));
        }
        return n;
    }

    bool operator==(const Bitmask &other) const { return memcmp(_bits, other._bits, sizeof(_bits)) == 0; }
    bool operator!=(const Bitmask &other) const { return !(*this == other); }

private:
    // Rounds up, so 40 bits take (40 + 31) / 32 = 2 words.
    static constexpr uint16_t num_words = (num_bits + 31) / 32;
    uint32_t _bits[num_words];

    static bool in_range(uint16_t bit)
    {
        if (bit >= num_bits) {
            INTERNAL_ERROR(ZV_InternalError::error_t::bitmask_range);
            return false;
        }
        return true;
    }
};
