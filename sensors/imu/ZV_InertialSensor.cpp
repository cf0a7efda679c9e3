/*
 * Turns the samples of several IMU drivers into one paced, health-checked stream for the main
 * loop. init() probes and starts the backends, which register their gyros and accelerometers, then
 * sets up the loop timing and the notch filters. After that each update() blocks in
 * wait_for_sample(), clears the per-pass healthy and valid flags, lets the backends fill them in
 * again and picks the first usable gyro and accelerometer. The wait learns of new samples by
 * polling _new_gyro_data and _new_accel_data. init() has to come first, because the loop period,
 * the wait limit and the cap on delta times derive from its rate.
 */
#include "sensors/imu/ZV_InertialSensor.h"

#include <new>

#include "core/hal/ZV_HAL.h"
#include "sensors/imu/ZV_InertialSensor_BMI270.h"
#include "sensors/imu/ZV_InertialSensor_Backend.h"
#include "sensors/imu/ZV_InertialSensor_Invensensev3.h"

namespace {

ZV_InertialSensor_Hooks default_hooks;

constexpr uint32_t STARTUP_ERROR_WINDOW_MS = 2000;
constexpr uint16_t POLL_INTERVAL_US = 100;
// Divisor that turns the loop period into a poll limit: 2500 us / 300 allows 8 polls, which at 100
// us apart is roughly a third of the period.
constexpr uint32_t POLLS_PER_US = 300;
// Full scale of the raw-sample multipliers: 2000 deg/s and 16 g.
const int16_t GYRO_RAW_MULTIPLIER = int16_t(32767.0f / (2000.0f * DEG_TO_RAD));
// The cast truncates: 32767 / 156.9 = 208.8 becomes 208, and the gyro value above becomes 938.
// Rounding down keeps a full-scale reading inside int16_t, as 156.9 * 208 is about 32637.
const int16_t ACCEL_RAW_MULTIPLIER = int16_t(32767.0f / (16.0f * ZV_InertialSensor::GRAVITY_MSS));

const char NO_DRIVER_TEXT[] = "INS: unable to initialise driver";

} // namespace

ZV_InertialSensor *ZV_InertialSensor::_singleton;

// Sets the members that have no initialiser in the class. A gyro counts as calibrated until
// register_instance() finds that the stored offsets belong to a different sensor id.
ZV_InertialSensor::ZV_InertialSensor() : batchsampler(*this), _hooks(&default_hooks)
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("Too many inertial sensors");
    }
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        _gyro_cal_ok[i] = true;
        _accel_max_abs_offsets[i] = 3.5f;
    }
    _accel_vibe_floor_filter.set_cutoff_frequency(5.0f);
    _accel_vibe_filter.set_cutoff_frequency(2.0f);
}

