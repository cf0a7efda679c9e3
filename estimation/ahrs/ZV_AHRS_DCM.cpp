/*
 * Tracks attitude by turning a rotation matrix with the gyros and pulling it back towards gravity
 * and a heading source. Each integrated step rotates the matrix, restores its shape, computes new
 * corrections and checks the result, in that order, so a correction found now acts in the next
 * step's rotation. Fast proportional terms and a slow drift term are kept apart, and only the
 * drift term enters the published rate. The accelerometer correction also maintains the velocity
 * and dead-reckoned position that the location and speed queries build on.
 */
#include "estimation/ahrs/ZV_AHRS_DCM.h"

#include <algorithm>

#include "core/hal/ZV_HAL.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "sensors/other/ZV_Airspeed.h"

namespace {

constexpr float GRAVITY_MSS = 9.80665f;
// A step longer than this is not integrated.
constexpr float MAX_STEP_S = 0.2f;
// Without GPS the accelerometer correction waits for this much data.
constexpr float MIN_CORRECTION_TIME_S = 0.2f;
// Floor for both proportional gains; with a gain of zero the gyro error would grow without
// correction.
constexpr float MIN_GAIN = 0.05f;
constexpr float SPIN_RATE_LIMIT = 0.34906584f;  // 20 deg/s
constexpr float GYRO_DRIFT_RATE = 0.00014544411f;  // 0.5 deg/s per minute
constexpr float FAST_GAIN_FACTOR = 8.0f;
constexpr uint32_t FAST_GAIN_MS = 20000;
constexpr uint32_t UNHEALTHY_AFTER_FAILURE_MS = 5000;
constexpr uint32_t WATCHDOG_ATTITUDE_WINDOW_MS = 10000;
// Below this ground speed the GPS course is too noisy to serve as a heading.
constexpr float GPS_SPEED_MIN = 3.0f;
constexpr float GPS_SPEED_RESET = 9.0f;
constexpr uint8_t MAV_SEVERITY_INFO = 6;
constexpr uint8_t FIX_2D = 2;
constexpr uint8_t FIX_3D = 3;

} // namespace

ZV_AHRS_DCM::ZV_AHRS_DCM(ZV_AHRS &ahrs, ZV_Float &kp_yaw, ZV_Float &kp, ZV_Float &gps_gain, ZV_Float &beta,
                         ZV_Int8 &gps_minsats, ZV_Int8 &gps_use, ZV_Int8 &wind_max)
    : ZV_AHRS_Backend(ahrs), _kp_yaw(kp_yaw), _kp(kp), _gps_gain(gps_gain), _beta(beta),
      _gps_minsats(gps_minsats), _gps_use(gps_use), _wind_max(wind_max)
{
    _dcm_matrix.identity();
    _body_dcm_matrix.identity();
}

void ZV_AHRS_DCM::update()
{
    const float delta_t = sensors().ins_delta_time();
    if (delta_t > MAX_STEP_S) {
        // A long gap: start the accelerometer sums afresh.
        for (Vector3f &sum : _ra_sum) {
            sum.zero();
        }
        // Cleared together with the sums, because the correction divides one by the other.
        _ra_deltat = 0.0f;
        return;
    }
    if (!(delta_t > 0.0f)) {
        // No time has passed (the IMU has not timed a pass yet): nothing to integrate.
        return;
    }

    matrix_update();
    normalize();
    drift_correction(delta_t);
    // Comes before the angles are taken, so that a matrix gone bad is rebuilt first and does not
    // reach the outputs.
    check_matrix();

    // _dcm_matrix stays in the board's axes, where the sensors measure. The trimmed copy is for
    // output and for airspeed along the vehicle's nose.
    _body_dcm_matrix = _dcm_matrix * _ahrs.get_rotation_vehicle_body_to_autopilot_body();
    _body_dcm_matrix.to_euler(&_roll, &_pitch, &_yaw);
    _cos_yaw = cosf(_yaw);
    _sin_yaw = sinf(_yaw);

    backup_attitude();

    Location origin;
    if (_ahrs.get_origin(origin)) {
        _last_origin = origin;
    } else {
        // All zeros marks no origin and makes get_origin() fall back to home.
        _last_origin.zero();
    }

    write_log();
}

void ZV_AHRS_DCM::write_log()
{
    const uint32_t now = ZV_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps: a last log at
    // 4294967246 and a present time of 50 give 100, which is due.
    if (now - _last_log_ms < 100) {
        return;
    }
    _last_log_ms = now;
    // Yaw is held from -180 to 180 degrees but logged from 0 to 360, so -90 is written as 270.
    _ahrs.hooks().write_dcm(ZV_HAL::micros64(), degrees(_roll), degrees(_pitch), wrap_360(degrees(_yaw)));
}

