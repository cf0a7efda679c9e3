/*
 * Declares a driver for two pressure chips, where a bus callback gathers samples and update()
 * hands over their average.
 */
#pragma once

#include <stdint.h>

#include "sensors/baro/ZV_Baro_Backend.h"

class ZV_Baro_LPS2XH : public ZV_Baro_Backend {
public:
    static constexpr uint8_t DEVTYPE = 10;

    enum LPS2XH_TYPE : uint8_t {
        BARO_LPS22H = 0,
        BARO_LPS25H = 1,
    };

    static ZV_Baro_Backend *probe(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    void update() override;

private:
    ZV_Baro_LPS2XH(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    bool identify();
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    /* Holds a default until identify() has read the chip's ID; init() fails if the ID is neither
       type. */
    LPS2XH_TYPE _type = BARO_LPS22H;
    uint8_t _instance = 0;
    float _temperature = 0.0f;
    float _pressure_sum = 0.0f;
    uint32_t _pressure_count = 0;
};