// Owns the calibration objects and the backends. Unregistering comes first because ZV_AccelCal
// keeps its clients in a static list, which would otherwise go on pointing at a destroyed object.
ZV_InertialSensor::~ZV_InertialSensor()
{
    ZV_AccelCal::unregister_client(this);
    delete _acal;
    delete[] _accel_calibrator;
    for (uint8_t i = 0; i < _backend_count; i++) {
        delete _backends[i];
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_InertialSensor::set_hooks(ZV_InertialSensor_Hooks *hooks)
{
    // The hooks are not owned and must outlive this object. Null goes back to the default set, so
    // hooks() can dereference without a check.
    _hooks = hooks != nullptr ? hooks : &default_hooks;
}

void ZV_InertialSensor::_add_backend(ZV_InertialSensor_Backend *backend)
{
    if (backend == nullptr) {
        return;
    }
    if (_backend_count == INS_MAX_BACKENDS) {
        ZV_HAL::panic("Too many INS backends");
    }
    _backends[_backend_count++] = backend;
}

// Probes once and remembers it; later calls only report whether that first attempt found a driver.
// The probe order sets the backend order, and with it the order in which _start_backends() starts
// them: a BMI270 comes ahead of an Invensense part.
bool ZV_InertialSensor::detect_backends()
{
    if (_backends_detected) {
        return _backend_count > 0;
    }
    _backends_detected = true;

    // A bit field, so 3 tries both drivers and 1 only the BMI270. A probe that returns null adds
    // nothing, as _add_backend() skips it.
    const uint8_t mask = uint8_t(_enable_mask.get());
    if ((mask & DRIVER_BMI270) != 0) {
        _add_backend(ZV_InertialSensor_BMI270::probe(*this, hal.spi->get_device("bmi270"), ROTATION_ROLL_180_YAW_270));
    }
    if ((mask & DRIVER_INVENSENSE) != 0) {
        _add_backend(ZV_InertialSensor_Invensensev3::probe(*this, hal.spi->get_device("icm42688"), ROTATION_NONE));
    }
    if (_backend_count == 0) {
        hal.console->printf("%s\n", NO_DRIVER_TEXT);
        ZV_HAL::send_status_text(7, "%s", NO_DRIVER_TEXT);
        // With hooks that return from config_error(), start-up goes on without any backend, and
        // _start_backends() leaves before its check on the sensor counts.
        _hooks->config_error(NO_DRIVER_TEXT);
        return false;
    }
    return true;
}

// Starting the backends is what fills _gyro_count and _accel_count, so the check for at least one
// of each can only follow the loop.
void ZV_InertialSensor::_start_backends()
{
    if (!detect_backends()) {
        return;
    }
    for (uint8_t i = 0; i < _backend_count; i++) {
        _backends[i]->start();
    }
    if (_gyro_count == 0 || _accel_count == 0) {
        ZV_HAL::panic("INS needs at least 1 gyro and 1 accel");
    }
    // Not saved: the stored ids of a missing second sensor stay until a calibration.
    if (_accel_count < INS_MAX_INSTANCES) {
        // The check above guarantees that slot 0 is filled, which leaves slot 1 as the only one
        // that can be empty.
        _params[1].accel_id.set(0);
    }
    if (_gyro_count < INS_MAX_INSTANCES) {
        _params[1].gyro_id.set(0);
    }
}

// Shared by gyros and accelerometers; the pointer to member picks which stored id is compared and
// set. Slots are handed out in call order. A full table is reported, a duplicate id is refused
// silently, and in both cases instance is left untouched.
bool ZV_InertialSensor::register_instance(bool gyro, uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id)
{
    uint8_t &count = gyro ? _gyro_count : _accel_count;
    ZV_Int32 InstanceParams::*const id_param = gyro ? &InstanceParams::gyro_id : &InstanceParams::accel_id;
    if (count >= INS_MAX_INSTANCES) {
        ZV_HAL::send_status_text(4, gyro ? "Failed to register gyro id %u" : "Failed to register accel id %u",
                                 unsigned(id));
        return false;
    }
    for (uint8_t i = 0; i < count; i++) {
        if (uint32_t((_params[i].*id_param).get()) == id) {
            return false;
        }
    }

    const uint8_t n = count;
    // Loading has to precede the set() further down, which overwrites the stored id that the
    // comparisons need.
    const bool saved = (_params[n].*id_param).load();
    if (gyro) {
        _gyro_raw_sample_rates[n] = raw_sample_rate_hz;
        _gyro_over_sampling[n] = 1;
        _gyro_raw_sampling_multiplier[n] = GYRO_RAW_MULTIPLIER;
        if (saved && uint32_t((_params[n].*id_param).get()) != id) {
            // Offsets of another sensor are no calibration of this one.
            _gyro_cal_ok[n] = false;
        }
    } else {
        _accel_raw_sample_rates[n] = raw_sample_rate_hz;
        _accel_over_sampling[n] = 1;
        _accel_raw_sampling_multiplier[n] = ACCEL_RAW_MULTIPLIER;
        // Stricter than the gyro branch: without a stored id the accelerometer counts as
        // uncalibrated, while a gyro keeps its initial true.
        _accel_id_ok[n] = saved && uint32_t((_params[n].*id_param).get()) == id;
    }
    (_params[n].*id_param).set(int32_t(id));
    instance = n;
    count++;
    return true;
}

bool ZV_InertialSensor::register_gyro(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id)
{
    return register_instance(true, instance, raw_sample_rate_hz, id);
}

bool ZV_InertialSensor::register_accel(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id)
{
    return register_instance(false, instance, raw_sample_rate_hz, id);
}

// Gives the index the next registration would get, without claiming it. When the table is full
// that index is out of range and the result is false.
bool ZV_InertialSensor::get_gyro_instance(uint8_t &instance) const
{
    instance = _gyro_count;
    return _gyro_count < INS_MAX_INSTANCES;
}

bool ZV_InertialSensor::get_accel_instance(uint8_t &instance) const
{
    instance = _accel_count;
    return _accel_count < INS_MAX_INSTANCES;
}

// loop_rate_hz must not be 0, since the period is an integer division by it. At 400 Hz the period
// is 2500 us and delta times are capped at 25 ms.
void ZV_InertialSensor::init(uint16_t loop_rate_hz)
{
    _loop_rate = loop_rate_hz;
    _loop_delta_t = 1.0f / loop_rate_hz;
    _loop_delta_t_max = 10.0f / loop_rate_hz;
    for (ZV_InertialSensor_HarmonicNotch &notch : harmonic_notches) {
        notch.params.init();
    }

    if (_gyro_count == 0 && _accel_count == 0) {
        _start_backends();
    }

    // A watchdog reset can strike while the vehicle is moving, and gyro offsets taken in motion
    // would be wrong, so the calibration is skipped then.
    if (_gyro_cal_timing.get() != 0 && !hal.util->was_watchdog_reset()) {
        _init_gyro();
    }

    // Set after the gyro calibration, so that the first main-loop pass takes the start branch of
    // wait_for_sample() whatever ran before.
    _sample_period_usec = 1000000U / loop_rate_hz;
    _delta_time = 0.0f;
    _next_sample_usec = 0;
    _last_sample_usec = 0;
    _have_sample = false;

    batchsampler.init();
    init_notches();
}

// Counts the use parameters, not the registered sensors, so a slot marked for use counts even when
// its sensor is absent.
uint8_t ZV_InertialSensor::used_imu_count() const
{
    uint8_t n = 0;
    for (const InstanceParams &p : _params) {
        if (p.use.get() != 0) {
            n++;
        }
    }
    return n;
}

uint32_t ZV_InertialSensor::count_notches() const
{
    uint32_t count = 0;
    for (const ZV_InertialSensor_HarmonicNotch &notch : harmonic_notches) {
        if (notch.params.enabled()) {
            count += notch.filter_count(used_imu_count());
        }
    }
    return count;
}

// Fixes the centres first, then checks the total against the limit before any filter is set up. If
// config_error() returns, no gyro gets its filters initialised.
void ZV_InertialSensor::init_notches()
{
    for (ZV_InertialSensor_HarmonicNotch &notch : harmonic_notches) {
        if (notch.params.enabled()) {
            notch.set_fixed_centre();
        }
    }

    const uint32_t count = count_notches();
    if (count > MAX_NOTCH_FILTERS) {
        char text[48];
        ZV_HAL::Util::snprintf(text, sizeof(text), "Too many notches: %u > %u", unsigned(count),
                               unsigned(MAX_NOTCH_FILTERS));
        _hooks->config_error(text);
        return;
    }

    for (uint8_t i = 0; i < get_gyro_count(); i++) {
        if (_params[i].use.get() == 0) {
            continue;
        }
        for (ZV_InertialSensor_HarmonicNotch &notch : harmonic_notches) {
            if (notch.params.enabled()) {
                notch.init_filter(i, _gyro_raw_sample_rates[i]);
            }
        }
    }
}

// Adds to the caller's masks instead of replacing them, so samples that arrive in different polls
// of one pass count together. Returns true once at least one gyro and one accelerometer have
// delivered.
bool ZV_InertialSensor::poll_for_samples(uint8_t &gyro_available, uint8_t &accel_available)
{
    for (uint8_t i = 0; i < _backend_count; i++) {
        _backends[i]->accumulate();
    }
    for (uint8_t i = 0; i < get_gyro_count(); i++) {
        if (_new_gyro_data[i]) {
            const uint8_t bit = uint8_t(1U << i);
            gyro_available |= bit;
            // An instance that delivers is waited for from now on, unless its use parameter is 0;
            // such a sensor still counts as available but never holds up the loop.
            _gyro_wait_mask =
                _params[i].use.get() != 0 ? uint8_t(_gyro_wait_mask | bit) : uint8_t(_gyro_wait_mask & ~bit);
        }
    }
    for (uint8_t i = 0; i < get_accel_count(); i++) {
        if (_new_accel_data[i]) {
            const uint8_t bit = uint8_t(1U << i);
            accel_available |= bit;
            _accel_wait_mask =
                _params[i].use.get() != 0 ? uint8_t(_accel_wait_mask | bit) : uint8_t(_accel_wait_mask & ~bit);
        }
    }
    return gyro_available != 0 && accel_available != 0;
}

// Sleeps until the pass is due, then polls until the awaited IMUs have delivered. A second call in
// the same pass returns at once. _have_sample is set even after a timeout, so the pass goes on
// without data.
void ZV_InertialSensor::wait_for_sample()
{
    if (_have_sample) {
        return;
    }

    uint32_t now = ZV_HAL::micros();
    // Start of a new time grid. The last sample is placed one period back, so the first
    // _delta_time is a period plus the wait. The _delta_time test keeps a next time that wraps to
    // exactly 0 in mid-run from being mistaken for a start.
    if (_next_sample_usec == 0 && _delta_time <= 0.0f) {
        _last_sample_usec = now - _sample_period_usec;
        _next_sample_usec = now + _sample_period_usec;
    } else if (_next_sample_usec - now > _sample_period_usec) {
        // Late, or far early: slightly late keeps the grid, anything else starts a new one.
        if (now - _next_sample_usec < (_sample_period_usec >> 3)) {
            // With a 2500 us period this takes a lateness below 312 us. Adding to the old target,
            // not to now, keeps small delays from piling up.
            _next_sample_usec += _sample_period_usec;
        } else {
            // A target far ahead lands here too, because the unsigned now - _next_sample_usec then
            // wraps to a huge number.
            _next_sample_usec = now + _sample_period_usec;
        }
    } else {
        hal.scheduler->delay_microseconds_boost(uint16_t(_next_sample_usec - now));
        _next_sample_usec += _sample_period_usec;
    }

    // A dead IMU holds each pass up only until the poll limit; losing every IMU would hold the
    // loop (ground link, servos) for ever, so that wait ends after a few periods.
    const uint32_t period_us = uint32_t(_loop_delta_t * 1.0e6f);
    const uint32_t poll_limit = uint8_t(period_us / POLLS_PER_US);
    uint32_t timeout_us = period_us * SAMPLE_WAIT_TIMEOUT_PERIODS;
    if (timeout_us < SAMPLE_WAIT_TIMEOUT_MIN_US) {
        timeout_us = SAMPLE_WAIT_TIMEOUT_MIN_US;
    }
    const uint32_t wait_start = ZV_HAL::micros();
    uint8_t gyro_available = 0;
    uint8_t accel_available = 0;
    for (uint32_t polls = 0;; polls++) {
        if (poll_for_samples(gyro_available, accel_available)) {
            // At the limit one gyro and one accelerometer are enough. A wait mask of 0b11 with
            // 0b01 available shrinks to 0b01, so later passes do not wait for the silent IMU until
            // poll_for_samples() sees it deliver and sets its bit again.
            if (polls >= poll_limit) {
                _gyro_wait_mask &= gyro_available;
                _accel_wait_mask &= accel_available;
                break;
            }
            // Before the limit every awaited instance must have delivered: mask 0b11 with 0b01
            // available leaves 0b10, and polling goes on.
            if ((_gyro_wait_mask & ~gyro_available) == 0 && (_accel_wait_mask & ~accel_available) == 0) {
                break;
            }
        }
        // period_us is 0 until init() has set the loop rate, and then no timeout applies.
        if (period_us != 0 && ZV_HAL::micros() - wait_start >= timeout_us) {
            _sample_timeouts++;
            // One message per outage; the flag is cleared below once a pass has both a gyro and an
            // accelerometer sample.
            if (!_samples_missing_reported) {
                _samples_missing_reported = true;
                ZV_HAL::send_status_text(2, "INS: no samples from any IMU");
            }
            break;
        }
        hal.scheduler->delay_microseconds_boost(POLL_INTERVAL_US);
    }
    if (gyro_available != 0 && accel_available != 0) {
        _samples_missing_reported = false;
    }

    now = ZV_HAL::micros();
    // Measured from the end of one wait to the end of the next, so an overrun shows up here and
    // not the nominal period.
    _delta_time = float(now - _last_sample_usec) * 1.0e-6f;
    _last_sample_usec = now;
    _have_sample = true;
}

void ZV_InertialSensor::update()
{
    wait_for_sample();

    // Cleared before the backends run, so a sensor whose backend publishes nothing in this pass
    // reads as unhealthy and its deltas as invalid.
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        _gyro_healthy[i] = false;
        _accel_healthy[i] = false;
        _delta_velocity_valid[i] = false;
        _delta_angle_valid[i] = false;
    }
    for (uint8_t i = 0; i < _backend_count; i++) {
        _backends[i]->update();
    }
    update_health();

    _last_update_usec = ZV_HAL::micros();
    _have_sample = false;
}

// Compares each error count with a baseline taken during start-up, so errors from sensor bring-up
// are not held against it. Must run after the backends have set the healthy flags, which it can
// only take away.
void ZV_InertialSensor::update_health()
{
    if (!_startup_error_counts_set) {
        for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
            _gyro_startup_error_count[i] = _gyro_error_count[i];
            _accel_startup_error_count[i] = _accel_error_count[i];
        }
        const uint32_t now_ms = ZV_HAL::millis();
        // 0 means the window has not begun. Until more than 2000 ms have passed, the baseline
        // follows the counts on each call, and after that it can only go down.
        if (_startup_ms == 0) {
            _startup_ms = now_ms;
        } else if (now_ms - _startup_ms > STARTUP_ERROR_WINDOW_MS) {
            _startup_error_counts_set = true;
        }
    }

    bool have_zero_gyro_error = false;
    bool have_zero_accel_error = false;
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        // If a count drops below its baseline, the baseline goes down with it; otherwise new
        // errors would stay hidden until the old level was reached again.
        if (_gyro_error_count[i] < _gyro_startup_error_count[i]) {
            _gyro_startup_error_count[i] = _gyro_error_count[i];
        }
        if (_accel_error_count[i] < _accel_startup_error_count[i]) {
            _accel_startup_error_count[i] = _accel_error_count[i];
        }
        if (_gyro_healthy[i] && _gyro_error_count[i] <= _gyro_startup_error_count[i]) {
            have_zero_gyro_error = true;
        }
        if (_accel_healthy[i] && _accel_error_count[i] <= _accel_startup_error_count[i]) {
            have_zero_accel_error = true;
        }
    }

    // A sensor that keeps collecting errors is distrusted only while a clean one is at hand.
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        // With a baseline of 3, a gyro at 5 errors is marked unhealthy if the other is healthy and
        // clean. If both have new errors, both stay healthy.
        if (_gyro_healthy[i] && _gyro_error_count[i] > _gyro_startup_error_count[i] && have_zero_gyro_error) {
            _gyro_healthy[i] = false;
        }
        if (_accel_healthy[i] && _accel_error_count[i] > _accel_startup_error_count[i] && have_zero_accel_error) {
            _accel_healthy[i] = false;
        }
    }

    // Slot 0 is preferred. If neither slot qualifies, the previous choice stays, so the getters
    // without an index keep pointing at a real slot.
    if (_gyro_healthy[0] && _params[0].use.get() != 0) {
        _first_usable_gyro = 0;
    } else if (_gyro_healthy[1] && _params[1].use.get() != 0) {
        _first_usable_gyro = 1;
    }
    if (_accel_healthy[0] && _params[0].use.get() != 0) {
        _first_usable_accel = 0;
    } else if (_accel_healthy[1] && _params[1].use.get() != 0) {
        _first_usable_accel = 1;
    }
}