void ZV_AHRS_DCM::backup_attitude()
{
    // Refreshed at each integrated step, so that after a watchdog restart reset() can resume from
    // the last attitude instead of levelling in flight.
    ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    pd.roll_rad = _roll;
    pd.pitch_rad = _pitch;
    pd.yaw_rad = _yaw;
}

void ZV_AHRS_DCM::get_results(Estimates &results)
{
    results.roll_rad = _roll;
    results.pitch_rad = _pitch;
    results.yaw_rad = _yaw;
    results.dcm_matrix = _body_dcm_matrix;
    results.gyro_estimate = _omega;
    results.gyro_drift = _omega_I;
    results.accel_ef = _accel_ef;
    // No accelerometer bias is estimated here, so zero is reported.
    results.accel_bias.zero();
    results.location_valid = get_location(results.location);
}

void ZV_AHRS_DCM::reset_gyro_drift()
{
    _omega_I.zero();
    // The pending sum has to go as well; otherwise the next five-second transfer would put the old
    // drift back into _omega_I.
    _omega_I_sum.zero();
    _omega_I_sum_time = 0.0f;
}

void ZV_AHRS_DCM::matrix_update()
{
    const uint8_t gyro = get_primary_gyro_index();
    Vector3f delta_angle;
    float dangle_dt = 0.0f;
    // The angle gathered over the sample is turned into a mean rate so that the corrections, which
    // are rates, can be added. Without a valid sample the matrix is not rotated in this step.
    if (sensors().ins_delta_angle(gyro, delta_angle, dangle_dt) && dangle_dt > 0.0f) {
        _omega = delta_angle / dangle_dt;
        // Drift is added, not subtracted, so _omega_I is the negative of the gyro bias: a gyro
        // reading 0.01 rad/s at rest is cancelled by -0.01.
        _omega += _omega_I;
        _dcm_matrix.rotate((_omega + _omega_P + _omega_yaw_P) * dangle_dt);
    }
    // Replaces the mean rate with the latest gyro reading plus drift. The proportional terms are
    // left out, since they steer the matrix and are not real motion.
    _omega = sensors().ins_gyro(gyro) + _omega_I;
}

bool ZV_AHRS_DCM::renorm(const Vector3f &a, Vector3f &result)
{
    // A row of length 0.98 gives a factor of about 1.02. When the factor is refused, result is
    // left as it was and the caller has to recover.
    const float renorm_val = 1.0f / a.length();
    _renorm_val_sum += renorm_val;
    _renorm_val_count++;
    if (!renorm_factor_ok(renorm_val)) {
        return false;
    }
    result = a * renorm_val;
    return true;
}

void ZV_AHRS_DCM::normalize()
{
    // For perpendicular rows this dot product is zero; any remainder is split equally between the
    // two. With a = (1, 0, 0) and b = (0.02, 1, 0) the error is 0.02, and the rows become (0.9998,
    // -0.01, 0) and (0.01, 1, 0), whose product is only about -0.000002. Both are worked out
    // before either row is overwritten.
    const float error = _dcm_matrix.a * _dcm_matrix.b;
    const Vector3f t0 = _dcm_matrix.a - (_dcm_matrix.b * (0.5f * error));
    const Vector3f t1 = _dcm_matrix.b - (_dcm_matrix.a * (0.5f * error));
    // The cross product makes the third row perpendicular to both others, so its own error needs
    // no separate treatment.
    const Vector3f t2 = t0 % t1;
    // Evaluation stops at the first refusal, which can leave new and old rows mixed; the reset
    // then rebuilds the whole matrix from the last angles.
    if (!renorm(t0, _dcm_matrix.a) || !renorm(t1, _dcm_matrix.b) || !renorm(t2, _dcm_matrix.c)) {
        record_failure();
        reset(true);
    }
}

void ZV_AHRS_DCM::check_matrix()
{
    if (_dcm_matrix.is_nan()) {
        reset(true);
        return;
    }
    // In a rotation matrix this element is minus the sine of pitch, so it has to lie between -1
    // and 1.
    if (!(_dcm_matrix.c.x < 1.0f && _dcm_matrix.c.x > -1.0f)) {
        // An out-of-range element means the matrix drifted; renormalise and look again.
        normalize();
        if (_dcm_matrix.is_nan() || fabsf(_dcm_matrix.c.x) > 10.0f) {
            reset(true);
        }
    }
}

void ZV_AHRS_DCM::record_failure()
{
    // Starts the five seconds during which healthy() answers false; a later failure starts them
    // again.
    _last_failure_ms = ZV_HAL::millis();
}

