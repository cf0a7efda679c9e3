/*
 * Turns magnetometer readings into offsets, a scale matrix and a radius by least-squares fitting
 * over a buffer of 300 spread-out samples. start(), stop() and set_orientation() only leave
 * requests, and new_sample() fills a one-entry mailbox; update() consumes both. Each update()
 * publishes state and report under the state semaphore, then does at most one fit step outside it.
 * Step one fills the buffer and fits a sphere, close neighbours are then thinned out, and step two
 * refills the buffer, fits a sphere and an ellipsoid and judges the result. Status changes go
 * through set_status(), which also allocates the sample buffer and frees it when a run ends.
 */
#include "sensors/compass/CompassCalibrator.h"

#include <string.h>

#include <new>

#include "core/frame/ZV_InternalError.h"
#include "core/math/ZV_GeodesicGrid.h"
#include "core/math/matrix_alg.h"

namespace {
// Half the chord between neighbouring points of a well-spread 300-point set on a unit sphere.
constexpr float SAMPLE_SPACING = 0.054971546f;
// Fit steps are counted per run stage. Step one does 10 sphere fits; step two counts up to 35 in
// total, so its 15 sphere fits are followed by 20 ellipsoid fits.
constexpr uint16_t STEP_ONE_FITS = 10;
constexpr uint16_t STEP_TWO_SPHERE_FITS = 15;
constexpr uint16_t STEP_TWO_FITS = 35;
// Must match the range auto_rotation_index() accepts; an index of 40 or more raises an internal
// error there.
constexpr uint8_t ORIENTATION_CANDIDATES = 40;

// Normal-equation sums for N parameters, matrices stored row by row. jtj and jtj2 receive the same
// sums and differ only once lm_candidates() damps them by different amounts.
template <uint8_t N>
struct FitSums {
    float jtj[N * N] = {};
    float jtj2[N * N] = {};
    float jtfi[N] = {};
};
}

// NOT_STARTED bypasses the same-status shortcut in set_status(), so this really runs reset_state()
// and sets the fitness to its "no fit yet" value of 1e30.
CompassCalibrator::CompassCalibrator()
{
    set_status(Status::NOT_STARTED);
}

CompassCalibrator::~CompassCalibrator()
{
    delete[] _sample_buffer;
}

// Leaves a start request that the next update() acts on. An index above 3 or a run already in
// progress makes the call do nothing, without telling the caller.
void CompassCalibrator::start(bool retry, float delay_s, uint16_t offset_max, uint8_t compass_idx, float tolerance)
{
    if (compass_idx >= 4) {
        return;
    }
    WITH_SEMAPHORE(_state_sem);
    // Tests the published copy, because _status belongs to the calibration thread. It is as fresh
    // as the last update().
    if (_cal_state.status == Status::RUNNING_STEP_ONE || _cal_state.status == Status::RUNNING_STEP_TWO) {
        return;
    }
    _requested.offset_max = offset_max;
    _requested.attempt = 1;
    _requested.retry = retry;
    _requested.delay_start_sec = delay_s;
    // The start delay is measured from this request, not from when update() picks it up.
    _requested.start_time_ms = ZV_HAL::millis();
    _requested.compass_idx = compass_idx;
    _requested.tolerance = tolerance;
    _requested_status = Status::WAITING_TO_START;
    _status_set_requested = true;
}

// The run ends at the next update(), not on return. A stop that follows a start before that
// update() replaces the start, since there is one request slot.
void CompassCalibrator::stop()
{
    WITH_SEMAPHORE(_state_sem);
    _requested_status = Status::NOT_STARTED;
    _status_set_requested = true;
}

// Calling this also switches the orientation check on; without it calculate_orientation() passes
// at once. The values are not copied into a run in progress, so call it before the run begins.
void CompassCalibrator::set_orientation(enum Rotation orientation, bool is_external, bool fix_orientation,
                                        bool always_45_deg)
{
    WITH_SEMAPHORE(_state_sem);
    _requested.check_orientation = true;
    _requested.orientation = orientation;
    _requested.orig_orientation = orientation;
    _requested.is_external = is_external;
    _requested.fix_orientation = fix_orientation;
    _requested.always_45_deg = always_45_deg;
}

// Overwrites a sample that has not been picked up yet, so the calibration thread sees the newest
// one and the bus thread never waits for a fit.
void CompassCalibrator::new_sample(const Vector3f &field, const Matrix3f &attitude)
{
    WITH_SEMAPHORE(_sample_sem);
    _new_sample.field = field;
    _new_sample.attitude = attitude;
    _new_sample.has_sample = true;
}

