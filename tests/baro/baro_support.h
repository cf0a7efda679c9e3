#pragma once

#include "tests/compass/support/cb_hal.h"

namespace baro_test {

// An LPS22H on SPI: the pressure and temperature the test sets, in the chip's units.
struct Lps22h {
    cb_test::RegisterFake chip;
    explicit Lps22h(uint8_t whoami = 0xB1)
    {
        chip.spi = true;
        chip.regs[0x0F] = whoami;
        set(101325.0f, 20.0f);
    }
    void set_raw(int32_t pressure_raw, int16_t temperature_raw)
    {
        chip.regs[0x27] = 0x03;
        chip.regs[0x28] = uint8_t(pressure_raw & 0xFF);
        chip.regs[0x29] = uint8_t((pressure_raw >> 8) & 0xFF);
        chip.regs[0x2A] = uint8_t((pressure_raw >> 16) & 0xFF);
        chip.set16le(0x2B, temperature_raw);
    }
    void set(float pascals, float celsius) { set_raw(int32_t(pascals * 4096.0f / 100.0f), int16_t(celsius * 100.0f)); }
    void stop() { chip.regs[0x27] = 0; }
};

// Pressure of the standard atmosphere at a height (m).
inline float standard_pressure(float height_m)
{
    return 101325.0f * powf(1.0f - 0.0065f * height_m / 288.15f, 5.2559f);
}

} // namespace baro_test
