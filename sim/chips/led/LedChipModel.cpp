#include "sim/chips/led/LedChipModel.h"

namespace zavik {
namespace chips {

void LedChipModel::show(const LedColour &c)
{
    if (c == _colour) {
        return;
    }
    _colour = c;
    const uint64_t now = now_us();
    // The registers of one burst land at one instant: the eye sees only where they end.
    if (!_changes.empty() && _changes.back().at_us == now) {
        _changes.pop_back();
        const LedColour before = _changes.empty() ? LedColour() : _changes.back().colour;
        if (c == before) {
            return;
        }
    }
    _changes.push_back({now, c});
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