bool CompassCalibrator::running()
{
    WITH_SEMAPHORE(_state_sem);
    return _cal_state.status == Status::RUNNING_STEP_ONE || _cal_state.status == Status::RUNNING_STEP_TWO;
}

// With retry set, a failed attempt goes straight back to waiting or running, so it does not show
// up here.
bool CompassCalibrator::failed()
{
    WITH_SEMAPHORE(_state_sem);
    return _cal_state.status == Status::FAILED || _cal_state.status == Status::BAD_ORIENTATION ||
           _cal_state.status == Status::BAD_RADIUS;
}

CompassCalibrator::State CompassCalibrator::get_state()
{
    WITH_SEMAPHORE(_state_sem);
    return _cal_state;
}

CompassCalibrator::Report CompassCalibrator::get_report()
{
    WITH_SEMAPHORE(_state_sem);
    return _cal_report;
}

// Takes no semaphore and reads the working status, unlike running(), which reads the published
// copy.
bool CompassCalibrator::running_locked() const
{
    return _status == Status::RUNNING_STEP_ONE || _status == Status::RUNNING_STEP_TWO;
}

// A run advances one fit at a time here, so results of this call's fit reach State and Report on
// the next call.
void CompassCalibrator::update()
{
    pull_sample();
    {
        WITH_SEMAPHORE(_state_sem);
        update_cal_settings();
        update_cal_status();
        update_cal_report();
    }

    // No fitting until the buffer holds all 300 samples. This holds in step two as well, where
    // thinning has made room that new samples must fill first.
    if (!running_locked() || _samples_collected != SAMPLE_COUNT) {
        return;
    }
    if (_status == Status::RUNNING_STEP_ONE) {
        if (_fit_step < STEP_ONE_FITS) {
            // The sphere fit needs a starting centre, and the mean of the samples can only be
            // taken once they are all there.
            if (_fit_step == 0) {
                calc_initial_offset();
            }
            run_sphere_fit();
            _fit_step++;
        } else if (!isnan(_fitness) && !is_equal(_fitness, _initial_fitness)) {
            // The fitness started at 1e30 with an empty buffer, so still being equal to it means
            // that no sphere fit was accepted.
            set_status(Status::RUNNING_STEP_TWO);
        } else {
            set_status(Status::FAILED);
        }
        return;
    }
    // The checks run on the call after the 35th fit. Their order matters: fix_radius() and
    // calculate_orientation() can change the status, so they run only on a fit that has passed its
    // limits.
    if (_fit_step < STEP_TWO_SPHERE_FITS) {
        run_sphere_fit();
        _fit_step++;
    } else if (_fit_step < STEP_TWO_FITS) {
        run_ellipsoid_fit();
        _fit_step++;
    } else if (fit_acceptable() && fix_radius() && calculate_orientation()) {
        set_status(Status::SUCCESS);
    } else if (_status == Status::RUNNING_STEP_TWO) {
        // A bad radius or orientation has already ended (or restarted) the run.
        set_status(Status::FAILED);
    }
}

// Copies the mailbox out and releases its semaphore before the distance checks, which may walk the
// whole buffer.
void CompassCalibrator::pull_sample()
{
    Vector3f field;
    Matrix3f attitude;
    {
        WITH_SEMAPHORE(_sample_sem);
        if (!_new_sample.has_sample) {
            return;
        }
        field = _new_sample.field;
        attitude = _new_sample.attitude;
        _new_sample.has_sample = false;
    }
    // A start held back by its delay or by a failed allocation is tried again with each new
    // sample. The sample that gets it going can itself be stored below.
    if (_status == Status::WAITING_TO_START) {
        set_status(Status::RUNNING_STEP_ONE);
    }
    if (running_locked() && _sample_buffer != nullptr && _samples_collected < SAMPLE_COUNT &&
        accept_sample(field)) {
        update_completion_mask(field);
        CompassSample &s = _sample_buffer[_samples_collected];
        s.set(field);
        s.set_attitude(attitude);
        _samples_collected++;
    }
}

// Settings are copied before the requested status is applied, so a start sees its own attempt
// number, delay and retry flag.
void CompassCalibrator::update_cal_settings()
{
    // Freezes the settings for the length of a run; later requests would otherwise change limits
    // or orientation halfway.
    if (!running_locked()) {
        _cal = _requested;
    }
    if (_status_set_requested) {
        _status_set_requested = false;
        set_status(_requested_status);
    }
}