void ZV_AHRS_DCM::reset(bool recover_eulers)
{
    // Corrections belong to the attitude being dropped, so they must not act on the new one.
    _omega_I.zero();
    _omega_P.zero();
    _omega_yaw_P.zero();
    _omega.zero();

    // The time limit confines this to start-up. A reset later in the same run must not jump back
    // to the attitude from before the restart.
    if (hal.util->was_watchdog_reset() && ZV_HAL::millis() < WATCHDOG_ATTITUDE_WINDOW_MS) {
        const ZV_HAL::Util::PersistentData &pd = hal.util->last_persistent_data;
        _roll = pd.roll_rad;
        _pitch = pd.pitch_rad;
        _yaw = pd.yaw_rad;
        _dcm_matrix.from_euler(_roll, _pitch, _yaw);
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Restored watchdog attitude %.0f %.0f %.0f",
                                 (double)degrees(_roll), (double)degrees(_pitch), (double)degrees(_yaw));
    } else if (recover_eulers && isfinite(_roll) && isfinite(_pitch) && isfinite(_yaw)) {
        // The finite test guards this path: angles that are not numbers would rebuild a broken
        // matrix, so they fall through to levelling by gravity.
        _dcm_matrix.from_euler(_roll, _pitch, _yaw);
    } else {
        // Level from gravity; wait a little for a sample that looks like rest.
        const uint8_t accel_index = get_primary_accel_index();
        Vector3f initAccVec = sensors().ins_accel(accel_index);
        uint8_t counter = 0;
        // Rest reads about 9.8 m/s², so 9 to 11 is accepted. At most 20 further samples are
        // awaited, after which the last one is used as it is.
        while ((initAccVec.length() < 9.0f || initAccVec.length() > 11.0f) && counter++ < 20) {
            sensors().ins_wait_for_sample();
            sensors().ins_update();
            initAccVec = sensors().ins_accel(accel_index);
        }
        // Below 5 m/s² the direction says little about tilt, so level is assumed. Level rest reads
        // about (0, 0, -9.8) and gives zero roll and pitch; nose up by 30 degrees reads x = 4.9
        // and z = -8.5, and atan2 returns 30 degrees.
        if (initAccVec.length() > 5.0f) {
            _pitch = atan2f(initAccVec.x, sqrtf(sq(initAccVec.y) + sq(initAccVec.z)));
            _roll = atan2f(-initAccVec.y, -initAccVec.z);
        } else {
            _roll = 0.0f;
            _pitch = 0.0f;
        }
        // Gravity holds no heading; yaw starts at zero and is left to the yaw correction.
        _yaw = 0.0f;
        _dcm_matrix.from_euler(_roll, _pitch, 0.0f);
    }

    _cos_yaw = cosf(_yaw);
    _sin_yaw = sinf(_yaw);
    // Opens the 20-second window in which use_fast_gains() speeds up convergence while disarmed.
    _last_startup_ms = ZV_HAL::millis();
}

float ZV_AHRS_DCM::P_gain(float spin_rate)
{
    // The gain is 1 up to 50 deg/s, then grows in proportion to 10 at 500 and stays there; 200
    // deg/s gives 4. Faster rotation builds up gyro error faster, so it needs a stronger pull.
    if (spin_rate < radians(50.0f)) {
        return 1.0f;
    }
    if (spin_rate > radians(500.0f)) {
        return 10.0f;
    }
    return spin_rate / radians(50.0f);
}

float ZV_AHRS_DCM::yaw_gain() const
{
    const float VdotEFmag = _accel_ef.xy().length();
    // Falls from 0.9 with no horizontal acceleration to 0.1 at 4 m/s², where it meets the constant
    // below without a jump.
    if (VdotEFmag <= 4.0f) {
        return 0.2f * (4.5f - VdotEFmag);
    }
    return 0.1f;
}

bool ZV_AHRS_DCM::have_gps() const
{
    return sensors().gps_status() >= FIX_2D && _gps_use.get() != 0;
}

bool ZV_AHRS_DCM::yaw_source_available() const
{
    return sensors().compass_use_for_yaw();
}

bool ZV_AHRS_DCM::use_fast_gains() const
{
    return !hal.util->get_soft_armed() && (ZV_HAL::millis() - _last_startup_ms) < FAST_GAIN_MS;
}

bool ZV_AHRS_DCM::ins_healthy() const
{
    const uint8_t gyro = get_primary_gyro_index();
    const uint8_t accel = get_primary_accel_index();
    // The indexes are checked against the counts before health is asked for them.
    return gyro < sensors().ins_gyro_count() && accel < sensors().ins_accel_count() &&
           sensors().ins_gyro_healthy(gyro) && sensors().ins_accel_healthy(accel);
}

