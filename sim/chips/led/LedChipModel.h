/*
 * An RGB LED driver chip on an I2C bus: what its outputs show, in light terms (0 dark,
 * 255 full) whatever the chip's polarity, recorded with the kernel time of every change.
 */
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/chips/ChipModel.h"

namespace zavik {
namespace chips {

struct LedColour {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const LedColour &o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const LedColour &o) const { return !(*this == o); }
};

struct LedChange {
    uint64_t at_us;
    LedColour colour;
};

class LedChipModel : public ChipModel {
public:
    const LedColour &colour() const { return _colour; }
    // Every change of colour since power-on, oldest first (the dark start is not listed).
    const std::vector<LedChange> &changes() const { return _changes; }
    // The colour shown at a kernel time.
    LedColour colour_at(uint64_t at_us) const;

protected:
    // The chip's outputs now show this.
    void show(const LedColour &c);

private:
    LedColour _colour;
    std::vector<LedChange> _changes;
};

} // namespace chips
} // namespace zavik