// A full buffer gives 33.3 + 65.7 = 99 however many samples were thinned, leaving 100 for SUCCESS.
// With 100 thinned and 200 left the result is 33.3 + 65.7 * 100 / 200 = 66.15.
float CompassCalibrator::step_two_completion(uint16_t samples, uint16_t thinned)
{
    // Also keeps the divisor below from reaching zero.
    if (thinned >= SAMPLE_COUNT) {
        return 0.0f;
    }
    // Thinning has already taken the thinned samples off the count, so this can go negative.
    const float pct = 33.3f + 65.7f * (float(samples) - float(thinned)) / float(SAMPLE_COUNT - thinned);
    return constrain_float(pct, 0.0f, 100.0f);
}

void CompassCalibrator::update_cal_status()
{
    _cal_state.status = _status;
    _cal_state.attempt = _cal.attempt;
    memcpy(_cal_state.completion_mask, _completion_mask, sizeof(_completion_mask));
    switch (_status) {
    case Status::RUNNING_STEP_ONE:
        // Step one covers the first third: 150 samples give 16.65 percent.
        _cal_state.completion_pct = _samples_collected * 33.3f / SAMPLE_COUNT;
        break;
    case Status::RUNNING_STEP_TWO:
        _cal_state.completion_pct = step_two_completion(_samples_collected, _samples_thinned);
        break;
    case Status::SUCCESS:
        _cal_state.completion_pct = 100.0f;
        break;
    default:
        _cal_state.completion_pct = 0.0f;
        break;
    }
}

void CompassCalibrator::update_cal_report()
{
    _cal_report.status = _status;
    // The fitness is a mean square, so the root is an RMS error in field units. Before any fit it
    // reads 1e15, the root of 1e30.
    _cal_report.fitness = sqrtf(_fitness);
    _cal_report.ofs = _params.offset;
    _cal_report.diag = _params.diag;
    _cal_report.offdiag = _params.offdiag;
    _cal_report.scale_factor = _params.scale_factor;
    _cal_report.orientation_confidence = _orientation_confidence;
    _cal_report.original_orientation = _cal.orig_orientation;
    _cal_report.orientation = _cal.orientation;
    _cal_report.check_orientation = _cal.check_orientation;
}

// The sample count must be zero before initialize_fit(), which then sets 1e30 instead of
// evaluating the old samples.
void CompassCalibrator::reset_state()
{
    _samples_collected = 0;
    _samples_thinned = 0;
    _params = Param();
    memset(_completion_mask, 0, sizeof(_completion_mask));
    initialize_fit();
}

// Starts a new series of fits from the current parameters. The parameters themselves are kept, so
// step two continues from the sphere found in step one.
void CompassCalibrator::initialize_fit()
{
    _fitness = _samples_collected != 0 ? calc_mean_squared_residuals(_params) : 1.0e30f;
    _initial_fitness = _fitness;
    _sphere_lambda = 1.0f;
    _ellipsoid_lambda = 1.0f;
    _fit_step = 0;
}

// Returns false when the transition is not allowed from the current status or cannot happen yet;
// the status then stays as it was.
bool CompassCalibrator::set_status(Status status)
{
    if (status != Status::NOT_STARTED && _status == status) {
        return true;
    }
    switch (status) {
    case Status::NOT_STARTED:
        reset_state();
        _status = Status::NOT_STARTED;
        delete[] _sample_buffer;
        _sample_buffer = nullptr;
        return true;

    case Status::WAITING_TO_START:
        reset_state();
        _status = Status::WAITING_TO_START;
        // Tries to start at once. The result is ignored because staying in WAITING_TO_START is a
        // valid outcome, and pull_sample() tries again.
        set_status(Status::RUNNING_STEP_ONE);
        return true;

    case Status::RUNNING_STEP_ONE:
        if (_status != Status::WAITING_TO_START) {
            return false;
        }
        // The delay applies to the first attempt only. The unsigned subtraction stays correct when
        // the millisecond counter wraps.
        if (_cal.attempt == 1 && (ZV_HAL::millis() - _cal.start_time_ms) * 1.0e-3f < _cal.delay_start_sec) {
            return false;
        }
        // A retry reuses the buffer of the failed attempt.
        if (_sample_buffer == nullptr) {
            _sample_buffer = new (std::nothrow) CompassSample[SAMPLE_COUNT]();
            if (_sample_buffer == nullptr) {
                return false;
            }
        }
        initialize_fit();
        _status = Status::RUNNING_STEP_ONE;
        return true;

    case Status::RUNNING_STEP_TWO:
        if (_status != Status::RUNNING_STEP_ONE) {
            return false;
        }
        // Thin before initialize_fit(), so that the starting fitness is computed from the
        // remaining samples.
        thin_samples();
        initialize_fit();
        _status = Status::RUNNING_STEP_TWO;
        return true;

    case Status::SUCCESS:
        if (_status != Status::RUNNING_STEP_TWO) {
            return false;
        }
        delete[] _sample_buffer;
        _sample_buffer = nullptr;
        _status = Status::SUCCESS;
        return true;

    case Status::FAILED:
        // Keeps the more specific reason from being replaced by a plain FAILED.
        if (_status == Status::BAD_ORIENTATION || _status == Status::BAD_RADIUS) {
            return false;
        }
        // fall through
    case Status::BAD_ORIENTATION:
    case Status::BAD_RADIUS:
        if (_status == Status::NOT_STARTED) {
            return false;
        }
        // A retry discards all samples and parameters. The attempt is counted after the restart
        // has been accepted, and retries continue until success or stop().
        if (_cal.retry && set_status(Status::WAITING_TO_START)) {
            _cal.attempt++;
            return true;
        }
        delete[] _sample_buffer;
        _sample_buffer = nullptr;
        _status = status;
        return true;
    }
    return false;
}

