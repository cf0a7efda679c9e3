/*
 * Holds the state that the IMU backends, the main loop and the calibrations share, and gives the
 * rest of the program read access to it. Backends write into the accumulators and flags through
 * friendship, an update() pass refreshes the published values, and the inline getters return those
 * without waiting. Getters without an index follow the instance that update_health() chose last.
 * As a ZV_AccelCal_Client the class also hands its calibrators to the six-position calibration.
 * Many of the inline getters do not check their index, so callers must keep it below
 * INS_MAX_INSTANCES.
 */
#pragma once

#include <stdint.h>

#include "core/filters/LowPassFilter.h"
#include "core/filters/LowPassFilter2p.h"
#include "core/math/zv_math.h"
#include "core/param/ZV_Param.h"
#include "lib/mavlink/generated/mavlink_enums.h"
#include "sensors/imu/ZV_AccelCal.h"
#include "sensors/imu/ZV_InertialSensor_BatchSampler.h"
#include "sensors/imu/ZV_InertialSensor_HarmonicNotch.h"
#include "sensors/imu/ZV_InertialSensor_Hooks.h"

class ZV_InertialSensor_Backend;

/*
 * The inertial sensor front end: probes the IMU drivers, registers up to two gyros and two
 * accelerometers, paces the main loop on the arrival of new samples, publishes the filtered
 * rates and accelerations with their delta angles and velocities, judges health and runs the
 * gyro, level-trim and simple accelerometer calibrations. Body frame, rad/s and m/s/s.
 */
class ZV_InertialSensor final : public ZV_AccelCal_Client {
    // The sample state has no setters, so the backend base class writes it directly. Friendship is
    // not inherited: a driver derived from that class gets no access of its own.
    friend class ZV_InertialSensor_Backend;

public:
    // More than an array size: update_health() and _start_backends() name slots 0 and 1
    // explicitly, and the wait masks keep one bit per instance in a uint8_t. Raising it means
    // changing those as well.
    static constexpr uint8_t INS_MAX_INSTANCES = 2;
    static constexpr uint8_t INS_MAX_BACKENDS = 4;
    static constexpr uint8_t NUM_NOTCH_SETS = 2;
    // Total over both notch sets and the IMUs in use; init_notches() raises a configuration error
    // above it.
    static constexpr uint32_t MAX_NOTCH_FILTERS = 24;
    static constexpr float GRAVITY_MSS = 9.80665f;
    // With every IMU silent a pass goes on, its sensors unhealthy, after this many periods and
    // no less than the time below (more than the bus threads' first sleep at start-up).
    static constexpr uint8_t SAMPLE_WAIT_TIMEOUT_PERIODS = 5;
    // At 400 Hz five periods are only 12.5 ms, so this floor decides. The periods take over below
    // 50 Hz, where five of them exceed 100 ms.
    static constexpr uint32_t SAMPLE_WAIT_TIMEOUT_MIN_US = 100000;

    // Bits of INS_ENABLE_MASK.
    enum DriverMask : uint8_t {
        DRIVER_BMI270 = 1U << 0,
        DRIVER_INVENSENSE = 1U << 1,
    };

    ZV_InertialSensor();
    ~ZV_InertialSensor();
    // The destructor deletes raw pointers, so a copy would free the same backends twice.
    ZV_InertialSensor(const ZV_InertialSensor &) = delete;
    ZV_InertialSensor &operator=(const ZV_InertialSensor &) = delete;

    // Null until an object has been constructed, and again after its destruction; ZV::ins()
    // creates one on demand.
    static ZV_InertialSensor *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    // The vehicle's services; a no-op set until installed.
    void set_hooks(ZV_InertialSensor_Hooks *hooks);
    ZV_InertialSensor_Hooks &hooks() const { return *_hooks; }

    // Call before the first update(). A second call keeps the sensors already registered but
    // starts the loop timing afresh.
    void init(uint16_t loop_rate_hz);

    // Drivers, from start().
    bool register_gyro(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id);
    // instance is valid only when the result is true. The id identifies the physical sensor and
    // decides whether the stored calibration still applies.
    bool register_accel(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id);
    bool get_gyro_instance(uint8_t &instance) const;
    bool get_accel_instance(uint8_t &instance) const;
    // A probed driver joins the front end; a fifth panics. Null is skipped.
    void _add_backend(ZV_InertialSensor_Backend *backend);

    // Main loop.
    void wait_for_sample();
    // Waits for the sample itself, so a separate wait_for_sample() beforehand is optional and
    // costs no second wait.
    void update();
    void periodic() { batchsampler.periodic(); }
    void Write_IMU() const;