// Prefers the angle the backend integrated and falls back to the current rate times the pass time.
// The interval is written even when the result is false, except for an index out of range.
bool ZV_InertialSensor::get_delta_angle(uint8_t i, Vector3f &delta_angle, float &delta_angle_dt) const
{
    if (i >= INS_MAX_INSTANCES) {
        return false;
    }
    delta_angle_dt = _delta_angle_valid[i] && _delta_angle_dt[i] > 0.0f ? _delta_angle_dt[i] : _delta_time;
    // Ten loop periods at most, so a long stall does not become one huge integration step.
    delta_angle_dt = fminf(delta_angle_dt, _loop_delta_t_max);
    if (_delta_angle_valid[i]) {
        delta_angle = _delta_angle[i];
        return true;
    }
    if (i < _gyro_count && _gyro_healthy[i]) {
        delta_angle = _gyro[i] * fminf(_delta_time, _loop_delta_t_max);
        return true;
    }
    return false;
}

bool ZV_InertialSensor::get_delta_velocity(uint8_t i, Vector3f &delta_velocity, float &delta_velocity_dt) const
{
    if (i >= INS_MAX_INSTANCES) {
        return false;
    }
    delta_velocity_dt =
        _delta_velocity_valid[i] && _delta_velocity_dt[i] > 0.0f ? _delta_velocity_dt[i] : _delta_time;
    delta_velocity_dt = fminf(delta_velocity_dt, _loop_delta_t_max);
    if (_delta_velocity_valid[i]) {
        delta_velocity = _delta_velocity[i];
        return true;
    }
    if (i < _accel_count && _accel_healthy[i]) {
        delta_velocity = _accel[i] * fminf(_delta_time, _loop_delta_t_max);
        return true;
    }
    return false;
}

