#include "sim/chips/led/LedChipModel.h"

namespace zavik {
namespace chips {

void LedChipModel::show(const LedColour &c)
{
    if (c == _colour) {
        return;
    }
    _colour = c;
    _changes.push_back({now_us(), c});
}

LedColour LedChipModel::colour_at(uint64_t at_us) const
{
    LedColour c;
    for (const LedChange &ch : _changes) {
        if (ch.at_us > at_us) {
            break;
        }
        c = ch.colour;
    }
    return c;
}

} // namespace chips
} // namespace zavik
