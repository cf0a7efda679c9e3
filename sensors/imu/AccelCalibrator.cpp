/*
 * Collects one averaged acceleration per orientation and fits offsets and scale factors to them by
 * least squares. After start, each orientation needs a collect_sample call, and new_sample then
 * adds up fragments until the configured time is exceeded. The sample that fills the buffer
 * triggers the fit within that same new_sample call, which therefore takes much longer than the
 * others. State changes go through set_status, which ignores a request that doesn't suit the
 * current state and also allocates and frees the sample buffer. check_for_timeout has to be called
 * regularly, or a sensor that falls silent leaves the calibrator collecting for good.
 */
#include "sensors/imu/AccelCalibrator.h"

#include <new>

#include "core/hal/ZV_HAL.h"
#include "core/math/matrix_alg.h"

namespace {
constexpr float GRAVITY = 9.80665f;
constexpr float MAX_OFFSET = GRAVITY;
constexpr float MIN_DIAG = 0.8f;
constexpr float MAX_DIAG = 1.2f;
constexpr uint8_t FIT_ITERATIONS = 50;
}

AccelCalibrator::AccelCalibrator()
{
    clear();
}

AccelCalibrator::~AccelCalibrator()
{
    delete[] _sample_buffer;
}

void AccelCalibrator::start(accel_cal_fit_type_t fit_type, uint8_t num_samples, float sample_time)
{
    if (_status == ACCEL_CAL_SUCCESS || _status == ACCEL_CAL_FAILED) {
        clear();
    }
    // A run in progress is left alone: changing _conf_num_samples now would put it out of step
    // with the size of the buffer already allocated.
    if (_status != ACCEL_CAL_NOT_STARTED) {
        return;
    }
    _conf_num_samples = num_samples;
    _conf_sample_time = sample_time;
    _fit_type = fit_type;

    // Spread of n points on a sphere, as the least distance two well-placed samples keep.
    const float n = float(num_samples);
    // For six samples the cosine's argument is pi/6 + pi/3 = pi/2, so h is 0, theta is pi/4 and
    // the least distance is 2 * 9.80665 * sin(pi/8), about 7.5 m/s^2. Two neighbouring faces of a
    // cube are about 13.9 apart, so a roughly placed vehicle passes, while the same side sampled
    // twice doesn't.
    const float h = cosf(4.0f * ZV_PI / (3.0f * (2.0f * n - 4.0f)) + ZV_PI / 3.0f);
    const float theta = acosf(h / (1.0f - h)) / 2.0f;
    _min_sample_dist = 2.0f * GRAVITY * sinf(theta / 2.0f);

    _param.offset.zero();
    _param.diag = Vector3f(1.0f, 1.0f, 1.0f);
    _param.offdiag.zero();

    const bool enough = fit_type == ACCEL_CAL_ELLIPSOID ? num_samples > 7 : num_samples > 5;
    if (!enough) {
        // Too few samples to determine the fit: nothing to collect.
        _status = ACCEL_CAL_FAILED;
        return;
    }
    set_status(ACCEL_CAL_WAITING_FOR_ORIENTATION);
}

// Frees the samples but leaves _param and _fitness as they are, so get_calibration still returns
// the last fit until start resets the parameters.
void AccelCalibrator::clear()
{
    set_status(ACCEL_CAL_NOT_STARTED);
}

void AccelCalibrator::collect_sample()
{
    set_status(ACCEL_CAL_COLLECTING_SAMPLE);
}

void AccelCalibrator::new_sample(const Vector3f &delta_velocity, float dt)
{
    if (_status != ACCEL_CAL_COLLECTING_SAMPLE) {
        return;
    }
    if (_samples_collected >= _conf_num_samples) {
        set_status(ACCEL_CAL_FAILED);
        return;
    }
    Sample &s = _sample_buffer[_samples_collected];
    s.delta_velocity += delta_velocity;
    s.delta_time += dt;
    _last_samp_frag_collected_ms = ZV_HAL::millis();

    // The time has to be exceeded, not just reached: with 0.5 s and fragments of 0.125 s, the
    // fourth brings the sum to exactly 0.5 and the fifth completes the sample at 0.625 s.
    if (s.delta_time <= _conf_sample_time) {
        return;
    }
    const Vector3f sample = s.delta_velocity / s.delta_time;
    // Checked before the count goes up, so the new sample is compared with the earlier ones and
    // not with itself.
    if (!accept_sample(sample)) {
        set_status(ACCEL_CAL_FAILED);
        return;
    }
    _samples_collected++;
    // After the last sample this call changes nothing, because set_status refuses to wait once the
    // buffer is full. The state stays at collecting, the only one from which success can be
    // reached below.
    set_status(ACCEL_CAL_WAITING_FOR_ORIENTATION);

    if (_samples_collected >= _conf_num_samples) {
        run_fit(FIT_ITERATIONS, _fitness);
        // The fitness is a mean of squares, so a tolerance of 0.1 allows an RMS error of about
        // 0.32 m/s^2.
        if (_fitness < _conf_tolerance && accept_result()) {
            set_status(ACCEL_CAL_SUCCESS);
        } else {
            set_status(ACCEL_CAL_FAILED);
        }
    }
}