    // False means there is no usable angle, and delta_angle is then left as it was.
    bool get_delta_angle(uint8_t i, Vector3f &delta_angle, float &delta_angle_dt) const;
    bool get_delta_velocity(uint8_t i, Vector3f &delta_velocity, float &delta_velocity_dt) const;

    // Published values.
    const Vector3f &get_gyro(uint8_t i) const { return _gyro[i]; }
    // The instance can change from one update() to the next, so code that needs rate, health and
    // delta angle of the same sensor should fetch the index once and pass it to each getter.
    const Vector3f &get_gyro() const { return get_gyro(_first_usable_gyro); }
    const Vector3f &get_accel(uint8_t i) const { return _accel[i]; }
    const Vector3f &get_accel() const { return get_accel(_first_usable_accel); }
    float get_temperature(uint8_t i) const { return _temperature[i]; }
    // Checks the index, so an instance that does not exist reads as unhealthy.
    bool get_gyro_health(uint8_t i) const { return i < INS_MAX_INSTANCES && _gyro_healthy[i]; }
    bool get_gyro_health() const { return get_gyro_health(_first_usable_gyro); }
    bool get_accel_health(uint8_t i) const { return i < INS_MAX_INSTANCES && _accel_healthy[i]; }
    bool get_accel_health() const { return get_accel_health(_first_usable_accel); }
    bool get_gyro_health_all() const;
    bool get_accel_health_all() const;
    uint8_t get_gyro_count() const { return _gyro_count < INS_MAX_INSTANCES ? _gyro_count : INS_MAX_INSTANCES; }
    uint8_t get_accel_count() const { return _accel_count < INS_MAX_INSTANCES ? _accel_count : INS_MAX_INSTANCES; }
    uint8_t get_backend_count() const { return _backend_count; }
    uint8_t get_first_usable_gyro() const { return _first_usable_gyro; }
    uint8_t get_first_usable_accel() const { return _first_usable_accel; }
    bool use_gyro(uint8_t i) const;
    bool use_accel(uint8_t i) const;
    uint32_t get_gyro_error_count(uint8_t i) const { return _gyro_error_count[i]; }
    uint32_t get_accel_error_count(uint8_t i) const { return _accel_error_count[i]; }
    // Output rate of the sensor: the registered rate times the oversampling factor, which
    // registration sets to 1.
    float get_gyro_rate_hz(uint8_t i) const { return _gyro_raw_sample_rates[i] * _gyro_over_sampling[i]; }
    float get_accel_rate_hz(uint8_t i) const { return _accel_raw_sample_rates[i] * _accel_over_sampling[i]; }
    // Factor from rad/s to int16_t counts; at 938, a rate of 1 rad/s becomes 938. The
    // accelerometer one works the same way from m/s/s.
    int16_t get_gyro_raw_sampling_multiplier(uint8_t i) const { return _gyro_raw_sampling_multiplier[i]; }
    int16_t get_accel_raw_sampling_multiplier(uint8_t i) const { return _accel_raw_sampling_multiplier[i]; }
    float get_gyro_raw_sample_rate_hz(uint8_t i) const { return _gyro_raw_sample_rates[i]; }
    float get_accel_raw_sample_rate_hz(uint8_t i) const { return _accel_raw_sample_rates[i]; }
    uint8_t get_gyro_over_sampling(uint8_t i) const { return _gyro_over_sampling[i]; }
    uint8_t get_accel_over_sampling(uint8_t i) const { return _accel_over_sampling[i]; }
    // Instances whose drivers hand over every sensor sample (none of this unit's do).
    uint8_t get_sensor_rate_sampling_mask(bool gyro) const
    {
        return gyro ? _gyro_sensor_rate_sampling_mask : _accel_sensor_rate_sampling_mask;
    }
    uint16_t get_loop_rate_hz() const { return _loop_rate; }
    float get_loop_delta_t() const { return _loop_delta_t; }
    // The measured interval of the last pass, at most the period cap.
    float get_delta_time() const { return _delta_time < _loop_delta_t_max ? _delta_time : _loop_delta_t_max; }
    uint32_t get_last_update_usec() const { return _last_update_usec; }
    // Passes that went on without any sample after the bounded wait.
    uint32_t get_sample_timeouts() const { return _sample_timeouts; }

