/*
 * The LPS22H pressure sensor at register level: identity, the control registers, the
 * status register and the pressure and temperature outputs (4096 LSB per hPa, 100 LSB per
 * degree). It converts at the output data rate of CTRL_REG1 from the world's pressure and
 * temperature; reading a value's last byte clears its data-ready bit.
 */
#pragma once

#include <stdint.h>

#include "sim/chips/baro/BaroChipModel.h"

namespace zavik {
namespace chips {

class LPS22H : public BaroChipModel {
public:
    static constexpr uint8_t REG_WHO_AM_I = 0x0F;
    static constexpr uint8_t WHO_AM_I = 0xB1;
    static constexpr uint8_t REG_CTRL_REG1 = 0x10;
    static constexpr uint8_t REG_CTRL_REG2 = 0x11;
    static constexpr uint8_t REG_STATUS = 0x27;
    static constexpr uint8_t STATUS_P_DA = 0x01;
    static constexpr uint8_t STATUS_T_DA = 0x02;
    static constexpr uint8_t REG_PRESS_OUT_XL = 0x28;
    static constexpr uint8_t REG_TEMP_OUT_L = 0x2B;

    LPS22H();

    void reset();
    uint32_t sample_period_us() const;

protected:
    uint8_t read_register(uint8_t reg) override;
    void write_register(uint8_t reg, uint8_t value) override;
    void on_tick(uint64_t now_us) override;
};

} // namespace chips
} // namespace zavik