// Without any gyro the loop finds no fault, so the count decides and the result is false.
bool ZV_InertialSensor::get_gyro_health_all() const
{
    for (uint8_t i = 0; i < get_gyro_count(); i++) {
        if (!_gyro_healthy[i]) {
            return false;
        }
    }
    return get_gyro_count() > 0;
}

bool ZV_InertialSensor::get_accel_health_all() const
{
    for (uint8_t i = 0; i < get_accel_count(); i++) {
        if (!_accel_healthy[i]) {
            return false;
        }
    }
    return get_accel_count() > 0;
}

bool ZV_InertialSensor::use_gyro(uint8_t i) const
{
    return i < INS_MAX_INSTANCES && i < _gyro_count && _gyro_healthy[i] && _params[i].use.get() != 0;
}

bool ZV_InertialSensor::use_accel(uint8_t i) const
{
    return i < INS_MAX_INSTANCES && i < _accel_count && _accel_healthy[i] && _params[i].use.get() != 0;
}

bool ZV_InertialSensor::gyro_calibrated_ok_all() const
{
    for (uint8_t i = 0; i < get_gyro_count(); i++) {
        if (!_gyro_cal_ok[i]) {
            return false;
        }
    }
    // A stored id without its sensor: the calibration belongs to a different set-up.
    for (uint8_t i = get_gyro_count(); i < INS_MAX_INSTANCES; i++) {
        if (_params[i].gyro_id.get() != 0) {
            return false;
        }
    }
    return get_gyro_count() > 0;
}