bool ZV_AHRS_DCM::use_compass()
{
    if (!sensors().compass_use_for_yaw()) {
        return false;
    }
    // Without forward flight the nose need not point along the course, so GPS cannot contradict
    // the compass.
    if (!_ahrs.get_fly_forward() || !have_gps()) {
        return true;
    }
    const float ground_speed = sensors().gps_ground_speed();
    if (ground_speed < GPS_SPEED_MIN) {
        return true;
    }
    // Moving forward: distrust a compass far off the GPS course unless wind explains it.
    const float error = fabsf(wrap_180(degrees(_yaw) - sensors().gps_ground_course()));
    const uint32_t now = ZV_HAL::millis();
    // At a ground speed of 10 m/s, an error of 60 degrees counts against the compass only if the
    // wind estimate is below 8 m/s. The disagreement must then outlast two seconds, so a brief
    // turn or noisy fix does not switch the heading source.
    if (error > 45.0f && _wind.length() < ground_speed * 0.8f) {
        if (now - _last_consistent_heading > 2000) {
            return false;
        }
    } else {
        _last_consistent_heading = now;
    }
    return true;
}

float ZV_AHRS_DCM::yaw_error_compass()
{
    const Vector3f mag = sensors().compass_field();
    Vector2f rb = _dcm_matrix.mulXY(mag);
    // A field with almost no horizontal part gives no heading, and 0 asks for no correction.
    if (rb.length() < FLT_EPSILON) {
        return 0.0f;
    }
    rb.normalize();
    if (rb.is_inf()) {
        return 0.0f;
    }
    const float declination = sensors().compass_declination();
    // The reference direction is recomputed only when the declination changes, which saves two
    // trigonometric calls per sample.
    if (!is_equal(declination, _last_declination)) {
        _last_declination = declination;
        _mag_earth = Vector2f(cosf(declination), sinf(declination));
    }
    // The cross product of two unit vectors is the sine of the angle between them, signed by the
    // side: with no declination, a field at (0.98, -0.17) gives 0.17, about 10 degrees.
    return rb % _mag_earth;
}

void ZV_AHRS_DCM::drift_correction_yaw()
{
    if (sensors().compass_calibrating()) {
        return;
    }

    bool new_value = false;
    float yaw_error = 0.0f;
    float yaw_deltat = 0.0f;

    if (use_compass()) {
        const uint32_t last_update = sensors().compass_last_update_usec();
        // Acts once per compass sample; repeating an old one would count its error several times.
        if (last_update != _compass_last_update) {
            yaw_deltat = float(last_update - _compass_last_update) * 1.0e-6f;
            _compass_last_update = last_update;
            if (!_have_initial_yaw && sensors().compass_read()) {
                float roll, pitch;
                // Roll and pitch are kept and only yaw is replaced, since the tilt found from
                // gravity is still good.
                _dcm_matrix.to_euler(&roll, &pitch, nullptr);
                _dcm_matrix.from_euler(roll, pitch, sensors().compass_heading(_dcm_matrix));
                _omega_yaw_P.zero();
                _have_initial_yaw = true;
            }
            new_value = true;
            yaw_error = yaw_error_compass();
            // Keeps the GPS time current while the compass is in charge. Otherwise a switch to GPS
            // course would see a gap of over 20 seconds and snap the heading at once.
            _gps_last_update = sensors().gps_last_fix_time_ms();
        }
    } else if (_ahrs.get_fly_forward() && have_gps()) {
        const uint32_t fix_ms = sensors().gps_last_fix_time_ms();
        const float ground_speed = sensors().gps_ground_speed();
        if (fix_ms != _gps_last_update && ground_speed >= GPS_SPEED_MIN) {
            yaw_deltat = float(fix_ms - _gps_last_update) * 1.0e-3f;
            _gps_last_update = fix_ms;
            new_value = true;
            const float gps_course_rad = radians(sensors().gps_ground_course());
            // Wrapped to the short way round: course 350 and yaw 10 degrees give -20, not 340.
            const float yaw_error_rad = wrap_PI(gps_course_rad - _yaw);
            // A sine, to match the scale of the compass error. The heading is replaced outright
            // below only after the unwrapped test there: 1.047 rad is 60 degrees.
            yaw_error = sinf(yaw_error_rad);
            // Far off, long unheard or never set: take the course outright.
            if (!_have_initial_yaw || yaw_deltat > 20.0f ||
                (ground_speed >= GPS_SPEED_RESET && fabsf(yaw_error_rad) >= 1.047f)) {
                float roll, pitch;
                _dcm_matrix.to_euler(&roll, &pitch, nullptr);
                _dcm_matrix.from_euler(roll, pitch, gps_course_rad);
                _omega_yaw_P.zero();
                _have_initial_yaw = true;
                yaw_error = 0.0f;
            }
        }
    }

    if (!new_value) {
        // With no fresh heading the old correction fades by 3 percent per step, to about half
        // after 23 steps, instead of turning the matrix on stale data.
        _omega_yaw_P *= 0.97f;
        return;
    }

    // Projects an error about the vertical onto the board's z axis: full when level, half at a
    // bank of 60 degrees.
    const float error_z = _dcm_matrix.c.z * yaw_error;
    const float spin_rate = _omega.length();
    if (_kp_yaw.get() < MIN_GAIN) {
        // Writes the raised gain back into the parameter itself, so the setting reads as the
        // minimum from then on.
        _kp_yaw.set(MIN_GAIN);
    }
    _omega_yaw_P.z = error_z * P_gain(spin_rate) * _kp_yaw.get() * yaw_gain();
    if (use_fast_gains()) {
        _omega_yaw_P.z *= FAST_GAIN_FACTOR;
    }
    // Drift is learnt only from closely spaced samples and slow rotation, as fast turns cause
    // errors that look like drift.
    if (yaw_deltat < 2.0f && spin_rate < SPIN_RATE_LIMIT) {
        _omega_I_sum.z += error_z * 0.01f * yaw_deltat;
    }
    _error_yaw = 0.8f * _error_yaw + 0.2f * fabsf(yaw_error);
}