void AccelCalibrator::check_for_timeout()
{
    if (_status != ACCEL_CAL_COLLECTING_SAMPLE) {
        return;
    }
    // Counted from the last fragment, not from the start of the sample. A sample time of 0.5 s
    // gives 0.5 * 2 * 1000 + 500 = 1500 ms of silence.
    const uint32_t timeout_ms = uint32_t(_conf_sample_time * 2.0f * 1000.0f) + 500U;
    if (ZV_HAL::millis() - _last_samp_frag_collected_ms > timeout_ms) {
        set_status(ACCEL_CAL_FAILED);
    }
}

bool AccelCalibrator::get_sample(uint8_t i, Vector3f &s) const
{
    if (_sample_buffer == nullptr || i >= _samples_collected) {
        return false;
    }
    s = _sample_buffer[i].delta_velocity / _sample_buffer[i].delta_time;
    return true;
}

bool AccelCalibrator::get_sample_corrected(uint8_t i, Vector3f &s) const
{
    if (_status != ACCEL_CAL_SUCCESS || !get_sample(i, s)) {
        return false;
    }
    s = soft_iron(_param) * (s + _param.offset);
    return true;
}

void AccelCalibrator::get_calibration(Vector3f &offset, Vector3f &diag) const
{
    // The fit adds its offset to a sample, so the negated value is the sensor's bias, to be
    // subtracted.
    offset = -_param.offset;
    diag = _param.diag;
}

void AccelCalibrator::get_calibration(Vector3f &offset, Vector3f &diag, Vector3f &offdiag) const
{
    get_calibration(offset, diag);
    offdiag = _param.offdiag;
}

bool AccelCalibrator::accept_sample(const Vector3f &sample) const
{
    if (_sample_buffer == nullptr) {
        return false;
    }
    for (uint8_t i = 0; i < _samples_collected; i++) {
        Vector3f other;
        get_sample(i, other);
        if ((sample - other).length() < _min_sample_dist) {
            return false;
        }
    }
    return true;
}

bool AccelCalibrator::accept_result() const
{
    const Vector3f &o = _param.offset;
    const Vector3f &d = _param.diag;
    // A NaN parameter fails its comparison, so a broken fit is rejected here as well.
    return fabsf(o.x) <= MAX_OFFSET && fabsf(o.y) <= MAX_OFFSET && fabsf(o.z) <= MAX_OFFSET &&
           d.x >= MIN_DIAG && d.x <= MAX_DIAG && d.y >= MIN_DIAG && d.y <= MAX_DIAG && d.z >= MIN_DIAG &&
           d.z <= MAX_DIAG;
}

void AccelCalibrator::set_status(accel_cal_status_t status)
{
    switch (status) {
    case ACCEL_CAL_NOT_STARTED:
        _status = ACCEL_CAL_NOT_STARTED;
        _samples_collected = 0;
        delete[] _sample_buffer;
        _sample_buffer = nullptr;
        break;

    case ACCEL_CAL_WAITING_FOR_ORIENTATION:
        if (_status == ACCEL_CAL_NOT_STARTED || _status == ACCEL_CAL_SUCCESS || _status == ACCEL_CAL_FAILED) {
            const accel_cal_status_t from = _status;
            _samples_collected = 0;
            delete[] _sample_buffer;
            // The trailing parentheses zero the elements. new_sample adds to them without clearing
            // first, so it depends on this.
            _sample_buffer = new (std::nothrow) Sample[_conf_num_samples]();
            if (_sample_buffer == nullptr) {
                if (from != ACCEL_CAL_NOT_STARTED) {
                    _status = ACCEL_CAL_FAILED;
                }
                break;
            }
        }
        if (_samples_collected < _conf_num_samples) {
            _status = ACCEL_CAL_WAITING_FOR_ORIENTATION;
        }
        break;

    case ACCEL_CAL_COLLECTING_SAMPLE:
        if (_status == ACCEL_CAL_WAITING_FOR_ORIENTATION) {
            // Starts the timeout clock, so that a sensor that never delivers a fragment is caught
            // too.
            _last_samp_frag_collected_ms = ZV_HAL::millis();
            _status = ACCEL_CAL_COLLECTING_SAMPLE;
        }
        break;

    case ACCEL_CAL_SUCCESS:
        if (_status == ACCEL_CAL_COLLECTING_SAMPLE) {
            _status = ACCEL_CAL_SUCCESS;
        }
        break;

    case ACCEL_CAL_FAILED:
        // A calibrator that hasn't started can't fail through this path, which is why start writes
        // the failed state directly when the sample count is too small.
        if (_status != ACCEL_CAL_NOT_STARTED) {
            _status = ACCEL_CAL_FAILED;
        }
        break;
    }
}

Matrix3f AccelCalibrator::soft_iron(const Param &p)
{
    return Matrix3f(p.diag.x, p.offdiag.x, p.offdiag.y, p.offdiag.x, p.diag.y, p.offdiag.z, p.offdiag.y,
                    p.offdiag.z, p.diag.z);
}

