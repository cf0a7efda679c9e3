/*
 * Takes each gyro and accelerometer sample from a driver through rate measurement, timing,
 * integration, filtering and logging, and publishes the result on request. The _notify_new_*
 * methods run once per sample and add to accumulators kept in the shared ZV_InertialSensor;
 * update_gyro() and update_accel() copy those to the published fields and clear them. _sem guards
 * this hand-over together with the filters and the new-data flags. Drivers rotate and correct a
 * vector before notifying, as the notify path does neither. After a FIFO flush they also call the
 * matching fifo_reset method, or the rate estimate would span the lost samples.
 */
#include "sensors/imu/ZV_InertialSensor_Backend.h"

#include "sensors/imu/ZV_InertialSensor_LogRecords.h"

namespace {

// A sample later than this after the previous one starts the integration afresh.
constexpr uint64_t SAMPLE_GAP_RESET_US = 100000;
// Below this rate the sample interval cannot be trusted.
constexpr float MIN_RAW_RATE_HZ = 40.0f;
// For the first 30 s after boot the rate estimates move quickly and the gyro filter is retuned on
// every update.
constexpr uint32_t CONVERGING_MS = 30000;

bool finite(const Vector3f &v)
{
    return !v.is_nan() && !v.is_inf();
}

} // namespace

ZV_InertialSensor_Backend::ZV_InertialSensor_Backend(ZV_InertialSensor &imu) : _imu(imu) {}

bool ZV_InertialSensor_Backend::sensors_converging()
{
    return ZV_HAL::millis() < CONVERGING_MS;
}

// Measures the delivered rate over windows of just over a second. A start_us of 0 means no window
// is open: the sample that opens one is not counted, so count holds intervals between samples.
void ZV_InertialSensor_Backend::_update_sensor_rate(uint16_t &count, uint32_t &start_us, float &rate_hz) const
{
    const uint32_t now = ZV_HAL::micros();
    if (start_us == 0) {
        count = 0;
        start_us = now;
        return;
    }
    count++;
    // Unsigned subtraction keeps the elapsed time right when the 32-bit microsecond clock wraps,
    // roughly every 71 minutes.
    if (now - start_us <= 1000000U) {
        return;
    }
    // Example with a rate of 1600 and 1700 observed: while converging the result is 0.8 * 1600 +
    // 0.2 * 1700 = 1620. Afterwards 1700 is first limited to 1680, giving 0.98 * 1600 + 0.02 *
    // 1680 = 1601.6, so one odd window barely moves the estimate.
    float observed_hz = float(count) * 1.0e6f / float(now - start_us);
    if (sensors_converging()) {
        observed_hz = constrain_float(observed_hz, rate_hz * 0.5f, rate_hz * 2.0f);
        rate_hz = 0.8f * rate_hz + 0.2f * observed_hz;
    } else {
        observed_hz = constrain_float(observed_hz, rate_hz * 0.95f, rate_hz * 1.05f);
        rate_hz = 0.98f * rate_hz + 0.02f * observed_hz;
    }
    count = 0;
    start_us = now;
}

bool ZV_InertialSensor_Backend::sample_interval(float raw_rate_hz, uint64_t &last_sample_us, uint64_t &sample_us,
                                                float &dt) const
{
    // Driver timestamps are used only when both this sample and the previous one have a time.
    // Otherwise the interval comes from the measured rate, 625 us at 1600 Hz, because samples read
    // from a FIFO in one burst arrive almost together and their arrival times say little about
    // their spacing.
    if (sample_us != 0 && last_sample_us != 0) {
        dt = float(sample_us - last_sample_us) * 1.0e-6f;
        last_sample_us = sample_us;
        return true;
    }
    // The caller drops the sample on false. The last sample time is left as it was.
    if (raw_rate_hz < MIN_RAW_RATE_HZ) {
        return false;
    }
    dt = 1.0f / raw_rate_hz;
    // The caller's sample_us is filled in as well, since its gap test and its logging use it
    // afterwards.
    last_sample_us = sample_us = ZV_HAL::micros64();
    return true;
}