// Rejects a sample too close to a stored one. skip_index leaves out the sample's own slot when a
// stored sample is tested, since its distance to itself is zero.
bool CompassCalibrator::accept_sample(const Vector3f &sample, uint16_t skip_index) const
{
    if (_sample_buffer == nullptr) {
        return false;
    }
    // The spacing scales with the fitted radius. At the default radius of 200 it is 2 * 200 *
    // 0.05497, about 22 mGauss; a larger fitted sphere demands wider gaps, which is why step one's
    // samples are tested again.
    const float min_distance = 2.0f * _params.radius * SAMPLE_SPACING;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        if (i != skip_index && (sample - _sample_buffer[i].get()).length() < min_distance) {
            return false;
        }
    }
    return true;
}

void CompassCalibrator::thin_samples()
{
    if (_sample_buffer == nullptr) {
        return;
    }
    _samples_thinned = 0;
    // Shuffles the buffer from the end, swapping each slot with a random one at or below it, so
    // that which neighbours are dropped does not depend on the order they were collected in.
    for (uint16_t i = _samples_collected; i > 1; i--) {
        const uint16_t j = get_random16() % i;
        const CompassSample tmp = _sample_buffer[i - 1];
        _sample_buffer[i - 1] = _sample_buffer[j];
        _sample_buffer[j] = tmp;
    }
    for (uint16_t i = 0; i < _samples_collected; i++) {
        if (!accept_sample(_sample_buffer[i], i)) {
            _sample_buffer[i] = _sample_buffer[_samples_collected - 1];
            _samples_collected--;
            _samples_thinned++;
        }
    }
    // Dropped samples may have been the only ones in their section, so the mask is rebuilt from
    // what is left.
    update_completion_mask();
}

void CompassCalibrator::update_completion_mask(const Vector3f &v)
{
    // The section is taken from the corrected vector, so it moves when the parameters do; the fits
    // rebuild the mask after each accepted step.
    const Vector3f corrected = soft_iron(_params) * (v + _params.offset);
    const int section = ZV_GeodesicGrid::section(corrected, true);
    if (section < 0) {
        return;
    }
    // One bit per section: section 13 sets bit 5 of byte 1.
    _completion_mask[section / 8] |= uint8_t(1U << (section % 8));
}

void CompassCalibrator::update_completion_mask()
{
    memset(_completion_mask, 0, sizeof(_completion_mask));
    for (uint16_t i = 0; i < _samples_collected; i++) {
        update_completion_mask(_sample_buffer[i].get());
    }
}

// Limits on the fitted values reject a result that matches the samples but is implausible. Values
// exactly on a radius, offset or scale limit are rejected too.
bool CompassCalibrator::fit_acceptable() const
{
    if (isnan(_fitness) || _params.radius <= 150.0f || _params.radius >= 950.0f) {
        return false;
    }
    for (uint8_t k = 0; k < 3; k++) {
        if (fabsf(_params.offset[k]) >= _cal.offset_max || _params.diag[k] <= 0.2f || _params.diag[k] >= 5.0f ||
            fabsf(_params.offdiag[k]) >= 1.0f) {
            return false;
        }
    }
    // Both sides are squared: a tolerance of 5 accepts a mean square of up to 25.
    return _fitness <= sq(_cal.tolerance);
}

