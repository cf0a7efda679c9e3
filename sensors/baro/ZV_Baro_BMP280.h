#pragma once

#include <stdint.h>

#include "sensors/baro/ZV_Baro_Backend.h"

class ZV_Baro_BMP280 : public ZV_Baro_Backend {
public:
    static constexpr uint8_t DEVTYPE = 3;

    // Factory calibration words.
    struct Calibration {
        uint16_t t1;
        int16_t t2;
        int16_t t3;
        uint16_t p1;
        int16_t p2, p3, p4, p5, p6, p7, p8, p9;
    };

    static ZV_Baro_Backend *probe(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    void update() override;

    static Calibration parse_calibration(const uint8_t raw[24]);
    // The chip's integer compensation: temperature in 0.01 deg C (and t_fine), pressure in
    // Pa x 256 (0 when the calibration would divide by zero).
    static int32_t compensate_temperature(const Calibration &cal, int32_t adc_t, int32_t &t_fine);
    static uint32_t compensate_pressure(const Calibration &cal, int32_t adc_p, int32_t t_fine);

private:
    ZV_Baro_BMP280(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    Calibration _cal{};
    uint8_t _instance = 0;
    int32_t _t_fine = 0;
    float _temperature = 0.0f;
    float _pressure_sum = 0.0f;
    uint32_t _pressure_count = 0;
};