    // Settings and calibration.
    const Vector3f &get_gyro_offsets(uint8_t i) const { return _params[i].gyro_offset.get(); }
    const Vector3f &get_accel_offsets(uint8_t i) const { return _params[i].accel_offset.get(); }
    const Vector3f &get_accel_scale(uint8_t i) const { return _params[i].accel_scale.get(); }
    const Vector3f &get_imu_pos_offset(uint8_t i) const { return _params[i].pos.get(); }
    uint32_t get_gyro_id(uint8_t i) const { return uint32_t(_params[i].gyro_id.get()); }
    uint32_t get_accel_id(uint8_t i) const { return uint32_t(_params[i].accel_id.get()); }
    float get_still_threshold() const { return _still_threshold.get(); }
    float get_accel_max_abs_offset(uint8_t i) const { return _accel_max_abs_offsets[i]; }
    uint32_t get_accel_clip_count(uint8_t i) const;
    Vector3f get_vibration_levels(uint8_t i) const;
    // Most negative x acceleration of the recent past, in m/s/s, from the accelerometer in use.
    float get_accel_peak_hold_neg_x() const { return _peak_hold_state.accel_peak_hold_neg_x; }
    bool gyro_calibrated_ok(uint8_t i) const { return _gyro_cal_ok[i]; }
    bool gyro_calibrated_ok_all() const;
    bool accel_calibrated_ok_all() const;
    bool calibrating() const;
    // Constant: this class runs no temperature calibration.
    bool temperature_cal_running() const { return false; }
    bool accel_cal_requires_reboot() const { return _accel_cal_requires_reboot; }

    enum Rotation get_board_orientation() const { return _board_orientation; }
    void set_board_orientation(enum Rotation orientation) { _board_orientation = orientation; }

    bool get_output_banner(uint8_t backend_id, char *banner, uint8_t banner_len);

    // Calibration commands.
    bool calibrate_gyros();
    MAV_RESULT calibrate_trim();
    MAV_RESULT simple_accel_cal();
    void force_save_calibration();

    // Six-position accelerometer calibration glue.
    void acal_init();
    void acal_update();
    bool get_new_trim(Vector3f &trim_rad);
    // Null until acal_init has made it.
    ZV_AccelCal *get_acal() const { return _acal; }
    // Null until acal_init has made the calibrators.
    AccelCalibrator *_acal_get_calibrator(uint8_t i) override;
    void _acal_save_calibrations() override;
    void _acal_event_failure() override;

    // Roll and pitch that level an averaged acceleration (yaw kept); false beyond 10 degrees.
    bool calculate_trim(const Vector3f &accel_sample, Vector3f &trim_rad) const;

    // Parameters other drivers read.
    int8_t get_fast_sampling_mask() const { return _fast_sampling_mask.get(); }
    int8_t get_fast_sampling_rate_exponent() const { return _fast_sampling_rate.get(); }
    int16_t get_raw_logging_options() const { return _raw_logging_options.get(); }

    // One entry per notch set. init() loads the parameters and, if the total fits, gives a filter
    // to each gyro in use.
    ZV_InertialSensor_HarmonicNotch harmonic_notches[NUM_NOTCH_SETS];
    ZV_InertialSensor_BatchSampler batchsampler;

private:

    static ZV_InertialSensor *_singleton;

    // False when no driver came up (the configuration error is raised).
    bool detect_backends();
    void _start_backends();
    bool register_instance(bool gyro, uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id);
    void init_notches();
    uint32_t count_notches() const;
    uint8_t used_imu_count() const;
    // Both arguments are in and out: bits are added, never cleared, so the caller starts them at 0
    // for each pass.
    bool poll_for_samples(uint8_t &gyro_available, uint8_t &accel_available);
    void update_health();

    // Vibration, clipping and peak hold, from the accelerometer sample path.
    void calc_vibration_and_clipping(uint8_t instance, const Vector3f &accel, float dt, float clip_limit);
    void set_accel_peak_hold(uint8_t instance, const Vector3f &accel);

    // Calibrations.
    void _init_gyro();
    void _save_gyro_calibration();
    bool _calibrate_gyro_offsets();
    // _acal is created on demand, hence the null test.
    bool _acal_running() const { return _acal != nullptr && _acal->running(); }
    // Guards _acal_new_sample(), which dereferences the calibrator array without a check. Ask this
    // first, with the same instance.
    bool _acal_collecting(uint8_t instance) const
    {
        return _accel_calibrator != nullptr && instance < INS_MAX_INSTANCES &&
               _accel_calibrator[instance].get_status() == ACCEL_CAL_COLLECTING_SAMPLE;
    }
    void _acal_new_sample(uint8_t instance, const Vector3f &delta_velocity, float dt)
    {
        _accel_calibrator[instance].new_sample(delta_velocity, dt);
    }
    // The separate flag is needed because 0 is a valid time and cannot stand for no calibration
    // yet.
    void calibration_done(uint32_t now_ms)
    {
        _last_accel_cal_ms = now_ms;
        _have_calibrated = true;
    }
    bool recent_calibration() const;

