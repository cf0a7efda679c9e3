#pragma once

#include <stdint.h>

#include "core/filters/HarmonicNotchFilter.h"
#include "core/math/vector3.h"
#include "sensors/imu/ZV_InertialSensor_NotchParams.h"

/*
 * One harmonic-notch set of the gyros: its parameters, one filter bank per gyro instance and
 * the centre frequencies it runs on.
 */
class ZV_InertialSensor_HarmonicNotch {
public:
    static constexpr uint8_t MAX_INSTANCES = 2;
    static constexpr uint8_t MAX_CALCULATED_FREQUENCIES = 12;

    ZV_InertialSensor_HarmonicNotch() {}
    ZV_InertialSensor_HarmonicNotch(const ZV_InertialSensor_HarmonicNotch &) = delete;
    ZV_InertialSensor_HarmonicNotch &operator=(const ZV_InertialSensor_HarmonicNotch &) = delete;

    // Filters this set needs over num_imus gyros: harmonics x sources x composite x IMUs.
    uint32_t filter_count(uint8_t num_imus) const;

    // The centre frequencies start at FREQ, from one source.
    void set_fixed_centre();
    // Allocates and starts the bank of one gyro at its sample rate.
    void init_filter(uint8_t instance, float sample_rate_hz);
    // Main thread, under the backend semaphore: follows changed settings and sample rates.
    void update_params(uint8_t instance, bool converging, float gyro_rate_hz);

    ZV_InertialSensor_NotchParams params;
    HarmonicNotchFilterVector3f filter[MAX_INSTANCES];
    uint8_t num_dynamic_notches = 0;
    float calculated_notch_freq_hz[MAX_CALCULATED_FREQUENCIES] = {};
    uint8_t num_calculated_notch_frequencies = 0;
    float last_center_freq_hz[MAX_INSTANCES] = {};
    float last_bandwidth_hz[MAX_INSTANCES] = {};
    float last_attenuation_dB[MAX_INSTANCES] = {};
    bool inactive = false;

private:
    void reinit(uint8_t instance, float gyro_rate_hz, float centre_hz);
};
