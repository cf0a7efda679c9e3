// The blocking calibrations of the front end: they run in the main thread and keep the loop
// going through update() while they sample.
#include <new>

#include "core/hal/ZV_HAL.h"
#include "sensors/imu/ZV_InertialSensor.h"

namespace {

// Updates made before sampling, so that readings taken under the old offsets and orientation are
// flushed out.
constexpr uint8_t WARMUP_UPDATES = 5;
// Fifty samples at 5 ms make each averaging run last at least 250 ms.
constexpr uint8_t SAMPLES_PER_TRIAL = 50;
constexpr uint8_t SAMPLE_DELAY_MS = 5;
// With runs of 250 ms, 121 trials bound the gyro calibration at roughly 30 s, and 41 accelerometer
// passes take a little over 10 s.
constexpr int16_t GYRO_CAL_TRIALS = 121;
constexpr int8_t ACCEL_CAL_PASSES = 41;
// The unit moved during a trial when accelerometer 0 changed by more than this.
constexpr float GYRO_CAL_MOTION_MSS = 0.2f;
// Two successive averages must agree within this, 0.1 degrees per second or about 0.00175 rad/s.
constexpr float GYRO_CAL_CONVERGED_RAD_S = 0.1f * DEG_TO_RAD;
constexpr float ACCEL_CAL_CONVERGED_MSS = 0.05f;
constexpr float MAX_TRIM_RAD = 10.0f * DEG_TO_RAD;
constexpr uint32_t RECALIBRATION_HOLDOFF_MS = 4999;

} // namespace

// The unsigned subtraction stays correct when the millisecond counter wraps. The flag keeps a unit
// that has never been calibrated from counting as recent shortly after start-up.
bool ZV_InertialSensor::recent_calibration() const
{
    return _have_calibrated && ZV_HAL::millis() - _last_accel_cal_ms <= RECALIBRATION_HOLDOFF_MS;
}

// Success is judged by the per-gyro flags, not by whether the routine ran. The drift estimate is
// reset because it was learned against the previous offsets.
bool ZV_InertialSensor::calibrate_gyros()
{
    _init_gyro();
    if (!gyro_calibrated_ok_all()) {
        return false;
    }
    _hooks->ahrs_reset_gyro_drift();
    return true;
}

// A true result means that the calibration ran, not that each gyro converged, so fallback offsets
// are saved too.
void ZV_InertialSensor::_init_gyro()
{
    if (_calibrate_gyro_offsets()) {
        _save_gyro_calibration();
    }
}

