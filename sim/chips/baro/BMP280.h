/*
 * The BMP280 pressure sensor at register level: chip id, the factory calibration words,
 * the measurement control and configuration registers and the raw pressure and temperature
 * words. In normal mode it converts at the rate its oversampling and standby settings give,
 * turning the world's pressure and temperature into the raw values that its calibration
 * maps back to them (the datasheet's floating-point compensation, inverted).
 */
#pragma once

#include <stdint.h>

#include "sim/chips/baro/BaroChipModel.h"

namespace zavik {
namespace chips {

class BMP280 : public BaroChipModel {
public:
    static constexpr uint8_t REG_CALIB = 0x88;
    static constexpr uint8_t REG_ID = 0xD0;
    static constexpr uint8_t CHIP_ID = 0x58;
    static constexpr uint8_t REG_RESET = 0xE0;
    static constexpr uint8_t REG_STATUS = 0xF3;
    static constexpr uint8_t REG_CTRL_MEAS = 0xF4;
    static constexpr uint8_t REG_CONFIG = 0xF5;
    static constexpr uint8_t REG_DATA = 0xF7;

    struct Calibration {
        uint16_t t1;
        int16_t t2, t3;
        uint16_t p1;
        int16_t p2, p3, p4, p5, p6, p7, p8, p9;
    };
    // The worked example of the datasheet.
    static constexpr Calibration DATASHEET_CALIBRATION = {27504, 26435, -1000, 36477, -10685, 3024,
                                                          2855,  140,   -7,    15500, -14600, 6000};

    explicit BMP280(const Calibration &cal = DATASHEET_CALIBRATION);

    // Power-on state (also the soft reset 0xB6 to 0xE0).
    void reset();
    // The raw words of the last conversion.
    int32_t raw_temperature() const { return _adc_t; }
    int32_t raw_pressure() const { return _adc_p; }
    uint32_t sample_period_us() const;

    // The datasheet's floating-point compensation (deg C, Pa).
    static double temperature_of(const Calibration &cal, int32_t adc_t, double &t_fine);
    static double pressure_of(const Calibration &cal, int32_t adc_p, double t_fine);

protected:
    uint8_t read_register(uint8_t reg) override;
    void write_register(uint8_t reg, uint8_t value) override;
    void on_tick(uint64_t now_us) override;

private:
    void convert();
    void store_raw();

    Calibration _cal;
    int32_t _adc_t = 0x80000;
    int32_t _adc_p = 0x80000;
};

} // namespace chips
} // namespace zavik
