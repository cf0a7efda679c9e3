/*
 * Declares a magnetometer driver built through static factories instead of a public constructor;
 * sampling is split between a private timer() and the public read() that the base class requires.
 */
#pragma once

#include <stdint.h>

#include "sensors/compass/ZV_Compass_Backend.h"

class ZV_Compass_AK09916 : public ZV_Compass_Backend {
public:
    static constexpr uint8_t I2C_ADDRESS = 0x0C;

    static ZV_Compass_Backend *probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                     enum Rotation rotation);
    // The magnetometer inside an ICM20948, reached by switching the IMU's I2C bypass on.
    static ZV_Compass_Backend *probe_ICM20948(ZV_HAL::OwnPtr<ZV_HAL::Device> mag_dev,
                                              ZV_HAL::OwnPtr<ZV_HAL::Device> icm_dev, bool force_external,
                                              enum Rotation rotation);
    void read() override;

private:
    // Gives the base's probe_driver template access to the private constructor and init().
    friend class ZV_Compass_Backend;
    explicit ZV_Compass_AK09916(ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    bool check_identity(uint8_t &devtype);
    bool setup_mode();
    void timer();

    // Owning pointer, so destroying the driver also releases its bus device.
    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    uint8_t _instance = 0;
    bool _initialised = false;
    uint8_t _not_ready_count = 0;
};