// Averages the gyros over repeated trials and accepts an offset once two successive averages
// nearly agree. It returns false, with nothing changed, if a calibration is already running;
// otherwise it returns true and leaves the individual results in _gyro_cal_ok.
bool ZV_InertialSensor::_calibrate_gyro_offsets()
{
    if (calibrating()) {
        return false;
    }
    const uint8_t num_gyros = get_gyro_count();
    Vector3f last_average[INS_MAX_INSTANCES], best_avg[INS_MAX_INSTANCES], new_gyro_offset[INS_MAX_INSTANCES];
    float best_diff[INS_MAX_INSTANCES];
    bool converged[INS_MAX_INSTANCES];
    for (uint8_t k = 0; k < INS_MAX_INSTANCES; k++) {
        // With the offset at zero the samples show the full bias; otherwise only the error left by
        // the old offset would be measured.
        _params[k].gyro_offset.set(Vector3f());
        // A negative value marks a gyro that has not had a usable trial yet.
        best_diff[k] = -1.0f;
        converged[k] = false;
    }

    _calibrating_gyro = true;
    _hooks->notify_initialising(true);
    hal.console->printf("Init Gyro");
    const enum Rotation saved_orientation = _board_orientation;
    // Offsets belong to the sensor frame, so the board rotation is switched off while sampling and
    // restored at the end.
    _board_orientation = ROTATION_NONE;

    for (uint8_t c = 0; c < WARMUP_UPDATES; c++) {
        hal.scheduler->delay(SAMPLE_DELAY_MS);
        update();
    }

    uint8_t num_converged = 0;
    for (int16_t trial = 0; trial < GYRO_CAL_TRIALS && num_converged < num_gyros; trial++) {
        EXPECT_DELAY_MS(1000);
        hal.console->printf("*");
        Vector3f gyro_sum[INS_MAX_INSTANCES];
        const Vector3f accel_start = get_accel(0);
        for (uint8_t i = 0; i < SAMPLES_PER_TRIAL; i++) {
            update();
            for (uint8_t k = 0; k < num_gyros; k++) {
                gyro_sum[k] += get_gyro(k);
            }
            hal.scheduler->delay(SAMPLE_DELAY_MS);
        }
        if ((get_accel(0) - accel_start).length() > GYRO_CAL_MOTION_MSS) {
            // A trial with movement is dropped before last_average changes, so the next one is
            // compared with the last still trial.
            continue;
        }
        for (uint8_t k = 0; k < num_gyros; k++) {
            const Vector3f average = gyro_sum[k] / float(SAMPLES_PER_TRIAL);
            const float diff_norm = (last_average[k] - average).length();
            // The midpoint of two successive averages: 0.0100 and 0.0110 rad/s differ by 0.0010,
            // which is under the limit, and give an offset of 0.0105.
            const Vector3f blended = average * 0.5f + last_average[k] * 0.5f;
            // The first usable trial has only the zero vector to compare with, so it serves as a
            // starting point and cannot converge.
            if (best_diff[k] < 0.0f) {
                best_diff[k] = diff_norm;
                best_avg[k] = average;
            } else if (diff_norm < GYRO_CAL_CONVERGED_RAD_S) {
                // While other gyros are still being sampled, a converged one may exchange its
                // offset for a shorter one, but it is counted only once.
                if (!converged[k] || blended.length() < new_gyro_offset[k].length()) {
                    new_gyro_offset[k] = blended;
                }
                if (!converged[k]) {
                    converged[k] = true;
                    num_converged++;
                }
            } else if (diff_norm < best_diff[k]) {
                best_diff[k] = diff_norm;
                best_avg[k] = blended;
            }
            last_average[k] = average;
        }
    }

    hal.console->printf("\n");
    for (uint8_t k = 0; k < num_gyros; k++) {
        if (converged[k]) {
            _params[k].gyro_offset.set(new_gyro_offset[k]);
            _gyro_cal_ok[k] = true;
        } else {
            hal.console->printf("gyro[%u] did not converge: diff=%f dps (expected < %f)\n", unsigned(k),
                                (double)degrees(best_diff[k]), (double)degrees(GYRO_CAL_CONVERGED_RAD_S));
            // The best estimate is used rather than none, while the flag records that it did not
            // meet the limit.
            _params[k].gyro_offset.set(best_avg[k]);
            _gyro_cal_ok[k] = false;
        }
    }

    _board_orientation = saved_orientation;
    _calibrating_gyro = false;
    _hooks->notify_initialising(false);
    _hooks->notify_gyro_calibrated();
    return true;
}

// Saves each offset with the id of the gyro it belongs to. Slots without a gyro are cleared so
// that no old calibration remains for them.
void ZV_InertialSensor::_save_gyro_calibration()
{
    const uint8_t num_gyros = get_gyro_count();
    for (uint8_t i = 0; i < num_gyros; i++) {
        _params[i].gyro_offset.save();
        _params[i].gyro_id.save();
    }
    for (uint8_t i = num_gyros; i < INS_MAX_INSTANCES; i++) {
        _params[i].gyro_offset.set_and_save(Vector3f());
        _params[i].gyro_id.set_and_save(0);
    }
}

// Derives roll and pitch from the direction of gravity. A level unit reads about (0, 0, -9.81) and
// gives zero for both; (0.85, 0, -9.77) gives a pitch of about 5 degrees. Yaw cannot be found this
// way, so trim_rad.z is only checked and kept. On failure trim_rad is unchanged.
bool ZV_InertialSensor::calculate_trim(const Vector3f &accel_sample, Vector3f &trim_rad) const
{
    const float roll = atan2f(-accel_sample.y, -accel_sample.z);
    const float pitch = atan2f(accel_sample.x, sqrtf(sq(accel_sample.y) + sq(accel_sample.z)));
    if (fabsf(roll) > MAX_TRIM_RAD || fabsf(pitch) > MAX_TRIM_RAD || fabsf(trim_rad.z) > MAX_TRIM_RAD) {
        ZV_HAL::send_status_text(6, "trim over maximum of 10 degrees");
        return false;
    }
    trim_rad.x = roll;
    trim_rad.y = pitch;
    ZV_HAL::send_status_text(6, "Trim OK: roll=%.2f pitch=%.2f yaw=%.2f", (double)degrees(trim_rad.x),
                             (double)degrees(trim_rad.y), (double)degrees(trim_rad.z));
    return true;
}

