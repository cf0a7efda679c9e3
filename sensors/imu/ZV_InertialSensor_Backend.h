#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/math/zv_math.h"
#include "sensors/imu/ZV_InertialSensor.h"

/*
 * Base of every IMU driver: the sample path from the bus thread into the front end. Raw
 * samples are corrected, rotated, integrated into delta angles (with coning correction) and
 * delta velocities, and filtered, under the backend semaphore; the main thread publishes them
 * in update().
 */
class ZV_InertialSensor_Backend {
public:
    // Bus of sensors chained behind an IMU; none on this board.
    class AuxiliaryBus;

    explicit ZV_InertialSensor_Backend(ZV_InertialSensor &imu);
    virtual ~ZV_InertialSensor_Backend() {}
    ZV_InertialSensor_Backend(const ZV_InertialSensor_Backend &) = delete;
    ZV_InertialSensor_Backend &operator=(const ZV_InertialSensor_Backend &) = delete;

    // Main thread: publish this driver's instances.
    virtual void update() = 0;
    // Main thread, while the loop waits for samples.
    virtual void accumulate() {}
    // Configure the chip and register the instances.
    virtual void start() {}
    virtual AuxiliaryBus *get_auxiliary_bus() { return nullptr; }
    virtual bool get_output_banner(char *banner, uint8_t banner_len) { return false; }

    int16_t get_id() const { return _id; }
    float get_clip_limit() const { return _clip_limit; }

protected:
    // Bus thread.
    void _rotate_and_correct_accel(uint8_t instance, Vector3f &accel) const;
    void _rotate_and_correct_gyro(uint8_t instance, Vector3f &gyro) const;
    void _notify_new_accel_raw_sample(uint8_t instance, const Vector3f &accel, uint64_t sample_us = 0,
                                      bool fsync_set = false);
    void _notify_new_gyro_raw_sample(uint8_t instance, const Vector3f &gyro, uint64_t sample_us = 0);
    void notify_accel_fifo_reset(uint8_t instance);
    void notify_gyro_fifo_reset(uint8_t instance);
    void _inc_accel_error_count(uint8_t instance) { _imu._accel_error_count[instance]++; }
    void _inc_gyro_error_count(uint8_t instance) { _imu._gyro_error_count[instance]++; }
    void _publish_temperature(uint8_t instance, float temperature_c) { _imu._temperature[instance] = temperature_c; }
    void log_register_change(uint32_t bus_id, const ZV_HAL::Device::checkreg &reg);

    // Set-up, from start().
    void _set_gyro_orientation(uint8_t instance, enum Rotation rotation)
    {
        _imu._gyro_orientation[instance] = rotation;
    }
    void _set_accel_orientation(uint8_t instance, enum Rotation rotation)
    {
        _imu._accel_orientation[instance] = rotation;
    }
    void _set_gyro_raw_sample_rate(uint8_t instance, uint16_t rate_hz)
    {
        _imu._gyro_raw_sample_rates[instance] = rate_hz;
    }
    void _set_accel_raw_sample_rate(uint8_t instance, uint16_t rate_hz)
    {
        _imu._accel_raw_sample_rates[instance] = rate_hz;
    }
    void _set_accel_raw_sampling_multiplier(uint8_t instance, int16_t multiplier)
    {
        _imu._accel_raw_sampling_multiplier[instance] = multiplier;
    }
    // Backend rate for fast sampling: base x 2^INS_GYRO_RATE within [base, max_rate_hz].
    uint16_t calculate_fast_sampling_backend_rate(uint16_t base_rate_hz, uint16_t max_rate_hz) const;

    // Main thread.
    void update_accel(uint8_t instance);
    void update_gyro(uint8_t instance);

    ZV_InertialSensor &_imu;
    HAL_Semaphore _sem;
    float _clip_limit = 15.5f * ZV_InertialSensor::GRAVITY_MSS;
    int16_t _id = -1;

private:
    bool sample_interval(float raw_rate_hz, uint64_t &last_sample_us, uint64_t &sample_us, float &dt) const;
    void _update_sensor_rate(uint16_t &count, uint32_t &start_us, float &rate_hz) const;
    void apply_gyro_filters(uint8_t instance, const Vector3f &gyro);
    // Bits of INS_RAW_LOG_OPT.
    enum RawLogOption : uint16_t {
        RAW_LOG_PRIMARY_GYRO_ONLY = 1U << 0,
        RAW_LOG_ALL_GYROS = 1U << 1,
        RAW_LOG_POST_FILTER = 1U << 2,
        RAW_LOG_PRE_AND_POST_FILTER = 1U << 3,
    };
    // ACC and GYR records; a sample time of 0 logs the record's own time.
    void Write_ACC(uint8_t instance, uint64_t sample_us, const Vector3f &accel) const;
    void Write_GYR(uint8_t instance, uint64_t sample_us, const Vector3f &gyro,
                   bool use_sample_timestamp = false) const;
    void Write_raw_sample(uint8_t msgid, uint8_t instance, uint64_t time_us, uint64_t sample_us,
                          const Vector3f &v) const;
    bool should_log_imu_raw() const;
    void log_accel_raw(uint8_t instance, uint64_t sample_us, const Vector3f &accel);
    void log_gyro_raw(uint8_t instance, uint64_t sample_us, const Vector3f &raw_gyro, const Vector3f &filtered_gyro);
    bool primary_gyro(uint8_t instance) const;
    static bool sensors_converging();

    int16_t _last_accel_filter_hz = 0;
    int16_t _last_gyro_filter_hz = 0;
};