// Compares the fitted radius with the expected field strength. Without an expected value the check
// passes with a scale factor of 0, so 0 stands for "not determined".
bool CompassCalibrator::fix_radius()
{
    float expected = 0.0f;
    if (_expected_intensity == nullptr || !_expected_intensity(expected)) {
        _params.scale_factor = 0.0f;
        return true;
    }
    const float correction = expected / _params.radius;
    // Accepts a factor of 1.5 either way. An expected 500 against a fitted 400 gives 1.25 and
    // passes; against 300 it gives 1.67 and fails.
    if (correction > 1.5f || correction < 0.6666667f) {
        ZV_HAL::send_status_text(3, "Mag(%u) bad radius %.0f expected %.0f", unsigned(_cal.compass_idx),
                                 (double)_params.radius, (double)expected);
        set_status(Status::BAD_RADIUS);
        return false;
    }
    _params.scale_factor = correction;
    return true;
}

// Maps 0..39 onto the rotation values to try, leaving out 26, 27, 38 and 41. For example, 26 gives
// 28, 36 gives 39 and 39 gives 43.
enum Rotation CompassCalibrator::auto_rotation_index(uint8_t n)
{
    if (n < 26) {
        return Rotation(n);
    }
    if (n < 36) {
        return Rotation(n + 2);
    }
    if (n < 38) {
        return Rotation(n + 3);
    }
    if (n < 40) {
        return Rotation(n + 4);
    }
    INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
    return ROTATION_NONE;
}

// Works on the numeric values of the enum, so renumbering Rotation would break it: even values up
// to 22, and 24 to 37.
bool CompassCalibrator::right_angle_rotation(enum Rotation r)
{
    const uint8_t v = uint8_t(r);
    return (v <= 22 && v % 2 == 0) || (v >= 24 && v <= 37);
}

// Assumes the sensor is mounted with rotation r and measures how much the field, turned into the
// earth frame, varies over the samples. The earth's field is constant there, so the right rotation
// gives the smallest variance.
float CompassCalibrator::calculate_orientation_fitness(enum Rotation r) const
{
    Vector3f offsets = _params.offset;
    // Samples and offset are already in the configured orientation; undoing it gives the sensor's
    // own axes before r is applied.
    offsets.rotate_inverse(_cal.orientation);
    offsets.rotate(r);

    Vector3f sum;
    Vector3f *earth = new (std::nothrow) Vector3f[_samples_collected];
    if (earth == nullptr) {
        // Large enough never to win, because the search starts at 1e30 and needs a strictly
        // smaller value.
        return 1.0e30f;
    }
    for (uint16_t i = 0; i < _samples_collected; i++) {
        Vector3f v = _sample_buffer[i].get();
        v.rotate_inverse(_cal.orientation);
        v.rotate(r);
        earth[i] = _sample_buffer[i].get_attitude() * (v + offsets);
        sum += earth[i];
    }
    const Vector3f mean = sum / float(_samples_collected);
    float variance = 0.0f;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        variance += (earth[i] - mean).length_squared();
    }
    delete[] earth;
    return variance / _samples_collected;
}