void ZV_AHRS_DCM::drift_correction(float deltat)
{
    drift_correction_yaw();

    // The per-accelerometer arrays hold MAX_ACCELS entries, so further sensors are ignored.
    const uint8_t accel_count = std::min(sensors().ins_accel_count(), MAX_ACCELS);
    for (uint8_t i = 0; i < accel_count; i++) {
        if (!sensors().ins_use_accel(i)) {
            continue;
        }
        Vector3f dv;
        float dv_dt = 0.0f;
        if (sensors().ins_delta_velocity(i, dv, dv_dt) && dv_dt > 0.0f) {
            // Mean acceleration times the step gives a velocity change, turned into earth axes
            // with the attitude of that moment. The sum therefore stays valid while the vehicle
            // turns between corrections.
            _ra_sum[i] += _dcm_matrix * (dv / dv_dt) * deltat;
        }
    }
    _accel_ef = _dcm_matrix * sensors().ins_accel(get_primary_accel_index());
    _ra_deltat += deltat;

    const uint32_t now = ZV_HAL::millis();
    Vector3f velocity;
    uint32_t last_correction_time;
    // Velocity needs a 3D fix and enough satellites, whereas position further down is content with
    // 2D.
    if (have_gps() && sensors().gps_status() >= FIX_3D && sensors().gps_num_sats() >= _gps_minsats.get()) {
        const uint32_t fix_ms = sensors().gps_last_fix_time_ms();
        if (fix_ms == _ra_sum_start) {
            // No new fix since the last correction.
            return;
        }
        velocity = sensors().gps_velocity();
        last_correction_time = fix_ms;
        if (!_have_gps_lock) {
            // First fix after a loss: no acceleration can be taken from it yet.
            _last_velocity = velocity;
        }
        _have_gps_lock = true;
        // Velocity through the air in vehicle axes. Its forward part is remembered so that dead
        // reckoning has a speed once GPS is lost.
        const Vector3f airspeed = _body_dcm_matrix.mul_transpose(velocity - _wind);
        _last_airspeed = std::max(airspeed.x, 0.0f);
    } else {
        if (_ra_deltat < MIN_CORRECTION_TIME_S) {
            return;
        }
        float airspeed = _last_airspeed;
        if (airspeed_sensor_enabled()) {
            airspeed = ZV::airspeed()->get_airspeed();
        }
        // Without GPS velocity the vehicle is taken to move along its nose at the last or measured
        // airspeed, carried by the wind.
        velocity = _dcm_matrix.colx() * airspeed + _wind;
        last_correction_time = now;
        _have_gps_lock = false;
    }

    if (have_gps()) {
        const Location loc = sensors().gps_location();
        _last_lat = loc.lat;
        _last_lng = loc.lng;
        _last_pos_ms = now;
        // A new fix already contains the movement reckoned so far, so the offsets start again from
        // zero.
        _position_offset_north = 0.0f;
        _position_offset_east = 0.0f;
        _have_position = true;
    } else {
        // At 15 m/s north over 0.2 s the offset grows by 3 m.
        _position_offset_north += velocity.x * _ra_deltat;
        _position_offset_east += velocity.y * _ra_deltat;
    }

    // Zero marks the first pass: there is no earlier velocity to compare with, so only the
    // starting point is recorded.
    if (_ra_sum_start == 0) {
        _ra_sum_start = last_correction_time;
        _last_velocity = velocity;
        return;
    }

    // What an accelerometer at rest should show in earth axes, in g: one unit upwards, negative
    // because z points down.
    Vector3f GA_e(0.0f, 0.0f, -1.0f);
    bool using_gps_corrections = false;
    // Turns a summed velocity change into mean g: at rest over 0.2 s the sum is about -1.96 m/s,
    // which scales to -1.
    const float ra_scale = 1.0f / (_ra_deltat * GRAVITY_MSS);
    if (_have_gps_lock || _ahrs.get_fly_forward()) {
        // Remove the vehicle's own acceleration from the reference.
        GA_e += (velocity - _last_velocity) * (_gps_gain.get() * ra_scale);
        // Gaining 1.96 m/s northwards in 0.2 s at a gain of 1 adds 1 g, so the reference (1, 0,
        // -1) becomes (0.71, 0, -0.71). Without this, the acceleration would be taken for a tilt.
        GA_e.normalize();
        if (GA_e.is_inf()) {
            record_failure();
            return;
        }
        using_gps_corrections = true;
    }

    Vector3f error[MAX_ACCELS];
    float error_dirn[MAX_ACCELS] = {};
    int8_t besti = -1;
    float best_error = 0.0f;
    for (uint8_t i = 0; i < accel_count; i++) {
        if (!sensors().ins_accel_healthy(i)) {
            continue;
        }
        _ra_sum[i] *= ra_scale;
        Vector3f GA_b;
        if (using_gps_corrections) {
            // The GPS velocity lags by one fix: compare with the sum of one fix ago.
            GA_b = _ra_delay_buffer[i];
            _ra_delay_buffer[i] = _ra_sum[i];
            // The delay buffer is still empty on the first pass, so the present sum stands in.
            if (GA_b.is_zero()) {
                GA_b = _ra_sum[i];
            }
        } else {
            GA_b = _ra_sum[i];
        }
        // Nothing was gathered for this accelerometer, and a zero vector has no direction to
        // normalise.
        if (GA_b.is_zero()) {
            continue;
        }
        GA_b.normalize();
        if (GA_b.is_inf()) {
            continue;
        }
        // The cross product gives the axis to turn about, with the sine of the misalignment as its
        // length; the dot product below gives the cosine. The accelerometer that agrees best with
        // the reference wins.
        error[i] = GA_b % GA_e;
        error_dirn[i] = GA_b * GA_e;
        const float error_length = error[i].length();
        if (besti == -1 || error_length < best_error) {
            besti = int8_t(i);
            best_error = error_length;
        }
    }
    if (besti == -1) {
        record_failure();
        return;
    }
    // A sine shrinks again beyond 90 degrees: at 170 it is only 0.17. The negative cosine exposes
    // this, and the reported error is set to its maximum.
    if (error_dirn[besti] < 0.0f) {
        // Pointing away from the reference: the error is as large as it gets.
        best_error = 1.0f;
    }
    _active_accel_instance = uint8_t(besti);

    Vector3f err = error[besti];
    // With GPS and a gain of exactly 1, part of the vertical error is kept by the sine of the
    // bank: none when level, half at 30 degrees.
    if (use_compass()) {
        // The compass owns yaw; keep the accelerometers off it.
        err.z = (have_gps() && is_equal(_gps_gain.get(), 1.0f)) ? err.z * sinf(fabsf(_roll)) : 0.0f;
    }
    if (ins_healthy()) {
        // Brought into the board's axes, because matrix_update() adds the correction to gyro
        // rates.
        err = _dcm_matrix.mul_transpose(err);
    } else {
        // With unhealthy sensors no tilt correction is applied, and the matrix runs on the gyros.
        err.zero();
    }
    // Must be caught before it is stored; a bad _omega_P would spoil the matrix at the next
    // rotation.
    if (err.is_nan() || err.is_inf()) {
        check_matrix();
        record_failure();
        return;
    }

    _error_rp = 0.8f * _error_rp + 0.2f * best_error;

    const float spin_rate = _omega.length();
    if (_kp.get() < MIN_GAIN) {
        _kp.set(MIN_GAIN);
    }
    _omega_P = err * (P_gain(spin_rate) * _kp.get());
    if (use_fast_gains()) {
        _omega_P *= FAST_GAIN_FACTOR;
    }
    // Little GPS speed, at least 7 m/s² forwards and a pitch within 30 degrees of level, together.
    if (_ahrs.get_fly_forward() && sensors().gps_status() >= FIX_2D && sensors().gps_ground_speed() < GPS_SPEED_MIN &&
        sensors().ins_accel(get_primary_accel_index()).x >= 7.0f && _pitch > -0.5235988f && _pitch < 0.5235988f) {
        // A launch: the forward acceleration is not a tilt.
        _omega_P *= 0.5f;
    }

    if (spin_rate < SPIN_RATE_LIMIT) {
        // An error of 0.1 over 0.2 s adds about 0.00017 rad/s, so drift follows only lasting
        // errors.
        _omega_I_sum += err * (0.0087f * _ra_deltat);
        _omega_I_sum_time += _ra_deltat;
    }
    // Drift is moved over in portions of at least five seconds, limited by elapsed time: after 5 s
    // each axis may change by about 0.0007 rad/s, or 0.04 deg/s. The z axis also carries what the
    // yaw correction gathered.
    if (_omega_I_sum_time >= 5.0f) {
        const float change_limit = GYRO_DRIFT_RATE * _omega_I_sum_time;
        _omega_I_sum.x = constrain_float(_omega_I_sum.x, -change_limit, change_limit);
        _omega_I_sum.y = constrain_float(_omega_I_sum.y, -change_limit, change_limit);
        _omega_I_sum.z = constrain_float(_omega_I_sum.z, -change_limit, change_limit);
        _omega_I += _omega_I_sum;
        _omega_I_sum.zero();
        _omega_I_sum_time = 0.0f;
    }

    for (Vector3f &sum : _ra_sum) {
        sum.zero();
    }
    _ra_deltat = 0.0f;
    // The next interval starts here; get_location() uses the velocity below to project the
    // position forward.
    _ra_sum_start = last_correction_time;
    _last_velocity = velocity;
}

