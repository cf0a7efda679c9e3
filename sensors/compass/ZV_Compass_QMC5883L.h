/*
 * Declares the QMC5883L driver, created through probe() and owning the device it polls.
 */
#pragma once

#include <stdint.h>

#include "sensors/compass/ZV_Compass_Backend.h"

class ZV_Compass_QMC5883L : public ZV_Compass_Backend {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x0D;
    static constexpr uint8_t DEVTYPE = 13;

    static ZV_Compass_Backend *probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                     enum Rotation rotation);
    void read() override;

private:
    friend class ZV_Compass_Backend;
    explicit ZV_Compass_QMC5883L(ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    /* Selects the compass for accumulating and draining, and also for the external check in
       timer(); valid once init() has registered the device. */
    uint8_t _instance = 0;
    bool configure();
};
