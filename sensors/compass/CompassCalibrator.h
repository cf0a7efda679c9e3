#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/math/zv_math.h"

/*
 * Calibration of one magnetometer by rotating the unit through all orientations: collects
 * well-spread samples, fits a sphere and then an ellipsoid, checks the result and optionally
 * corrects the radius and the sensor orientation. Samples come from a bus thread, the fits
 * run in the calibration thread, the front end reads state and report from the main thread.
 */
class CompassCalibrator {
public:
    static constexpr uint16_t SAMPLE_COUNT = 300;
    static constexpr uint8_t MASK_BYTES = 10;

    enum class Status : uint8_t {
        NOT_STARTED = 0,
        WAITING_TO_START = 1,
        RUNNING_STEP_ONE = 2,
        RUNNING_STEP_TWO = 3,
        SUCCESS = 4,
        FAILED = 5,
        BAD_ORIENTATION = 6,
        BAD_RADIUS = 7,
    };

    struct State {
        Status status = Status::NOT_STARTED;
        uint8_t attempt = 0;
        float completion_pct = 0.0f;
        uint8_t completion_mask[MASK_BYTES] = {};
    };

    struct Report {
        Status status = Status::NOT_STARTED;
        float fitness = 0.0f;
        Vector3f ofs;
        Vector3f diag;
        Vector3f offdiag;
        float orientation_confidence = 0.0f;
        enum Rotation original_orientation = ROTATION_NONE;
        enum Rotation orientation = ROTATION_NONE;
        float scale_factor = 0.0f;
        bool check_orientation = false;
    };

    // The expected field intensity (mGauss) where the unit is; false without a position fix.
    typedef bool (*ExpectedIntensityFn)(float &mgauss);

    CompassCalibrator();
    ~CompassCalibrator();
    CompassCalibrator(const CompassCalibrator &) = delete;
    CompassCalibrator &operator=(const CompassCalibrator &) = delete;

    void start(bool retry, float delay_s, uint16_t offset_max, uint8_t compass_idx, float tolerance);
    void stop();
    void set_orientation(enum Rotation orientation, bool is_external, bool fix_orientation, bool always_45_deg);
    void set_expected_intensity_source(ExpectedIntensityFn fn) { _expected_intensity = fn; }

    // Bus thread: the raw field with the attitude it was measured at.
    void new_sample(const Vector3f &field, const Matrix3f &attitude);

    // Calibration thread: one step.
    void update();

    bool running();
    bool failed();
    State get_state();
    Report get_report();

    // The step-two completion with thinned samples; clamped 0..100.
    static float step_two_completion(uint16_t samples, uint16_t thinned);

private:
    struct Settings {
        float tolerance = 5.0f;
        bool check_orientation = false;
        enum Rotation orientation = ROTATION_NONE;
        enum Rotation orig_orientation = ROTATION_NONE;
        bool is_external = false;
        bool fix_orientation = false;
        bool always_45_deg = false;
        uint16_t offset_max = 0;
        uint8_t attempt = 0;
        bool retry = false;
        float delay_start_sec = 0.0f;
        uint32_t start_time_ms = 0;
        uint8_t compass_idx = 0;
    };

    struct Param {
        float radius = 200.0f;
        Vector3f offset;
        Vector3f diag{1.0f, 1.0f, 1.0f};
        Vector3f offdiag;
        float scale_factor = 0.0f;
    };

    // Attitude as int8 angles and the field as int16 of mGauss x 8.
    struct CompassSample {
        int8_t roll;
        int8_t pitch;
        int8_t yaw;
        int8_t spare;
        int16_t x;
        int16_t y;
        int16_t z;

        Vector3f get() const;
        void set(const Vector3f &field);
        Matrix3f get_attitude() const;
        void set_attitude(const Matrix3f &m);
    };

    bool set_status(Status status);
    void reset_state();
    void initialize_fit();
    void pull_sample();
    void update_cal_settings();
    void update_cal_status();
    void update_cal_report();
    void update_completion_mask();
    void update_completion_mask(const Vector3f &v);
    bool accept_sample(const Vector3f &sample, uint16_t skip_index = UINT16_MAX) const;
    bool accept_sample(const CompassSample &sample, uint16_t skip_index = UINT16_MAX) const
    {
        return accept_sample(sample.get(), skip_index);
    }
    void thin_samples();
    bool fit_acceptable() const;
    bool fix_radius();
    bool calculate_orientation();
    bool running_locked() const;

    float calc_residual(const Vector3f &sample, const Param &p) const;
    float calc_mean_squared_residuals(const Param &p) const;
    void calc_initial_offset();
    void run_sphere_fit();
    void run_ellipsoid_fit();
    float calculate_orientation_fitness(enum Rotation r) const;
    static Matrix3f soft_iron(const Param &p);
    static enum Rotation auto_rotation_index(uint8_t n);
    static bool right_angle_rotation(enum Rotation r);

    HAL_Semaphore _state_sem;
    HAL_Semaphore _sample_sem;

    // Published under the state semaphore.
    State _cal_state;
    Report _cal_report;
    Settings _requested;
    Status _requested_status = Status::NOT_STARTED;
    bool _status_set_requested = false;

    // Working copies, used by the calibration thread.
    Settings _cal;
    Status _status = Status::NOT_STARTED;
    CompassSample *_sample_buffer = nullptr;
    uint16_t _samples_collected = 0;
    uint16_t _samples_thinned = 0;
    Param _params;
    float _fitness = 0.0f;
    float _initial_fitness = 0.0f;
    float _sphere_lambda = 1.0f;
    float _ellipsoid_lambda = 1.0f;
    uint16_t _fit_step = 0;
    float _orientation_confidence = 0.0f;
    uint8_t _completion_mask[MASK_BYTES] = {};

    // Guarded by the sample semaphore.
    struct {
        Vector3f field;
        Matrix3f attitude;
        bool has_sample = false;
    } _new_sample;

    ExpectedIntensityFn _expected_intensity = nullptr;
};