void ZV_InertialSensor_Backend::_rotate_and_correct_accel(uint8_t instance, Vector3f &accel) const
{
    accel.rotate(_imu._accel_orientation[instance]);
    // Offset and scale apply after the sensor's own rotation and before the board's, so moving
    // this block would apply them to the wrong axes. During calibration they are left out, so that
    // the calibration sees uncorrected values.
    if (!_imu._calibrating_accel && !_imu._acal_running()) {
        const Vector3f &offset = _imu._params[instance].accel_offset.get();
        const Vector3f &scale = _imu._params[instance].accel_scale.get();
        accel -= offset;
        accel.x *= scale.x;
        accel.y *= scale.y;
        accel.z *= scale.z;
    }
    accel.rotate(_imu._board_orientation);
}

void ZV_InertialSensor_Backend::_rotate_and_correct_gyro(uint8_t instance, Vector3f &gyro) const
{
    gyro.rotate(_imu._gyro_orientation[instance]);
    // While the gyro is being calibrated the old offset stays out; with it subtracted, the
    // calibration would measure only what remains.
    if (!_imu._calibrating_gyro) {
        gyro -= _imu._params[instance].gyro_offset.get();
    }
    gyro.rotate(_imu._board_orientation);
}

bool ZV_InertialSensor_Backend::primary_gyro(uint8_t instance) const
{
    uint8_t primary;
    // Without an answer from the hook, the first usable gyro counts as the primary.
    if (!_imu.hooks().ahrs_primary_gyro(primary)) {
        primary = _imu._first_usable_gyro;
    }
    return instance == primary;
}

// Runs with _sem held by the caller. Enabled notches are applied in list order, each to the output
// of the one before, and the filter with the configured cutoff comes last.
void ZV_InertialSensor_Backend::apply_gyro_filters(uint8_t instance, const Vector3f &gyro)
{
    Vector3f filtered = gyro;
    for (ZV_InertialSensor_HarmonicNotch &notch : _imu.harmonic_notches) {
        if (!notch.params.enabled()) {
            continue;
        }
        const bool on_all = notch.params.has_option(ZV_InertialSensor_NotchParams::Options::EnableOnAllIMUs);
        if ((on_all || primary_gyro(instance)) && !notch.inactive) {
            filtered = notch.filter[instance].apply(filtered);
        } else {
            // Resetting a bypassed notch on each sample means it starts without stale history once
            // this gyro becomes primary or the notch becomes active.
            notch.filter[instance].reset();
        }
    }
    filtered = _imu._gyro_filter[instance].apply(filtered);
    // A NaN or infinity inside a recursive filter would keep feeding back, so the whole chain is
    // reset. _gyro_filtered keeps its last finite value.
    if (!finite(filtered)) {
        _imu._gyro_filter[instance].reset();
        for (ZV_InertialSensor_HarmonicNotch &notch : _imu.harmonic_notches) {
            notch.filter[instance].reset();
        }
        return;
    }
    _imu._gyro_filtered[instance] = filtered;
}