// Measures the attitude of a unit standing level and stores it as the AHRS trim. The gyros are
// calibrated first, and a failure there ends the routine before the trim is touched.
MAV_RESULT ZV_InertialSensor::calibrate_trim()
{
    if (calibrating() || recent_calibration()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    if (!calibrate_gyros()) {
        return MAV_RESULT_FAILED;
    }

    // Starts from the present trim because calculate_trim keeps its yaw part.
    Vector3f trim_rad = _hooks->ahrs_get_trim();
    _trimming_accel = true;
    // At least 1 ms: loop rates above 2 kHz would round the step to nothing.
    uint8_t step_ms = uint8_t(1000.0f / _loop_rate + 0.5f);
    if (step_ms == 0) {
        step_ms = 1;
    }

    MAV_RESULT result = MAV_RESULT_FAILED;
    // Settling and sampling times of about 100 and 400 ms are turned into steps: at 400 Hz the
    // step is 3 ms, giving 33 and 133 steps.
    const uint16_t settle_steps = uint16_t(100U / step_ms);
    const uint16_t sample_steps = uint16_t(400U / step_ms);
    Vector3f accel_sum;
    bool sampled = true;
    for (uint16_t i = 0; i < settle_steps; i++) {
        wait_for_sample();
        update();
        hal.scheduler->delay(step_ms);
    }
    for (uint16_t i = 0; i < sample_steps; i++) {
        wait_for_sample();
        update();
        if (_accel_count == 0 || !get_accel_health(0)) {
            // One unhealthy reading spoils the average, so sampling stops and the trim stays as it
            // was.
            sampled = false;
            break;
        }
        accel_sum += get_accel(0);
        hal.scheduler->delay(step_ms);
    }
    if (sampled && sample_steps > 0 && calculate_trim(accel_sum / float(sample_steps), trim_rad)) {
        _hooks->ahrs_set_trim(trim_rad);
        result = MAV_RESULT_ACCEPTED;
    }

    // Success and failure both pass here, so the flag cannot remain set.
    _trimming_accel = false;
    calibration_done(ZV_HAL::millis());
    return result;
}

// One-position calibration: the unit must stand level and still. It finds offsets only, with all
// scales set to one, and on success clears the AHRS trim. If any accelerometer fails to converge,
// the previous values of all are put back.
MAV_RESULT ZV_InertialSensor::simple_accel_cal()
{
    if (recent_calibration() || calibrating()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    const uint8_t num_accels = get_accel_count();
    EXPECT_DELAY_MS(20000);
    _hooks->notify_initialising(true);
    _calibrating_accel = true;

    const enum Rotation saved_orientation = _board_orientation;
    // Samples are taken in the sensor frame, where the offsets apply, which is why the expected
    // gravity is rotated into that frame below.
    _board_orientation = ROTATION_NONE;
    // What a level unit reads in the sensor frame.
    Vector3f rotated_gravity(0.0f, 0.0f, -GRAVITY_MSS);
    rotated_gravity.rotate_inverse(saved_orientation);

    Vector3f saved_offsets[INS_MAX_INSTANCES], saved_scaling[INS_MAX_INSTANCES];
    for (uint8_t k = 0; k < INS_MAX_INSTANCES; k++) {
        // The old values are kept for the failure path, as the calibration has to run on
        // uncorrected samples.
        saved_offsets[k] = _params[k].accel_offset.get();
        saved_scaling[k] = _params[k].accel_scale.get();
        _params[k].accel_offset.set(Vector3f());
        _params[k].accel_scale.set(Vector3f(1.0f, 1.0f, 1.0f));
    }

    for (uint8_t c = 0; c < WARMUP_UPDATES; c++) {
        hal.scheduler->delay(SAMPLE_DELAY_MS);
        update();
    }

    Vector3f last_average[INS_MAX_INSTANCES], new_accel_offset[INS_MAX_INSTANCES];
    bool converged[INS_MAX_INSTANCES] = {};
    uint8_t num_converged = 0;
    for (int8_t pass = 0; pass < ACCEL_CAL_PASSES && num_converged < num_accels; pass++) {
        hal.console->printf("*");
        Vector3f accel_sum[INS_MAX_INSTANCES];
        for (uint8_t i = 0; i < SAMPLES_PER_TRIAL; i++) {
            update();
            for (uint8_t k = 0; k < num_accels; k++) {
                accel_sum[k] += get_accel(k);
            }
            hal.scheduler->delay(SAMPLE_DELAY_MS);
        }
        for (uint8_t k = 0; k < num_accels; k++) {
            const Vector3f average = accel_sum[k] / float(SAMPLES_PER_TRIAL);
            const float diff_norm = (last_average[k] - average).length();
            // The first pass has no earlier average to compare with, so it only supplies one.
            if (pass != 0 && diff_norm < ACCEL_CAL_CONVERGED_MSS) {
                // Unlike in the gyro calibration, the blended value also becomes the reference for
                // the next pass.
                last_average[k] = average * 0.5f + last_average[k] * 0.5f;
                if (!converged[k] || last_average[k].length() < new_accel_offset[k].length()) {
                    new_accel_offset[k] = last_average[k];
                }
                if (!converged[k]) {
                    converged[k] = true;
                    num_converged++;
                }
            } else {
                last_average[k] = average;
            }
        }
    }

    _board_orientation = saved_orientation;
    MAV_RESULT result = MAV_RESULT_ACCEPTED;
    if (num_converged == num_accels) {
        hal.console->printf("\nPASSED\n");
        for (uint8_t k = 0; k < num_accels; k++) {
            // The offset is the difference from ideal gravity: without rotation, a z average of
            // -9.70 gives -9.70 + 9.81, or about 0.11 m/s/s.
            _params[k].accel_offset.set_and_save(new_accel_offset[k] - rotated_gravity);
            _params[k].accel_scale.save();
            _params[k].accel_id.save();
            _accel_id_ok[k] = true;
        }
        for (uint8_t k = num_accels; k < INS_MAX_INSTANCES; k++) {
            _params[k].accel_offset.set_and_save(Vector3f());
            _params[k].accel_scale.set_and_save(Vector3f());
            _params[k].gyro_offset.set_and_save(Vector3f());
            _params[k].accel_id.set_and_save(0);
        }
        // The trim described the attitude under the old offsets; with the present position taken
        // as level, it starts from zero.
        _hooks->ahrs_set_trim(Vector3f());
    } else {
        hal.console->printf("\nFAILED\n");
        for (uint8_t k = 0; k < INS_MAX_INSTANCES; k++) {
            // Only the working values need restoring, since nothing has been saved before this
            // point.
            _params[k].accel_offset.set(saved_offsets[k]);
            _params[k].accel_scale.set(saved_scaling[k]);
        }
        result = MAV_RESULT_FAILED;
    }

    _calibrating_accel = false;
    // Let the filters settle on the corrected samples before the AHRS starts over.
    const uint32_t settle_start_ms = ZV_HAL::millis();
    while (ZV_HAL::millis() - settle_start_ms < 500U) {
        update();
    }
    _hooks->ahrs_reset();
    _hooks->notify_initialising(false);
    calibration_done(ZV_HAL::millis());
    return result;
}

// Accepts the present accelerometer calibration for the connected sensors. An id of 0 marks a slot
// with no calibration, which is skipped.
void ZV_InertialSensor::force_save_calibration()
{
    for (uint8_t i = 0; i < get_accel_count(); i++) {
        if (_params[i].accel_id.get() != 0) {
            _params[i].accel_id.save();
            _params[i].accel_scale.save();
            _accel_id_ok[i] = true;
        }
    }
}

// The six-position calibration (its manager and one calibrator per accelerometer) attaches
// here: acal_init creates them, acal_update runs the manager while disarmed and cancels it on
// arming, and the sample path hands the calibrators their delta velocities.
void ZV_InertialSensor::acal_init()
{
    if (_acal == nullptr) {
        _acal = new (std::nothrow) ZV_AccelCal;
        ZV_AccelCal::register_client(this);
    }
    if (_accel_calibrator == nullptr) {
        _accel_calibrator = new (std::nothrow) AccelCalibrator[INS_MAX_INSTANCES];
    }
}

// Does nothing until acal_init has created the manager. The long expected delay covers the time
// that a step of the calibration may block.
void ZV_InertialSensor::acal_update()
{
    if (_acal == nullptr) {
        return;
    }
    EXPECT_DELAY_MS(20000);
    _acal->update();
    if (hal.util->get_soft_armed() && _acal->running()) {
        _acal->cancel();
    }
}

// Returns null before acal_init has run and for an index beyond the detected accelerometers, so
// callers must test the result.
AccelCalibrator *ZV_InertialSensor::_acal_get_calibrator(uint8_t i)
{
    return _accel_calibrator != nullptr && i < get_accel_count() ? &_accel_calibrator[i] : nullptr;
}

// Stores the result of each calibrator, then derives a trim from the samples of the first
// position. Slots without a sensor and calibrators that did not succeed have their offset and
// scale cleared.
void ZV_InertialSensor::_acal_save_calibrations()
{
    Vector3f first_sample_sum;
    uint8_t first_sample_count = 0;
    for (uint8_t i = 0; i < INS_MAX_INSTANCES; i++) {
        InstanceParams &p = _params[i];
        if (i >= get_accel_count()) {
            p.accel_id.set_and_save(0);
            p.accel_offset.set_and_save(Vector3f());
            p.accel_scale.set_and_save(Vector3f());
            continue;
        }
        AccelCalibrator &cal = _accel_calibrator[i];
        if (cal.get_status() != ACCEL_CAL_SUCCESS) {
            p.accel_offset.set_and_save(Vector3f());
            p.accel_scale.set_and_save(Vector3f());
            continue;
        }
        Vector3f offset, scale, sample;
        cal.get_calibration(offset, scale);
        p.accel_offset.set_and_save(offset);
        p.accel_scale.set_and_save(scale);
        p.accel_id.save();
        _accel_id_ok[i] = true;
        // The first-position samples are averaged over the successful accelerometers, for use as
        // the level reference.
        if (cal.get_sample_corrected(0, sample)) {
            first_sample_sum += sample;
            first_sample_count++;
        }
    }

    Vector3f trim_rad;
    switch (_trim_option.get()) {
    case 0:
        break;
    case 1:
        if (first_sample_count > 0) {
            Vector3f level = first_sample_sum / float(first_sample_count);
            // The samples are in the sensor frame, while the trim is an attitude of the board, so
            // the rotation must come before calculate_trim.
            level.rotate(_board_orientation);
            _new_trim = calculate_trim(level, trim_rad);
        }
        break;
    case 2: {
        // Counts from 1, so the value 1 selects calibrator 0. Values outside the detected range
        // leave the trim alone.
        const int8_t body = _acc_body_aligned.get();
        Vector3f body_sample;
        if (first_sample_count == 0 || body < 1 || body > get_accel_count() ||
            !_accel_calibrator[body - 1].get_sample_corrected(0, body_sample)) {
            break;
        }
        const Vector3f a = body_sample;
        const Vector3f b = first_sample_sum / float(first_sample_count);
        const Vector3f c = a % b;
        // Builds the shortest rotation from a to b: the scalar part is |a||b| plus the dot
        // product, the vector part is the cross product. Normalising gives the half-angle form
        // without any trigonometry.
        Quaternion q(sqrtf(a.length_squared() * b.length_squared()) + a * b, c.x, c.y, c.z);
        q.normalize();
        trim_rad = Vector3f(q.get_euler_roll(), q.get_euler_pitch(), 0.0f);
        _new_trim = true;
        break;
    }
    default:
        break;
    }
    // The second option does not pass through calculate_trim, so its result meets the 10 degree
    // limit here.
    if (_new_trim && (fabsf(trim_rad.x) > MAX_TRIM_RAD || fabsf(trim_rad.y) > MAX_TRIM_RAD)) {
        hal.console->printf("ERR: Trim over maximum of %.1f degrees!!", (double)10.0f);
        _new_trim = false;
    }
    if (_new_trim) {
        _trim_rad = trim_rad;
    }
    _accel_cal_requires_reboot = true;
}

// Returns the accelerometers to neutral values: zero offset and unit scale leave the samples
// uncorrected.
void ZV_InertialSensor::_acal_event_failure()
{
    for (uint8_t i = 0; i < get_accel_count(); i++) {
        _params[i].accel_offset.set_and_notify(Vector3f());
        _params[i].accel_scale.set_and_notify(Vector3f(1.0f, 1.0f, 1.0f));
    }
}

// Hands out a new trim once: the flag is cleared with the reading, and later calls return false
// and leave trim_rad alone until another calibration supplies one.
bool ZV_InertialSensor::get_new_trim(Vector3f &trim_rad)
{
    if (!_new_trim) {
        return false;
    }
    trim_rad = _trim_rad;
    _new_trim = false;
    return true;
}
