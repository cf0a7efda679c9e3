#pragma once

#include <stdint.h>

#include <new>

#include "core/hal/ZV_HAL.h"
#include "core/math/zv_math.h"

class Compass;

// Base of every magnetometer driver: the sample path from the bus thread into the front end.
class ZV_Compass_Backend {
public:
    ZV_Compass_Backend();
    virtual ~ZV_Compass_Backend() {}
    ZV_Compass_Backend(const ZV_Compass_Backend &) = delete;
    ZV_Compass_Backend &operator=(const ZV_Compass_Backend &) = delete;

    // Main thread: hand the accumulated samples to the front end.
    virtual void read() = 0;

    uint32_t error_count() const { return _error_count; }

protected:
    // A driver on dev, or null when its chip does not answer or does not register; the
    // device goes with the driver.
    template <class Driver>
    static ZV_Compass_Backend *probe_driver(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                            enum Rotation rotation)
    {
        if (!dev) {
            return nullptr;
        }
        Driver *sensor = new (std::nothrow) Driver(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev));
        if (sensor == nullptr) {
            return nullptr;
        }
        sensor->_force_external = force_external;
        sensor->_rotation = rotation;
        if (!sensor->init()) {
            delete sensor;
            return nullptr;
        }
        return sensor;
    }

    // After set-up: register the device, set its id, rotation and external flag. False for a
    // device that got no priority position.
    bool register_device(uint32_t bus_id, uint8_t &instance);

    // Bus thread: rotate, correct, range-check and accumulate one sample (mGauss).
    void accumulate_sample(Vector3f &field, uint8_t instance, uint32_t max_samples = 10);
    void drain_accumulated_samples(uint8_t instance, const Vector3f *scaling = nullptr);

    void rotate_field(Vector3f &mag, uint8_t instance);
    void publish_raw_field(const Vector3f &mag, uint8_t instance);
    void correct_field(Vector3f &mag, uint8_t instance);
    void publish_filtered_field(const Vector3f &mag, uint8_t instance);
    bool field_ok(const Vector3f &field);

    void set_dev_id(uint8_t instance, uint32_t dev_id);
    // Ignored while the external parameter is 2 (forced by the user).
    void set_external(uint8_t instance, bool external);
    bool is_external(uint8_t instance);
    void set_rotation(uint8_t instance, enum Rotation rotation);
    bool register_compass(int32_t dev_id, uint8_t &instance) const;

    Compass &_compass;
    HAL_Semaphore _sem;
    enum Rotation _rotation = ROTATION_NONE;
    bool _force_external = false;

private:
    // Running mean of the field length, for the range filter.
    float _mean_field_length = 0.0f;
    uint32_t _error_count = 0;
};