// Returns true when the configured orientation is confirmed or has been corrected with an
// acceptable new fit. On a rejected orientation it sets BAD_ORIENTATION itself, which may already
// have restarted the run by the time it returns.
bool CompassCalibrator::calculate_orientation()
{
    if (!_cal.check_orientation) {
        return true;
    }
    if (_sample_buffer == nullptr || _samples_collected == 0) {
        return false;
    }
    EXPECT_DELAY_MS(1000);

    float variance[ORIENTATION_CANDIDATES];
    for (uint8_t n = 0; n < ORIENTATION_CANDIDATES; n++) {
        variance[n] = calculate_orientation_fitness(auto_rotation_index(n));
    }
    // Best and second best overall and among the right-angle rotations.
    uint8_t besti = 0, besti_90 = 0;
    float bestv = 1.0e30f, bestv_90 = 1.0e30f;
    for (uint8_t n = 0; n < ORIENTATION_CANDIDATES; n++) {
        if (variance[n] < bestv) {
            bestv = variance[n];
            besti = n;
        }
        if (right_angle_rotation(auto_rotation_index(n)) && variance[n] < bestv_90) {
            bestv_90 = variance[n];
            besti_90 = n;
        }
    }
    float second_bestv = 1.0e30f, second_bestv_90 = 1.0e30f;
    uint8_t second_besti = 0;
    for (uint8_t n = 0; n < ORIENTATION_CANDIDATES; n++) {
        if (n != besti && variance[n] < second_bestv) {
            second_bestv = variance[n];
            second_besti = n;
        }
        if (n != besti_90 && right_angle_rotation(auto_rotation_index(n)) && variance[n] < second_bestv_90) {
            second_bestv_90 = variance[n];
        }
    }
    // How many times worse the runner-up is: variances of 20 and 100 give 5. A value near 1 means
    // that two rotations explain the samples equally well.
    _orientation_confidence = second_bestv / bestv;

    const uint8_t idx = _cal.compass_idx;
    enum Rotation best = auto_rotation_index(besti);
    // Agreement with the configured orientation is accepted at any confidence; only a change has
    // to be proven.
    if (best == _cal.orientation) {
        ZV_HAL::send_status_text(6, "Mag(%u) good orientation: %u %.1f", unsigned(idx), unsigned(best),
                                 (double)_orientation_confidence);
        return true;
    }
    // When 45-degree mountings are expected, a lead of 2 is enough; otherwise it takes 4.
    const float variance_threshold = _cal.always_45_deg ? 2.0f : 4.0f;
    if (!(_orientation_confidence > variance_threshold)) {
        // Not sure enough of a 45-degree answer: take the best right angle instead.
        best = auto_rotation_index(besti_90);
        // The confidence now compares right angles only, so a close 45-degree neighbour no longer
        // lowers it.
        _orientation_confidence = second_bestv_90 / bestv_90;
        if (_orientation_confidence <= 2.0f) {
            ZV_HAL::send_status_text(2, "Mag(%u) bad orientation: %u/%u %.1f", unsigned(idx), unsigned(best),
                                     unsigned(auto_rotation_index(second_besti)), (double)_orientation_confidence);
            set_status(Status::BAD_ORIENTATION);
            return false;
        }
        if (best == _cal.orientation) {
            ZV_HAL::send_status_text(6, "Mag(%u) good orientation: %u %.1f", unsigned(idx), unsigned(best),
                                     (double)_orientation_confidence);
            return true;
        }
    }

    // Correcting the orientation takes both an external sensor and permission to fix it.
    if (!_cal.is_external || !_cal.fix_orientation) {
        ZV_HAL::send_status_text(2, "Mag(%u) internal bad orientation: %u %.1f", unsigned(idx), unsigned(best),
                                 (double)_orientation_confidence);
        _cal.orientation = best;
        set_status(Status::BAD_ORIENTATION);
        return false;
    }

    ZV_HAL::send_status_text(6, "Mag(%u) new orientation: %u was %u %.1f", unsigned(idx), unsigned(best),
                             unsigned(_cal.orientation), (double)_orientation_confidence);
    // Offset and samples must be turned by the same rotation, or the offset would no longer fit
    // the samples.
    _params.offset.rotate_inverse(_cal.orientation);
    _params.offset.rotate(best);
    for (uint16_t i = 0; i < _samples_collected; i++) {
        Vector3f v = _sample_buffer[i].get();
        v.rotate_inverse(_cal.orientation);
        v.rotate(best);
        _sample_buffer[i].set(v);
    }
    _cal.orientation = best;
    // The scale matrix still belongs to the old axes, so the fit is evaluated afresh and refined
    // with one step of each kind before the limits are checked again.
    initialize_fit();
    run_sphere_fit();
    run_ellipsoid_fit();
    return fit_acceptable();
}

// Symmetric matrix: diag on the diagonal, offdiag.x for xy, offdiag.y for xz and offdiag.z for yz.
// The Jacobian code relies on this order.
Matrix3f CompassCalibrator::soft_iron(const Param &p)
{
    return Matrix3f(p.diag.x, p.offdiag.x, p.offdiag.y, p.offdiag.x, p.diag.y, p.offdiag.z, p.offdiag.y,
                    p.offdiag.z, p.diag.z);
}

// Positive when the corrected sample lies inside the sphere, negative when outside.
float CompassCalibrator::calc_residual(const Vector3f &sample, const Param &p) const
{
    return p.radius - (soft_iron(p) * (sample + p.offset)).length();
}

float CompassCalibrator::calc_mean_squared_residuals(const Param &p) const
{
    if (_sample_buffer == nullptr || _samples_collected == 0) {
        // No samples counts as the worst fit, so that any real one improves on it.
        return 1.0e30f;
    }
    float sum = 0.0f;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        sum += sq(calc_residual(_sample_buffer[i].get(), p));
    }
    return sum / _samples_collected;
}

// The offset is added to samples, so it starts as minus their mean. update() calls this with a
// full buffer, which keeps the divisor from being zero.
void CompassCalibrator::calc_initial_offset()
{
    Vector3f sum;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        sum -= _sample_buffer[i].get();
    }
    _params.offset = sum / float(_samples_collected);
}