void ZV_InertialSensor_Backend::_notify_new_gyro_raw_sample(uint8_t instance, const Vector3f &gyro, uint64_t sample_us)
{
    ZV_InertialSensor &imu = _imu;
    _update_sensor_rate(imu._sample_gyro_count[instance], imu._sample_gyro_start_us[instance],
                        imu._gyro_raw_sample_rates[instance]);

    // Taken before sample_interval() overwrites the stored time, because the gap test below needs
    // the previous one. It is 0 for the first sample, which therefore counts as a gap once the
    // clock has passed 100 ms.
    const uint64_t last_sample_us = imu._gyro_last_sample_us[instance];
    float dt;
    if (!sample_interval(imu._gyro_raw_sample_rates[instance], imu._gyro_last_sample_us[instance], sample_us, dt)) {
        return;
    }

    // A non-finite sample would poison the delta angle for good: it is filtered (which resets
    // the chain) but never integrated.
    const bool integrate = finite(gyro);
    // Trapezoidal step: the mean of the previous and current rates times the interval. Going from
    // 1.0 to 1.2 rad/s over 625 us adds 1.1 * 0.000625 = 0.0006875 rad.
    Vector3f delta_angle = (gyro + imu._last_raw_gyro[instance]) * (0.5f * dt);
    // Coning: the part of the rotation a sum of small rotations misses.
    Vector3f delta_coning = imu._delta_angle_acc[instance] + imu._last_delta_angle[instance] * (1.0f / 6.0f);
    // % is the vector cross product, so the term vanishes while the rotation axis stays fixed. It
    // uses the angle accumulated before this sample and so has to be computed before the sum is
    // updated.
    delta_coning = (delta_coning % delta_angle) * 0.5f;

    {
        WITH_SEMAPHORE(_sem);
        // After a gap, a finite sample adds neither angle nor time; it only becomes the starting
        // rate for the next trapezoid.
        if (sample_us - last_sample_us > SAMPLE_GAP_RESET_US) {
            imu._delta_angle_acc[instance].zero();
            imu._delta_angle_acc_dt[instance] = 0.0f;
            dt = 0.0f;
            delta_angle.zero();
            // The coning term belongs to the discarded rotation.
            delta_coning.zero();
        }
        if (integrate) {
            imu._delta_angle_acc[instance] += delta_angle + delta_coning;
            imu._delta_angle_acc_dt[instance] += dt;
            imu._last_delta_angle[instance] = delta_angle;
            imu._last_raw_gyro[instance] = gyro;
        }
        apply_gyro_filters(instance, gyro);
        imu._new_gyro_data[instance] = true;
    }

    log_gyro_raw(instance, sample_us, gyro, imu._gyro_filtered[instance]);
}

void ZV_InertialSensor_Backend::_notify_new_accel_raw_sample(uint8_t instance, const Vector3f &accel,
                                                             uint64_t sample_us, bool fsync_set)
{
    ZV_InertialSensor &imu = _imu;
    _update_sensor_rate(imu._sample_accel_count[instance], imu._sample_accel_start_us[instance],
                        imu._accel_raw_sample_rates[instance]);

    const uint64_t last_sample_us = imu._accel_last_sample_us[instance];
    float dt;
    if (!sample_interval(imu._accel_raw_sample_rates[instance], imu._accel_last_sample_us[instance], sample_us, dt)) {
        return;
    }

    const bool integrate = finite(accel);
    imu.calc_vibration_and_clipping(instance, accel, dt, _clip_limit);

    {
        WITH_SEMAPHORE(_sem);
        if (sample_us - last_sample_us > SAMPLE_GAP_RESET_US) {
            imu._delta_velocity_acc[instance].zero();
            imu._delta_velocity_acc_dt[instance] = 0.0f;
            // With dt at zero the first sample after a gap adds no velocity and no time, though it
            // still passes through the filter below.
            dt = 0.0f;
        }
        if (integrate) {
            // Unlike the gyro path there is no averaging with the previous sample: 9.8 m/s/s over
            // 625 us adds 0.006125 m/s.
            imu._delta_velocity_acc[instance] += accel * dt;
            imu._delta_velocity_acc_dt[instance] += dt;
        }
        // As on the gyro side, a non-finite result resets the filter and keeps the last value.
        const Vector3f filtered = imu._accel_filter[instance].apply(accel);
        if (finite(filtered)) {
            imu._accel_filtered[instance] = filtered;
        } else {
            imu._accel_filter[instance].reset();
        }
        imu.set_accel_peak_hold(instance, imu._accel_filtered[instance]);
        imu._new_accel_data[instance] = true;
    }

    const bool post_filter = imu.batchsampler.doing_post_filter_logging();
    log_accel_raw(instance, sample_us, post_filter ? imu._accel_filtered[instance] : accel);
}

void ZV_InertialSensor_Backend::notify_accel_fifo_reset(uint8_t instance)
{
    // The next sample opens a new window. The rate learned so far is kept, so integration carries
    // on with the last estimate.
    _imu._sample_accel_count[instance] = 0;
    _imu._sample_accel_start_us[instance] = 0;
}