    ZV_InertialSensor_Hooks *_hooks;

    // Owned and deleted by the destructor. Filled from the front without gaps; slots from
    // _backend_count on stay null, which get_output_banner() relies on.
    ZV_InertialSensor_Backend *_backends[INS_MAX_BACKENDS] = {};
    // Also the index the next registered gyro receives, so it must grow only after that slot has
    // been filled in.
    uint8_t _gyro_count = 0;
    uint8_t _accel_count = 0;
    uint8_t _backend_count = 0;

    uint16_t _loop_rate = 0;
    float _loop_delta_t = 0.0f;
    // Ten loop periods in seconds; caps the delta times handed out after a stall.
    float _loop_delta_t_max = 0.0f;

    // Published per instance.
    Vector3f _accel[INS_MAX_INSTANCES];
    Vector3f _gyro[INS_MAX_INSTANCES];
    Vector3f _delta_velocity[INS_MAX_INSTANCES];
    float _delta_velocity_dt[INS_MAX_INSTANCES] = {};
    // Cleared at the start of each update() pass. While false, get_delta_velocity() falls back to
    // acceleration times the pass time.
    bool _delta_velocity_valid[INS_MAX_INSTANCES] = {};
    Vector3f _delta_angle[INS_MAX_INSTANCES];
    float _delta_angle_dt[INS_MAX_INSTANCES] = {};
    bool _delta_angle_valid[INS_MAX_INSTANCES] = {};

    // Written by the sample path in the bus threads, under the backend semaphore.
    Vector3f _delta_velocity_acc[INS_MAX_INSTANCES];
    float _delta_velocity_acc_dt[INS_MAX_INSTANCES] = {};
    Vector3f _delta_angle_acc[INS_MAX_INSTANCES];
    float _delta_angle_acc_dt[INS_MAX_INSTANCES] = {};
    Vector3f _last_delta_angle[INS_MAX_INSTANCES];
    Vector3f _last_raw_gyro[INS_MAX_INSTANCES];
    Vector3f _gyro_filtered[INS_MAX_INSTANCES];
    Vector3f _accel_filtered[INS_MAX_INSTANCES];
    // Polled by the main loop while the bus threads write. volatile forces a fresh read on each
    // poll but orders nothing else, so the vectors beside it still need the semaphore.
    volatile bool _new_gyro_data[INS_MAX_INSTANCES] = {};
    volatile bool _new_accel_data[INS_MAX_INSTANCES] = {};
    LowPassFilter2pVector3f _gyro_filter[INS_MAX_INSTANCES];
    LowPassFilter2pVector3f _accel_filter[INS_MAX_INSTANCES];

    // Sample-rate measurement.
    uint16_t _sample_gyro_count[INS_MAX_INSTANCES] = {};
    uint32_t _sample_gyro_start_us[INS_MAX_INSTANCES] = {};
    uint16_t _sample_accel_count[INS_MAX_INSTANCES] = {};
    uint32_t _sample_accel_start_us[INS_MAX_INSTANCES] = {};
    uint64_t _gyro_last_sample_us[INS_MAX_INSTANCES] = {};
    uint64_t _accel_last_sample_us[INS_MAX_INSTANCES] = {};

    float _gyro_raw_sample_rates[INS_MAX_INSTANCES] = {};
    float _accel_raw_sample_rates[INS_MAX_INSTANCES] = {};
    uint8_t _gyro_over_sampling[INS_MAX_INSTANCES] = {};
    uint8_t _accel_over_sampling[INS_MAX_INSTANCES] = {};
    int16_t _gyro_raw_sampling_multiplier[INS_MAX_INSTANCES] = {};
    int16_t _accel_raw_sampling_multiplier[INS_MAX_INSTANCES] = {};
    uint8_t _gyro_sensor_rate_sampling_mask = 0;
    uint8_t _accel_sensor_rate_sampling_mask = 0;
    enum Rotation _gyro_orientation[INS_MAX_INSTANCES] = {};
    enum Rotation _accel_orientation[INS_MAX_INSTANCES] = {};
    float _temperature[INS_MAX_INSTANCES] = {};