// An offset or scale of exactly zero is taken as never calibrated. For slots without a sensor the
// test is reversed: their id and offset must be zero and their scale all zeros or all ones.
bool ZV_InertialSensor::accel_calibrated_ok_all() const
{
    for (uint8_t i = 0; i < get_accel_count(); i++) {
        if (!_accel_id_ok[i] || _params[i].accel_offset.get().is_zero() || _params[i].accel_scale.get().is_zero()) {
            return false;
        }
    }
    for (uint8_t i = get_accel_count(); i < INS_MAX_INSTANCES; i++) {
        if (_params[i].accel_id.get() != 0 || !_params[i].accel_offset.get().is_zero()) {
            return false;
        }
        const Vector3f &scale = _params[i].accel_scale.get();
        const bool all_zero = is_zero(scale.x) && is_zero(scale.y) && is_zero(scale.z);
        const bool all_one = is_equal(scale.x, 1.0f) && is_equal(scale.y, 1.0f) && is_equal(scale.z, 1.0f);
        if (!all_zero && !all_one) {
            return false;
        }
    }
    return true;
}

bool ZV_InertialSensor::calibrating() const
{
    return _calibrating_accel || _calibrating_gyro || _trimming_accel || _acal_running();
}

uint32_t ZV_InertialSensor::get_accel_clip_count(uint8_t i) const
{
    return i < get_accel_count() ? _accel_clip_count[i] : 0;
}

