#pragma once

#include <stdint.h>

#include <atomic>

#include "core/math/vector3.h"
#include "core/param/ZV_Param.h"

class ZV_InertialSensor;

/*
 * Bursts of consecutive raw or filtered samples of one sensor at a time (INS_LOG_), captured
 * into three int16 arrays by the bus thread and trickled into the log by the main thread as
 * one ISBH header and ISBD chunks, rotating through the selected IMUs, accelerometer then gyro.
 *
 * The bus thread only writes at and advances the write offset; the main thread only reads
 * below it and restarts a batch once all of it was sent (no sample is taken then, since the
 * write offset equals the count). The offset and the sensor being sampled are handed over
 * with release/acquire.
 */
class ZV_InertialSensor_BatchSampler {
public:
    enum class SensorType : uint8_t {
        Accel = 0,
        Gyro = 1,
    };

    // Bits of INS_LOG_BAT_OPT.
    enum BatchOption : uint8_t {
        OPT_SENSOR_RATE = 1U << 0,
        OPT_POST_FILTER = 1U << 1,
        OPT_PRE_POST_FILTER = 1U << 2,
    };

    // Values per axis an ISBD record carries.
    static constexpr uint16_t SAMPLES_PER_RECORD = 32;

    explicit ZV_InertialSensor_BatchSampler(ZV_InertialSensor &imu);
    ~ZV_InertialSensor_BatchSampler();
    ZV_InertialSensor_BatchSampler(const ZV_InertialSensor_BatchSampler &) = delete;
    ZV_InertialSensor_BatchSampler &operator=(const ZV_InertialSensor_BatchSampler &) = delete;

    void init();
    // Main thread, 50 Hz.
    void periodic();
    // Bus thread.
    void sample(uint8_t instance, SensorType type, uint64_t sample_us, const Vector3f &v);
    bool should_log(uint8_t instance, SensorType type) const;
    bool doing_post_filter_logging() const;
    bool doing_sensor_rate_logging() const { return _doing_sensor_rate_logging.load(std::memory_order_relaxed); }

    // State, for the figures and the tests.
    bool initialised() const { return _initialised; }
    uint16_t count() const { return _count; }
    uint8_t current_instance() const { return _instance.load(std::memory_order_relaxed); }
    SensorType current_type() const { return _type.load(std::memory_order_relaxed); }
    bool post_filter_half() const { return _post_filter_half.load(std::memory_order_relaxed); }

    static const ZV_Param::GroupInfo var_info[];

    // Saturating conversion of a scaled sample to the array's type (toward zero in range).
    static int16_t to_int16(float v);

private:
    ZV_InertialSensor &_imu;

    ZV_Int16 _required_count;
    ZV_Int8 _sensor_mask;
    ZV_Int8 _batch_options_mask;
    ZV_Int8 _push_interval_ms;
    ZV_Int16 _samples_per_msg;

    uint16_t _count = 0;
    int16_t *_data_x = nullptr;
    int16_t *_data_y = nullptr;
    int16_t *_data_z = nullptr;
    std::atomic<uint16_t> _data_write_offset{0};
    uint16_t _data_read_offset = 0;
    uint16_t _isb_seqno = 0;
    std::atomic<uint8_t> _instance{0};
    std::atomic<SensorType> _type{SensorType::Accel};
    std::atomic<int16_t> _multiplier{1};
    uint64_t _measurement_started_us = 0;
    uint32_t _last_sent_ms = 0;
    bool _initialised = false;
    bool _header_sent = false;
    std::atomic<bool> _doing_sensor_rate_logging{false};
    std::atomic<bool> _doing_post_filter_logging{false};
    std::atomic<bool> _doing_pre_post_filter_logging{false};
    std::atomic<bool> _post_filter_half{false};

    void push_data_to_log();
    bool write_header(uint64_t now_us);
    bool write_chunk(uint64_t now_us, uint16_t samples);
    void rotate_to_next_sensor();
    void update_logging_modes();
    uint16_t samples_per_msg() const;
    void free_arrays();
};