bool ZV_AHRS_DCM::healthy() const
{
    // Zero means no failure has been recorded.
    return _last_failure_ms == 0 || ZV_HAL::millis() - _last_failure_ms > UNHEALTHY_AFTER_FAILURE_MS;
}

bool ZV_AHRS_DCM::pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const
{
    if (!healthy()) {
        ZV_HAL::Util::snprintf(failure_msg, failure_msg_len, "Not healthy");
        return false;
    }
    return true;
}

void ZV_AHRS_DCM::get_control_limits(float &ekfGndSpdLimit, float &controlScaleXY) const
{
    ekfGndSpdLimit = 50.0f;
    controlScaleXY = 0.5f;
}

bool ZV_AHRS_DCM::get_quaternion(Quaternion &quat) const
{
    quat.from_rotation_matrix(_dcm_matrix);
    return true;
}

bool ZV_AHRS_DCM::get_velocity_NED(Vector3f &vec) const
{
    if (sensors().gps_status() < FIX_3D) {
        return false;
    }
    vec = sensors().gps_velocity();
    return true;
}

bool ZV_AHRS_DCM::get_vert_pos_rate_D(float &velocity) const
{
    Vector3f velned;
    if (get_velocity_NED(velned)) {
        velocity = velned.z;
        return true;
    }
    if (sensors().baro_healthy()) {
        // Climb is positive upwards and this rate downwards, so climbing at 2 m/s returns -2.
        velocity = -sensors().baro_climb_rate();
        return true;
    }
    return false;
}