namespace {

// The offset terms of the residual's Jacobian, with the intermediate values the others use.
struct JacobianTerms {
    Vector3f v;
    Vector3f a;
    float len;
    Vector3f offset;
};

// v is the sample with the offset added, a is v after the scale matrix, and len is the length the
// residual compares with the radius.
JacobianTerms jacobian_terms(const Vector3f &sample, const Vector3f &offset, const Vector3f &d, const Vector3f &o)
{
    JacobianTerms t;
    t.v = sample + offset;
    t.a = Vector3f(d.x * t.v.x + o.x * t.v.y + o.y * t.v.z, o.x * t.v.x + d.y * t.v.y + o.z * t.v.z,
                   o.y * t.v.x + o.z * t.v.y + d.z * t.v.z);
    t.len = t.a.length();
    // Derivative of -|M * v| by the offset: minus the transpose of M times a, over the length. M
    // is symmetric, so its rows serve as its columns.
    t.offset = Vector3f(-(d.x * t.a.x + o.x * t.a.y + o.y * t.a.z) / t.len,
                        -(o.x * t.a.x + d.y * t.a.y + o.z * t.a.z) / t.len,
                        -(o.y * t.a.x + o.z * t.a.y + d.z * t.a.z) / t.len);
    return t;
}

// One damped step from the sums: both candidates, or false when a matrix will not invert.
template <uint8_t N>
bool lm_candidates(FitSums<N> &s, float lambda, const float *params, float *cand_a, float *cand_b)
{
    // Damping on the diagonal: a large lambda gives short, cautious steps, a small one approaches
    // a full Gauss-Newton step. Candidate b is the bolder one, with a tenth of the damping. The
    // sums are changed in place and cannot be reused.
    for (uint8_t i = 0; i < N; i++) {
        s.jtj[i * N + i] += lambda;
        s.jtj2[i * N + i] += lambda / 10.0f;
    }
    float inv1[N * N], inv2[N * N];
    if (!mat_inverse(s.jtj, inv1, N) || !mat_inverse(s.jtj2, inv2, N)) {
        return false;
    }
    for (uint8_t i = 0; i < N; i++) {
        cand_a[i] = params[i];
        cand_b[i] = params[i];
        for (uint8_t j = 0; j < N; j++) {
            // The minus sign follows from the Jacobian being that of the residual itself, which
            // the step has to drive towards zero.
            cand_a[i] -= inv1[i * N + j] * s.jtfi[j];
            cand_b[i] -= inv2[i * N + j] * s.jtfi[j];
        }
    }
    return true;
}

// Adds one sample's share. The parameter order in jacob must match the order of the params passed
// to lm_candidates().
template <uint8_t N>
void accumulate(FitSums<N> &s, const float *jacob, float residual)
{
    for (uint8_t i = 0; i < N; i++) {
        for (uint8_t j = 0; j < N; j++) {
            s.jtj[i * N + j] += jacob[i] * jacob[j];
            s.jtj2[i * N + j] += jacob[i] * jacob[j];
        }
        s.jtfi[i] += jacob[i] * residual;
    }
}

} // namespace

// One damped least-squares step on radius and offset, with the scale matrix held fixed. A step
// that does not lower the error leaves the parameters alone.
void CompassCalibrator::run_sphere_fit()
{
    if (_sample_buffer == nullptr) {
        return;
    }
    FitSums<4> sums;
    for (uint16_t k = 0; k < _samples_collected; k++) {
        const Vector3f s = _sample_buffer[k].get();
        const JacobianTerms t = jacobian_terms(s, _params.offset, _params.diag, _params.offdiag);
        // The residual is radius minus length, so its derivative by the radius is 1.
        const float jacob[4] = {1.0f, t.offset.x, t.offset.y, t.offset.z};
        accumulate(sums, jacob, calc_residual(s, _params));
    }
    const float p[4] = {_params.radius, _params.offset.x, _params.offset.y, _params.offset.z};
    float a[4], b[4];
    if (!lm_candidates(sums, _sphere_lambda, p, a, b)) {
        return;
    }
    Param pa = _params, pb = _params;
    pa.radius = a[0];
    pa.offset = Vector3f(a[1], a[2], a[3]);
    pb.radius = b[0];
    pb.offset = Vector3f(b[1], b[2], b[3]);
    const float fa = calc_mean_squared_residuals(pa);
    const float fb = calc_mean_squared_residuals(pb);

    if (_fitness < fa && _fitness < fb) {
        // Both candidates are worse, so the next step is damped ten times more.
        _sphere_lambda *= 10.0f;
    } else if (_fitness > fb && fa > fb) {
        if (!isnan(fb)) {
            _params = pb;
            _fitness = fb;
            update_completion_mask();
        }
        // The bolder candidate won, so its damping becomes the next starting point: from 1, lambda
        // goes to 0.1. When only candidate a helps, lambda stays.
        _sphere_lambda /= 10.0f;
    } else if (fa < _fitness && !isnan(fa)) {
        _params = pa;
        _fitness = fa;
        update_completion_mask();
    }
}