float AccelCalibrator::calc_residual(const Vector3f &sample, const Param &p) const
{
    return GRAVITY - (soft_iron(p) * (sample + p.offset)).length();
}

float AccelCalibrator::calc_mean_squared_residuals(const Param &p) const
{
    if (_sample_buffer == nullptr || _samples_collected == 0) {
        // Far above the tolerance, so a fit without samples can't pass as a good one.
        return 1.0e30f;
    }
    float sum = 0.0f;
    for (uint8_t i = 0; i < _samples_collected; i++) {
        Vector3f s;
        get_sample(i, s);
        const float r = calc_residual(s, p);
        sum += r * r;
    }
    return sum / _samples_collected;
}

// Derivatives of the residual g - |a|, each being -(a . da/dp) / |a|, in the order param_to_array
// uses. For a sample (0, 0, g) with the starting parameters, the z offset gives -1 and the z scale
// gives -g. A cross term has two products because it appears in two rows of the symmetric matrix.
void AccelCalibrator::calc_jacob(const Vector3f &sample, const Param &p, float *ret) const
{
    const Matrix3f m = soft_iron(p);
    const Vector3f v = sample + p.offset;
    const Vector3f a = m * v;
    const float len = a.length();
    const Vector3f d = p.diag;
    const Vector3f o = p.offdiag;

    ret[0] = -(d.x * a.x + o.x * a.y + o.y * a.z) / len;
    ret[1] = -(o.x * a.x + d.y * a.y + o.z * a.z) / len;
    ret[2] = -(o.y * a.x + o.z * a.y + d.z * a.z) / len;
    ret[3] = -(a.x * v.x) / len;
    ret[4] = -(a.y * v.y) / len;
    ret[5] = -(a.z * v.z) / len;
    if (_fit_type == ACCEL_CAL_ELLIPSOID) {
        ret[6] = -(a.x * v.y + a.y * v.x) / len;
        ret[7] = -(a.x * v.z + a.z * v.x) / len;
        ret[8] = -(a.y * v.z + a.z * v.y) / len;
    }
}

void AccelCalibrator::param_to_array(const Param &p, float *a)
{
    a[0] = p.offset.x;
    a[1] = p.offset.y;
    a[2] = p.offset.z;
    a[3] = p.diag.x;
    a[4] = p.diag.y;
    a[5] = p.diag.z;
    a[6] = p.offdiag.x;
    a[7] = p.offdiag.y;
    a[8] = p.offdiag.z;
}

void AccelCalibrator::array_to_param(const float *a, Param &p)
{
    p.offset = Vector3f(a[0], a[1], a[2]);
    p.diag = Vector3f(a[3], a[4], a[5]);
    p.offdiag = Vector3f(a[6], a[7], a[8]);
}

// Gauss-Newton on the stored parameters; only improvements are kept.
void AccelCalibrator::run_fit(uint8_t max_iterations, float &fitness)
{
    if (_sample_buffer == nullptr) {
        return;
    }
    fitness = calc_mean_squared_residuals(_param);
    float min_fitness = fitness;
    Param fit_param = _param;
    // Also the row stride: the matrices are packed n by n, so a six-parameter fit uses just the
    // first 36 elements.
    const uint8_t n = num_params();

    for (uint8_t iter = 0; iter < max_iterations; iter++) {
        // Puts the best value back before each step, so that the early returns below report the
        // fitness belonging to _param.
        fitness = min_fitness;
        float jtj[MAX_PARAMS * MAX_PARAMS] = {};
        float jtj_inv[MAX_PARAMS * MAX_PARAMS] = {};
        float jtfx[MAX_PARAMS] = {};

        for (uint8_t k = 0; k < _samples_collected; k++) {
            Vector3f s;
            get_sample(k, s);
            float jacob[MAX_PARAMS] = {};
            calc_jacob(s, fit_param, jacob);
            const float r = calc_residual(s, fit_param);
            for (uint8_t i = 0; i < n; i++) {
                for (uint8_t j = 0; j < n; j++) {
                    jtj[i * n + j] += jacob[i] * jacob[j];
                }
                jtfx[i] += jacob[i] * r;
            }
        }

        if (!mat_inverse(jtj, jtj_inv, n)) {
            return;
        }

        float p[MAX_PARAMS];
        param_to_array(fit_param, p);
        for (uint8_t i = 0; i < n; i++) {
            for (uint8_t j = 0; j < n; j++) {
                p[i] -= jtj_inv[i * n + j] * jtfx[j];
            }
        }
        // The next iteration goes on from this point even if it turns out worse. _param keeps the
        // best one seen.
        array_to_param(p, fit_param);

        const float new_fitness = calc_mean_squared_residuals(fit_param);
        if (isnan(new_fitness) || isinf(new_fitness)) {
            return;
        }
        if (new_fitness < min_fitness) {
            min_fitness = new_fitness;
            _param = fit_param;
        }
    }
    fitness = min_fitness;
}