bool ZV_AHRS_DCM::get_origin(Location &ret) const
{
    ret = _last_origin;
    // Home stands in for a missing origin; if that is all zeros too, the answer is false.
    if (ret.is_zero()) {
        ret = _ahrs.get_home();
    }
    return !ret.is_zero();
}

bool ZV_AHRS_DCM::get_relative_position_NED_origin(Vector3f &vec) const
{
    Location origin;
    Location loc;
    if (!get_origin(origin) || !get_location(loc)) {
        return false;
    }
    vec = origin.get_distance_NED(loc);
    return true;
}

bool ZV_AHRS_DCM::get_relative_position_NE_origin(Vector2f &posNE) const
{
    Vector3f posNED;
    if (!get_relative_position_NED_origin(posNED)) {
        return false;
    }
    posNE = posNED.xy();
    return true;
}

bool ZV_AHRS_DCM::get_relative_position_D_origin(float &posD) const
{
    Vector3f posNED;
    if (!get_relative_position_NED_origin(posNED)) {
        return false;
    }
    posD = posNED.z;
    return true;
}

bool ZV_AHRS_DCM::get_location(Location &loc) const
{
    loc.zero();
    loc.lat = _last_lat;
    loc.lng = _last_lng;
    if (_gps_use.get() == 2 && sensors().gps_status() >= FIX_3D) {
        loc.alt = sensors().gps_location().alt;
    } else {
        // The barometer's metres become centimetres on top of home: 12.5 m above a home of 5000 cm
        // gives 6250.
        loc.alt = int32_t(sensors().baro_altitude() * 100.0f) + _ahrs.get_home().alt;
    }
    loc.offset(_position_offset_north, _position_offset_east);
    if (_have_position) {
        // Makes up for the age of the fix, capped at 0.5 s, plus the receiver's lag: at 20 m/s,
        // 0.1 s of age and 0.2 s of lag move the position 6 m.
        const float dt = std::min(std::max(float(ZV_HAL::millis() - _last_pos_ms) * 0.001f, 0.0f), 0.5f) +
                         sensors().gps_lag_sec();
        loc.offset(_last_velocity.x * dt, _last_velocity.y * dt);
    }
    return _have_position;
}

