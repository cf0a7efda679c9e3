/*
 * Declares the single-shot IST8310 driver, which keeps the callback handle and the conversion
 * state from one tick to the next.
 */
#pragma once

#include <stdint.h>

#include "sensors/compass/ZV_Compass_Backend.h"

class ZV_Compass_IST8310 : public ZV_Compass_Backend {
public:
    /* First and last of a range of four consecutive bus addresses, 0x0C to 0x0F. */
    static constexpr uint8_t I2C_ADDR_FIRST = 0x0C;
    static constexpr uint8_t I2C_ADDR_LAST = 0x0F;
    static constexpr uint8_t DEVTYPE = 10;

    static ZV_Compass_Backend *probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                     enum Rotation rotation);
    void read() override;

private:
    friend class ZV_Compass_Backend;
    explicit ZV_Compass_IST8310(ZV_HAL::OwnPtr<ZV_HAL::Device> dev);
    bool init();
    void timer();

    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    uint8_t _instance = 0;
    bool configure();
    bool start_conversion();

    ZV_HAL::Device::PeriodicHandle _periodic_handle = nullptr;
    /* True when the last start_conversion() failed, so the output registers hold nothing new. */
    bool _ignore_next_sample = false;
};