// One step on offset, diagonal and off-diagonal terms. The radius is held fixed because scaling it
// and the matrix together would leave the residuals proportionally the same, with no single
// solution.
void CompassCalibrator::run_ellipsoid_fit()
{
    if (_sample_buffer == nullptr) {
        return;
    }
    FitSums<9> sums;
    for (uint16_t k = 0; k < _samples_collected; k++) {
        const Vector3f s = _sample_buffer[k].get();
        const JacobianTerms t = jacobian_terms(s, _params.offset, _params.diag, _params.offdiag);
        const Vector3f &v = t.v;
        const Vector3f &A = t.a;
        const float l = t.len;
        // Order: offset, diagonal, off-diagonal xy, xz, yz. Each off-diagonal term sits twice in
        // the symmetric matrix, hence the two products.
        const float jacob[9] = {
            t.offset.x, t.offset.y, t.offset.z,
            -(A.x * v.x) / l, -(A.y * v.y) / l, -(A.z * v.z) / l,
            -(A.x * v.y + A.y * v.x) / l, -(A.x * v.z + A.z * v.x) / l, -(A.y * v.z + A.z * v.y) / l,
        };
        accumulate(sums, jacob, calc_residual(s, _params));
    }
    const Param &q = _params;
    const float p[9] = {q.offset.x, q.offset.y, q.offset.z, q.diag.x, q.diag.y, q.diag.z,
                        q.offdiag.x, q.offdiag.y, q.offdiag.z};
    float a[9], b[9];
    if (!lm_candidates(sums, _ellipsoid_lambda, p, a, b)) {
        return;
    }
    Param pa = _params, pb = _params;
    pa.offset = Vector3f(a[0], a[1], a[2]);
    pa.diag = Vector3f(a[3], a[4], a[5]);
    pa.offdiag = Vector3f(a[6], a[7], a[8]);
    pb.offset = Vector3f(b[0], b[1], b[2]);
    pb.diag = Vector3f(b[3], b[4], b[5]);
    pb.offdiag = Vector3f(b[6], b[7], b[8]);
    const float fa = calc_mean_squared_residuals(pa);
    const float fb = calc_mean_squared_residuals(pb);

    // Same rule as in the sphere fit. A NaN candidate is not taken, because comparisons with NaN
    // are false.
    if (_fitness < fa && _fitness < fb) {
        _ellipsoid_lambda *= 10.0f;
    } else if (_fitness > fb && fa > fb) {
        _params = pb;
        _fitness = fb;
        _ellipsoid_lambda /= 10.0f;
        update_completion_mask();
    } else if (fa < _fitness) {
        _params = pa;
        _fitness = fa;
        update_completion_mask();
    }
}

Vector3f CompassCalibrator::CompassSample::get() const
{
    return Vector3f(x, y, z) * 0.125f;
}

// Stored in steps of 1/8 mGauss: 123.45 becomes 988 and reads back as 123.5. Values beyond about
// 4096 are clamped, as they would not fit in the int16.
void CompassCalibrator::CompassSample::set(const Vector3f &field)
{
    x = int16_t(constrain_float(roundf(field.x * 8.0f), -32768.0f, 32767.0f));
    y = int16_t(constrain_float(roundf(field.y * 8.0f), -32768.0f, 32767.0f));
    z = int16_t(constrain_float(roundf(field.z * 8.0f), -32768.0f, 32767.0f));
}

// Inverse of set_attitude(), with the same scales: roll and yaw span a half turn each way over 127
// steps, pitch a quarter turn.
Matrix3f CompassCalibrator::CompassSample::get_attitude() const
{
    Matrix3f m;
    m.from_euler(roll * (ZV_PI / 127.0f), pitch * (ZV_PI_2 / 127.0f), yaw * (ZV_PI / 127.0f));
    return m;
}

void CompassCalibrator::CompassSample::set_attitude(const Matrix3f &m)
{
    float r, p, yw;
    m.to_euler(&r, &p, &yw);
    // One step is about 1.4 degrees for roll and yaw and 0.7 for pitch. The cast drops the
    // fraction: a roll of 1 rad gives 40.4, is stored as 40 and reads back as 0.989.
    roll = int8_t(constrain_float(r * (127.0f / ZV_PI), -127.0f, 127.0f));
    pitch = int8_t(constrain_float(p * (127.0f / ZV_PI_2), -127.0f, 127.0f));
    yaw = int8_t(constrain_float(yw * (127.0f / ZV_PI), -127.0f, 127.0f));
}