void ZV_InertialSensor_Backend::notify_gyro_fifo_reset(uint8_t instance)
{
    _imu._sample_gyro_count[instance] = 0;
    _imu._sample_gyro_start_us[instance] = 0;
}

void ZV_InertialSensor_Backend::log_register_change(uint32_t bus_id, const ZV_HAL::Device::checkreg &reg)
{
    _imu.hooks().write_register_change(bus_id, reg);
}

void ZV_InertialSensor_Backend::Write_raw_sample(uint8_t msgid, uint8_t instance, uint64_t time_us,
                                                 uint64_t sample_us, const Vector3f &v) const
{
    // A sample without a time of its own is logged with the record time in both fields.
    const ins_log::log_raw_sample pkt{
        ins_log::HEAD1, ins_log::HEAD2, msgid, time_us, instance, sample_us != 0 ? sample_us : time_us, v.x, v.y, v.z,
    };
    _imu.hooks().write_log_record(&pkt, uint16_t(sizeof(pkt)));
}

void ZV_InertialSensor_Backend::Write_ACC(uint8_t instance, uint64_t sample_us, const Vector3f &accel) const
{
    Write_raw_sample(ins_log::ACC_MSG, instance, ZV_HAL::micros64(), sample_us, accel);
}

void ZV_InertialSensor_Backend::Write_GYR(uint8_t instance, uint64_t sample_us, const Vector3f &gyro,
                                          bool use_sample_timestamp) const
{
    const uint64_t now_us = ZV_HAL::micros64();
    Write_raw_sample(ins_log::GYR_MSG, instance, use_sample_timestamp ? sample_us : now_us, sample_us, gyro);
}

// The raw-log bit of ACC and GYR at sensor rate is never set in this unit.
bool ZV_InertialSensor_Backend::should_log_imu_raw() const
{
    return false;
}

void ZV_InertialSensor_Backend::log_accel_raw(uint8_t instance, uint64_t sample_us, const Vector3f &accel)
{
    if (should_log_imu_raw()) {
        Write_ACC(instance, sample_us, accel);
    } else if (!_imu.batchsampler.doing_sensor_rate_logging()) {
        _imu.batchsampler.sample(instance, ZV_InertialSensor_BatchSampler::SensorType::Accel, sample_us, accel);
    }
}

void ZV_InertialSensor_Backend::log_gyro_raw(uint8_t instance, uint64_t sample_us, const Vector3f &raw_gyro,
                                             const Vector3f &filtered_gyro)
{
    const uint16_t options = uint16_t(_imu.get_raw_logging_options());
    // Each sample goes either to the raw log or to the batch sampler's branch, never to both.
    const bool raw_logging = (options & RAW_LOG_ALL_GYROS) != 0 ||
                             ((options & RAW_LOG_PRIMARY_GYRO_ONLY) != 0 && primary_gyro(instance)) ||
                             should_log_imu_raw();
    if (raw_logging) {
        // Tested before the post-filter option, which therefore has no effect when this one is
        // set. The filtered copy gets a shifted instance number to keep the two apart: with three
        // gyros, gyro 1 is logged raw as 1 and filtered as 4.
        if ((options & RAW_LOG_PRE_AND_POST_FILTER) != 0) {
            Write_GYR(instance, sample_us, raw_gyro);
            Write_GYR(uint8_t(instance + _imu.get_gyro_count()), sample_us, filtered_gyro);
        } else {
            Write_GYR(instance, sample_us, (options & RAW_LOG_POST_FILTER) != 0 ? filtered_gyro : raw_gyro);
        }
    } else if (!_imu.batchsampler.doing_sensor_rate_logging()) {
        _imu.batchsampler.sample(instance, ZV_InertialSensor_BatchSampler::SensorType::Gyro, sample_us,
                                 _imu.batchsampler.doing_post_filter_logging() ? filtered_gyro : raw_gyro);
    }
}

