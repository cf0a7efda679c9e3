/*
 * Declares the LIS3MDL driver, created through probe() and owning the device it polls.
 */
#pragma once

#include <stdint.h>

#include "sensors/compass/ZV_Compass_Backend.h"

class ZV_Compass_LIS3MDL : public ZV_Compass_Backend {
public:
    /* Two possible bus addresses; the value between them, 0x1D, is not one of them. */
    static constexpr uint8_t I2C_ADDR_A = 0x1C;
    static constexpr uint8_t I2C_ADDR_B = 0x1E;
    static constexpr uint8_t DEVTYPE = 8;

    static ZV_Compass_Backend *probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                     enum Rotation rotation);
    void read() override;

private:
    friend class ZV_Compass_Backend;
    explicit ZV_Compass_LIS3MDL(ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    bool configure();
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    /* Obtained from register_device() in init() and used for each accumulated or drained sample. */
    uint8_t _instance = 0;
};
