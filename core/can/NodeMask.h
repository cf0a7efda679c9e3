#pragma once

#include <stdint.h>
#include <string.h>

#include "core/frame/ZV_InternalError.h"

// One bit per DroneCAN node id (0..127). A bit outside the range is an internal error, never
// a write past the mask.
class NodeMask {
public:
    static constexpr uint16_t NUM_BITS = 128;

    void set(uint16_t bit)
    {
        if (in_range(bit)) {
            _words[bit / 32] |= 1U << (bit % 32);
        }
    }
    void clear(uint16_t bit)
    {
        if (in_range(bit)) {
            _words[bit / 32] &= ~(1U << (bit % 32));
        }
    }
    bool get(uint16_t bit) const { return bit < NUM_BITS && (_words[bit / 32] & (1U << (bit % 32))) != 0; }
    void clearall() { memset(_words, 0, sizeof(_words)); }
    bool operator==(const NodeMask &other) const { return memcmp(_words, other._words, sizeof(_words)) == 0; }

private:
    static bool in_range(uint16_t bit)
    {
        if (bit >= NUM_BITS) {
            ZV::internalerror().error(ZV_InternalError::error_t::bitmask_range, __LINE__);
            return false;
        }
        return true;
    }
    uint32_t _words[NUM_BITS / 32] = {};
};