// The filter holds smoothed squares, so the root brings the level back to m/s/s. Only instance 0
// is measured; other indexes give zeros.
Vector3f ZV_InertialSensor::get_vibration_levels(uint8_t i) const
{
    if (i != 0) {
        return Vector3f();
    }
    const Vector3f &v = _accel_vibe_filter.get();
    return Vector3f(safe_sqrt(v.x), safe_sqrt(v.y), safe_sqrt(v.z));
}

// Clipping is counted for each instance, once per sample however many axes exceed the limit.
void ZV_InertialSensor::calc_vibration_and_clipping(uint8_t instance, const Vector3f &accel, float dt,
                                                    float clip_limit)
{
    if (fabsf(accel.x) > clip_limit || fabsf(accel.y) > clip_limit || fabsf(accel.z) > clip_limit) {
        _accel_clip_count[instance]++;
    }
    // A non-finite sample would stick in both filters for good.
    if (instance != 0 || accel.is_nan() || accel.is_inf()) {
        return;
    }
    // The 5 Hz filter follows the slow part of the acceleration, gravity included, and what
    // remains is vibration. Its square goes through the 2 Hz filter: a steady swing of 2 m/s/s
    // about the floor gives 4, read back as 2.
    const Vector3f floor = _accel_vibe_floor_filter.apply(accel, dt);
    const Vector3f diff = accel - floor;
    _accel_vibe_filter.apply(Vector3f(sq(diff.x), sq(diff.y), sq(diff.z)), dt);
}

