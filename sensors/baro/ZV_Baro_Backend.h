#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"

class ZV_Baro;

// Base of every pressure-sensor driver.
class ZV_Baro_Backend {
public:
    explicit ZV_Baro_Backend(ZV_Baro &baro);
    virtual ~ZV_Baro_Backend() {}
    ZV_Baro_Backend(const ZV_Baro_Backend &) = delete;
    ZV_Baro_Backend &operator=(const ZV_Baro_Backend &) = delete;

    // Main thread: hand the averaged sample to the front end.
    virtual void update() = 0;
    virtual void accumulate() {}
    virtual void update_healthy_flag(uint8_t instance);

    void backend_update(uint8_t instance)
    {
        update();
        update_healthy_flag(instance);
    }

    uint32_t error_count() const { return _error_count; }

protected:
    void _copy_to_frontend(uint8_t instance, float pressure, float temperature);
    // Range filter against the running mean of the pressure.
    bool pressure_ok(float press);
    void set_bus_id(uint8_t instance, uint32_t id);

    ZV_Baro &_frontend;
    HAL_Semaphore _sem;

private:
    float _mean_pressure = 0.0f;
    uint32_t _error_count = 0;
};
