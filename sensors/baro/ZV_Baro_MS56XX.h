#pragma once

#include <stdint.h>

#include "sensors/baro/ZV_Baro_Backend.h"

// The MS56xx family of pressure sensors on I2C.
class ZV_Baro_MS56XX : public ZV_Baro_Backend {
public:
    enum MS56XX_TYPE : uint8_t {
        BARO_MS5611 = 0,
        BARO_MS5607 = 1,
        BARO_MS5637 = 2,
        BARO_MS5837 = 3,
    };
    static constexpr uint8_t I2C_ADDRESS = 0x77;

    static ZV_Baro_Backend *probe(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev,
                                  enum MS56XX_TYPE type = BARO_MS5611);
    void update() override;

    // The factory words and the CRC check of each family; false for an all-zero PROM.
    static bool prom_valid(enum MS56XX_TYPE type, uint16_t prom[8]);
    // Second-order compensation of raw D1 (pressure) and D2 (temperature): Pa and deg C.
    static void compensate(enum MS56XX_TYPE type, const uint16_t c[8], float d1, float d2, float &pressure,
                           float &temperature);

private:
    ZV_Baro_MS56XX(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev, enum MS56XX_TYPE type);
    bool init();
    bool read_prom();
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    const enum MS56XX_TYPE _type;
    uint16_t _cal[8] = {};
    uint8_t _instance = 0;
    uint8_t _state = 0;
    bool _discard_next = false;
    float _d1_sum = 0.0f;
    uint32_t _d1_count = 0;
    float _d2_sum = 0.0f;
    uint32_t _d2_count = 0;
    float _d2 = 0.0f;
};
