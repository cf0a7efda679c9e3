/*
 * Declares the calibrator for a single accelerometer, which owns its sample buffer and moves
 * through the states of accel_cal_status_t. The caller drives it by starting it, asking for each
 * sample and feeding in sensor data, and reads the outcome from get_status. The calibration
 * getters don't check that state, so the caller has to see ACCEL_CAL_SUCCESS before using their
 * values.
 */
#pragma once

#include <stdint.h>

#include "core/math/zv_math.h"

// ZV_AccelCal::update_status uses these values as indices into an array of five, so they must stay
// contiguous from 0, and a sixth state needs a larger array there.
enum accel_cal_status_t : uint8_t {
    ACCEL_CAL_NOT_STARTED = 0,
    ACCEL_CAL_WAITING_FOR_ORIENTATION = 1,
    ACCEL_CAL_COLLECTING_SAMPLE = 2,
    ACCEL_CAL_SUCCESS = 3,
    ACCEL_CAL_FAILED = 4,
};

enum accel_cal_fit_type_t : uint8_t {
    ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID = 0,
    ACCEL_CAL_ELLIPSOID = 1,
};

/*
 * One accelerometer's six-position calibration: averages delta velocities over a fixed time
 * per orientation, then fits offsets and scale factors (and optionally cross terms) so that
 * every corrected sample has the length of gravity.
 */
class AccelCalibrator {
public:
    static constexpr uint8_t MAX_PARAMS = 9;

    AccelCalibrator();
    ~AccelCalibrator();
    // The object owns a raw buffer that its destructor deletes, so a copy would lead to a double
    // delete.
    AccelCalibrator(const AccelCalibrator &) = delete;
    AccelCalibrator &operator=(const AccelCalibrator &) = delete;

    void start(accel_cal_fit_type_t fit_type, uint8_t num_samples, float sample_time);
    void clear();
    void collect_sample();
    void check_for_timeout();
    void new_sample(const Vector3f &delta_velocity, float dt);

    bool get_sample(uint8_t i, Vector3f &s) const;
    bool get_sample_corrected(uint8_t i, Vector3f &s) const;
    // Offsets negated and diagonals, in the form the sample path applies.
    void get_calibration(Vector3f &offset, Vector3f &diag) const;
    void get_calibration(Vector3f &offset, Vector3f &diag, Vector3f &offdiag) const;

    accel_cal_status_t get_status() const { return _status; }
    uint8_t get_num_samples_collected() const { return _samples_collected; }
    float get_fitness() const { return _fitness; }
    float get_min_sample_distance() const { return _min_sample_dist; }

private:
    struct Param {
        Vector3f offset;
        Vector3f diag;
        Vector3f offdiag;
    };
    struct Sample {
        Vector3f delta_velocity;
        float delta_time;
    };

    void set_status(accel_cal_status_t status);
    bool accept_sample(const Vector3f &sample) const;
    bool accept_result() const;
    // Three offsets and three scale factors, plus three cross terms for the full ellipsoid. It
    // must not exceed MAX_PARAMS, which sizes the arrays of the fit.
    uint8_t num_params() const { return _fit_type == ACCEL_CAL_ELLIPSOID ? 9 : 6; }
    float calc_residual(const Vector3f &sample, const Param &p) const;
    float calc_mean_squared_residuals(const Param &p) const;
    void calc_jacob(const Vector3f &sample, const Param &p, float *ret) const;
    void run_fit(uint8_t max_iterations, float &fitness);
    static void param_to_array(const Param &p, float *a);
    static void array_to_param(const float *a, Param &p);
    static Matrix3f soft_iron(const Param &p);

    accel_cal_status_t _status = ACCEL_CAL_NOT_STARTED;
    uint8_t _conf_num_samples = 0;
    uint8_t _samples_collected = 0;
    float _conf_sample_time = 0.0f;
    accel_cal_fit_type_t _fit_type = ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID;
    // Compared with the mean squared residual, hence in (m/s^2)^2.
    float _conf_tolerance = 0.1f;
    float _min_sample_dist = 0.0f;
    Param _param;
    float _fitness = 0.0f;
    uint32_t _last_samp_frag_collected_ms = 0;
    Sample *_sample_buffer = nullptr;
};
