#pragma once

#include <stdint.h>

#include "core/math/vector3.h"
#include "core/param/ZV_Param.h"

/*
 * Bursts of consecutive raw or filtered samples of one sensor at a time, trickled into the
 * log (INS_LOG_). The parameters are in place; the capture and the log writes arrive with the
 * IMU logging, and until then the sampler stays idle.
 */
class ZV_InertialSensor_BatchSampler {
public:
    enum class SensorType : uint8_t {
        Accel = 0,
        Gyro = 1,
    };

    ZV_InertialSensor_BatchSampler();
    ZV_InertialSensor_BatchSampler(const ZV_InertialSensor_BatchSampler &) = delete;
    ZV_InertialSensor_BatchSampler &operator=(const ZV_InertialSensor_BatchSampler &) = delete;

    void init() {}
    void periodic() {}
    // Bus thread.
    void sample(uint8_t instance, SensorType type, uint64_t sample_us, const Vector3f &v) {}
    bool doing_post_filter_logging() const { return false; }

    static const ZV_Param::GroupInfo var_info[];

private:
    ZV_Int16 _required_count;
    ZV_Int8 _sensor_mask;
    ZV_Int8 _batch_options_mask;
    ZV_Int8 _push_interval_ms;
    ZV_Int16 _samples_per_msg;
};
