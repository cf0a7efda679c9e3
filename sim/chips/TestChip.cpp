/*
 * Serves the configuration block from the register file and the sample counter through a latch.
 */
#include "sim/chips/TestChip.h"

namespace zavik {
namespace chips {

TestChip::TestChip()
{
    reset();
}

void TestChip::reset()
{
    for (unsigned r = REG_CONFIG_FIRST; r <= REG_CONFIG_LAST; r++) {
        _regs[r] = 0;
    }
    _regs[REG_WHOAMI] = WHOAMI;
}

uint8_t TestChip::read_register(uint8_t reg)
{
    if (reg >= REG_SAMPLES && reg < REG_SAMPLES + 4) {
        // Ticks may advance _samples during a burst; the latched copy keeps all four bytes from
        // one count, provided the read starts at REG_SAMPLES.
        if (reg == REG_SAMPLES) {
            _latched = _samples;
        }
        return uint8_t(_latched >> (8 * (reg - REG_SAMPLES)));
    }
    return _regs[reg];
}

// Only the configuration block is writable.
void TestChip::write_register(uint8_t reg, uint8_t value)
{
    if (reg >= REG_CONFIG_FIRST && reg <= REG_CONFIG_LAST) {
        _regs[reg] = value;
    }
}

} // namespace chips
} // namespace zavik