// Holds the most negative x acceleration for 500 ms. A value of -30 taken at 1000 ms survives a -5
// at 1200 ms and gives way to whatever sample comes at or after 1500 ms.
void ZV_InertialSensor::set_accel_peak_hold(uint8_t instance, const Vector3f &accel)
{
    if (instance != _first_usable_accel) {
        return;
    }
    const uint32_t now_ms = ZV_HAL::millis();
    if (accel.x < _peak_hold_state.accel_peak_hold_neg_x || now_ms >= _peak_hold_state.accel_peak_hold_neg_x_age_ms) {
        _peak_hold_state.accel_peak_hold_neg_x = accel.x;
        _peak_hold_state.accel_peak_hold_neg_x_age_ms = now_ms + 500U;
    }
}

bool ZV_InertialSensor::get_output_banner(uint8_t backend_id, char *banner, uint8_t banner_len)
{
    if (backend_id >= INS_MAX_BACKENDS || _backends[backend_id] == nullptr) {
        return false;
    }
    return _backends[backend_id]->get_output_banner(banner, banner_len);
}

void ZV_InertialSensor::Write_IMU() const
{
    _hooks->write_imu_log(*this);
}

// In force until set_hooks() installs a set that overrides it: a configuration error then ends in
// a panic.
void ZV_InertialSensor_Hooks::config_error(const char *text)
{
    ZV_HAL::panic("%s", text);
}

// Creates the sensor object on first use; its constructor stores the pointer that later calls
// return. Null if the allocation fails, so callers have to check.
ZV_InertialSensor *ZV::ins()
{
    ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    if (ins == nullptr) {
        ins = new (std::nothrow) ZV_InertialSensor();
    }
    return ins;
}