bool ZV_AHRS_DCM::wind_estimate(Vector3f &wind) const
{
    wind = _wind;
    return true;
}

bool ZV_AHRS_DCM::airspeed_estimate(uint8_t airspeed_index, float &airspeed_ret) const
{
    bool ret;
    if (airspeed_sensor_enabled(airspeed_index)) {
        airspeed_ret = ZV::airspeed()->get_airspeed(airspeed_index);
        ret = true;
    } else {
        // Written even when the result is false.
        airspeed_ret = _last_airspeed;
        ret = _ahrs.wind_estimation_enabled() && have_gps();
    }
    if (ret && _wind_max.get() > 0 && sensors().gps_status() >= FIX_2D) {
        // Keep the estimate within the wind limit of the ground speed, as true airspeed.
        const float gnd_speed = sensors().gps_ground_speed();
        const float eas2tas = get_EAS2TAS();
        float true_airspeed = airspeed_ret * eas2tas;
        // With a ground speed of 20, a limit of 5 and a ratio of 1.1, an airspeed of 30 becomes 33
        // true, is cut to 25 and returns as 22.7.
        true_airspeed = constrain_float(true_airspeed, gnd_speed - _wind_max.get(), gnd_speed + _wind_max.get());
        airspeed_ret = true_airspeed / eas2tas;
    }
    return ret;
}

bool ZV_AHRS_DCM::airspeed_estimate(float &airspeed_ret) const
{
    const ZV_Airspeed *airspeed = ZV::airspeed();
    // Index 0 is only a placeholder without an airspeed front end; the sensor test then fails and
    // the remembered speed is used.
    return airspeed_estimate(airspeed != nullptr ? airspeed->get_primary() : 0, airspeed_ret);
}

Vector2f ZV_AHRS_DCM::groundspeed_vector()
{
    Vector2f gndVelADS;
    Vector2f gndVelGPS;
    float airspeed = 0.0f;
    const bool gotAirspeed = airspeed_estimate(airspeed);
    const bool gotGPS = sensors().gps_status() >= FIX_2D;
    if (gotAirspeed) {
        const Vector2f airspeed_vector(_cos_yaw, _sin_yaw);
        gndVelADS = airspeed_vector * (airspeed * get_EAS2TAS()) + _wind.xy();
    }
    if (gotGPS) {
        const float cog = radians(sensors().gps_ground_course());
        gndVelGPS = Vector2f(cosf(cog), sinf(cog)) * sensors().gps_ground_speed();
    }
    if (gotAirspeed && gotGPS) {
        // GPS for the long term, air data for the short.
        const float beta = _beta.get();
        // With beta 0.1 the slow part takes a tenth of the GPS value per call. The fast part adds
        // changes in air speed and fades by a tenth, so a constant error in wind or airspeed dies
        // out. Both advance per call, so the calling rate sets the response time.
        _lp = gndVelGPS * beta + _lp * (1.0f - beta);
        _hp = (gndVelADS - _lastGndVelADS) + _hp * (1.0f - beta);
        _lastGndVelADS = gndVelADS;
        return _hp + _lp;
    }
    if (gotAirspeed) {
        return gndVelADS;
    }
    if (gotGPS) {
        return gndVelGPS;
    }
    // With neither source valid, the remembered airspeed along the heading plus wind is still
    // better than zero.
    if (_last_airspeed > 0.0f) {
        return Vector2f(_cos_yaw, _sin_yaw) * _last_airspeed + _wind.xy();
    }
    return Vector2f();
}