void ZV_InertialSensor_Backend::update_gyro(uint8_t instance)
{
    ZV_InertialSensor &imu = _imu;
    WITH_SEMAPHORE(_sem);
    // Copying and clearing under one lock means that a sample arriving meanwhile lands wholly in
    // this interval or wholly in the next.
    if (imu._new_gyro_data[instance]) {
        imu._gyro[instance] = imu._gyro_filtered[instance];
        imu._gyro_healthy[instance] = true;
        imu._delta_angle[instance] = imu._delta_angle_acc[instance];
        imu._delta_angle_dt[instance] = imu._delta_angle_acc_dt[instance];
        imu._delta_angle_valid[instance] = true;
        imu._delta_angle_acc[instance].zero();
        imu._delta_angle_acc_dt[instance] = 0.0f;
        imu._new_gyro_data[instance] = false;
    }

    // While the sample rate is still being measured the cutoff follows it.
    const bool converging = sensors_converging();
    if (_last_gyro_filter_hz != imu._gyro_filter_cutoff.get() || converging) {
        imu._gyro_filter[instance].set_cutoff_frequency(imu._gyro_raw_sample_rates[instance],
                                                        imu._gyro_filter_cutoff.get());
        _last_gyro_filter_hz = imu._gyro_filter_cutoff.get();
    }

    for (ZV_InertialSensor_HarmonicNotch &notch : imu.harmonic_notches) {
        if (notch.params.enabled()) {
            notch.update_params(instance, converging, imu._gyro_raw_sample_rates[instance]);
        }
    }
}

void ZV_InertialSensor_Backend::update_accel(uint8_t instance)
{
    ZV_InertialSensor &imu = _imu;
    WITH_SEMAPHORE(_sem);
    if (imu._new_accel_data[instance]) {
        imu._accel[instance] = imu._accel_filtered[instance];
        imu._accel_healthy[instance] = true;
        imu._delta_velocity[instance] = imu._delta_velocity_acc[instance];
        imu._delta_velocity_dt[instance] = imu._delta_velocity_acc_dt[instance];
        imu._delta_velocity_valid[instance] = true;
        imu._delta_velocity_acc[instance].zero();
        imu._delta_velocity_acc_dt[instance] = 0.0f;
        imu._new_accel_data[instance] = false;
    }

    if (_last_accel_filter_hz != imu._accel_filter_cutoff.get()) {
        imu._accel_filter[instance].set_cutoff_frequency(imu._accel_raw_sample_rates[instance],
                                                         imu._accel_filter_cutoff.get());
        _last_accel_filter_hz = imu._accel_filter_cutoff.get();
    }

    if (imu._acal_collecting(instance)) {
        // Undoing the board rotation returns the vector to the frame in which
        // _rotate_and_correct_accel() applies offset and scale, so the calibrator's input matches
        // where its results are used.
        Vector3f delta_velocity = imu._delta_velocity[instance];
        delta_velocity.rotate_inverse(imu._board_orientation);
        imu._acal_new_sample(instance, delta_velocity, imu._delta_velocity_dt[instance]);
    }
}

uint16_t ZV_InertialSensor_Backend::calculate_fast_sampling_backend_rate(uint16_t base_rate_hz,
                                                                         uint16_t max_rate_hz) const
{
    const uint16_t loop_rate = _imu.get_loop_rate_hz();
    // The loop rate sets a floor on the multiplier. With a base of 1000 Hz and a loop of 2400 Hz
    // the floor is 4, so even an exponent of 0 yields 4000 Hz, if the maximum allows it.
    uint16_t min_multiplier = base_rate_hz >= loop_rate ? 1 : 2;
    if (loop_rate > 2U * base_rate_hz) {
        min_multiplier = 4;
    }
    const int8_t exponent = _imu.get_fast_sampling_rate_exponent();
    // Exponents 1 and 2 give 2 and 4; anything lower gives 1 and anything higher gives 8. Handling
    // the ends separately keeps a negative exponent out of the shift, where it would be undefined.
    uint16_t multiplier = exponent <= 0 ? 1 : (exponent >= 3 ? 8 : uint16_t(1U << exponent));
    multiplier = constrain_uint16(multiplier, min_multiplier, 8);
    return constrain_uint16(uint16_t(multiplier * base_rate_hz), base_rate_hz, max_rate_hz);
}
