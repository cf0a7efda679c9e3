/*
 * The simplest chip there is, for tests of the buses and of the drivers' register helpers:
 * an identity register, a block of read/write configuration registers that a reset clears,
 * and a sample counter that counts the chip's ticks.
 */
#pragma once

#include "sim/chips/ChipModel.h"

namespace zavik {
namespace chips {

class TestChip : public ChipModel {
public:
    static constexpr uint8_t REG_WHOAMI = 0x0F;
    static constexpr uint8_t WHOAMI = 0x5A;
    static constexpr uint8_t REG_CONFIG_FIRST = 0x20;
    static constexpr uint8_t REG_CONFIG_LAST = 0x2F;
    // Four bytes, little-endian; reading the first byte latches all four.
    static constexpr uint8_t REG_SAMPLES = 0x30;

    TestChip();

    // Power-on state: configuration back to 0, as a chip that browned out.
    void reset();
    uint32_t samples() const { return _samples; }

protected:
    uint8_t read_register(uint8_t reg) override;
    void write_register(uint8_t reg, uint8_t value) override;
    void on_tick(uint64_t now_us) override { _samples++; }

private:
    uint32_t _samples = 0;
    uint32_t _latched = 0;
};

} // namespace chips
} // namespace zavik