    // Health.
    bool _gyro_healthy[INS_MAX_INSTANCES] = {};
    bool _accel_healthy[INS_MAX_INSTANCES] = {};
    uint32_t _gyro_error_count[INS_MAX_INSTANCES] = {};
    uint32_t _accel_error_count[INS_MAX_INSTANCES] = {};
    // Baseline of the error counts from start-up; only errors beyond it make update_health() doubt
    // a sensor.
    uint32_t _gyro_startup_error_count[INS_MAX_INSTANCES] = {};
    uint32_t _accel_startup_error_count[INS_MAX_INSTANCES] = {};
    bool _startup_error_counts_set = false;
    // Time of the first health check; 0 means not yet taken.
    uint32_t _startup_ms = 0;

    // Starts as true in the constructor and turns false at registration when the stored id names
    // another gyro.
    bool _gyro_cal_ok[INS_MAX_INSTANCES];
    // True only if the accelerometer found at registration has the id stored with its calibration.
    bool _accel_id_ok[INS_MAX_INSTANCES] = {};
    uint32_t _accel_clip_count[INS_MAX_INSTANCES] = {};
    float _accel_max_abs_offsets[INS_MAX_INSTANCES];

    enum Rotation _board_orientation = ROTATION_NONE;
    // Keeps its last value when no gyro qualifies, so it is always a valid index but not proof of
    // health.
    uint8_t _first_usable_gyro = 0;
    uint8_t _first_usable_accel = 0;
    // Bit i set means wait_for_sample() waits for gyro i. A bit appears when that gyro first
    // delivers and goes when it misses the poll limit or is not in use.
    uint8_t _gyro_wait_mask = 0;
    uint8_t _accel_wait_mask = 0;

    // Calibration state.
    bool _calibrating_gyro = false;
    bool _calibrating_accel = false;
    bool _trimming_accel = false;
    uint32_t _last_accel_cal_ms = 0;
    bool _have_calibrated = false;
    ZV_AccelCal *_acal = nullptr;
    // An array, freed with delete[], and null until it is needed.
    AccelCalibrator *_accel_calibrator = nullptr;

    // Loop timing.
    bool _have_sample = false;
    bool _backends_detected = false;
    float _delta_time = 0.0f;
    // The microsecond times wrap after about 71.6 minutes, so they may be compared only through
    // unsigned differences.
    uint32_t _last_sample_usec = 0;
    uint32_t _next_sample_usec = 0;
    uint32_t _sample_period_usec = 0;
    uint32_t _last_update_usec = 0;
    uint32_t _sample_timeouts = 0;
    bool _samples_missing_reported = false;

    // Vibration.
    LowPassFilterVector3f _accel_vibe_floor_filter;
    // Holds smoothed squares, not accelerations; get_vibration_levels() takes the root.
    LowPassFilterVector3f _accel_vibe_filter;
    struct PeakHoldState {
        float accel_peak_hold_neg_x = 0.0f;
        // An expiry time and not an age: the clock value from which the next sample replaces the
        // held one.
        uint32_t accel_peak_hold_neg_x_age_ms = 0;
    } _peak_hold_state;

    Vector3f _trim_rad;
    bool _new_trim = false;
    bool _accel_cal_requires_reboot = false;

    // Parameters of one IMU.
    struct InstanceParams {
        ZV_Vector3f gyro_offset;
        ZV_Vector3f accel_scale;
        ZV_Vector3f accel_offset;
        // 0 keeps the sensor running and published but takes it out of the wait, the choice of the
        // first usable sensor and the notch filters.
        ZV_Int8 use;
        ZV_Vector3f pos;
        // Compared with the id of the sensor found, to tell whether the stored offsets belong to
        // it.
        ZV_Int32 gyro_id;
        ZV_Int32 accel_id;
    };

    // Parameters.
    InstanceParams _params[INS_MAX_INSTANCES];
    ZV_Int16 _gyro_filter_cutoff;
    ZV_Int16 _accel_filter_cutoff;
    ZV_Float _still_threshold;
    // 0 turns off the gyro calibration in init().
    ZV_Int8 _gyro_cal_timing;
    ZV_Int8 _trim_option;
    ZV_Int8 _acc_body_aligned;
    ZV_Int8 _fast_sampling_mask;
    // DriverMask bits, read once at the first probe, so a later change has no effect until a
    // restart.
    ZV_Int8 _enable_mask;
    ZV_Int8 _fast_sampling_rate;
    ZV_Int16 _raw_logging_options;
};

namespace ZV {
ZV_InertialSensor *ins();
}
