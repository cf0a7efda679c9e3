/*
 * Declares the IST8308 driver, which owns its bus device and is created through probe() because
 * the constructor is private.
 */
#pragma once

#include <stdint.h>

#include "sensors/compass/ZV_Compass_Backend.h"

class ZV_Compass_IST8308 : public ZV_Compass_Backend {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x0C;
    static constexpr uint8_t DEVTYPE = 16;

    static ZV_Compass_Backend *probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                     enum Rotation rotation);
    void read() override;

private:
    /* Gives the base class access to the private constructor and init(). */
    friend class ZV_Compass_Backend;
    explicit ZV_Compass_IST8308(ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    uint8_t _instance = 0;
    bool reset_device();
    bool configure();
};
