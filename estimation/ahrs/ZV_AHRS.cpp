/*
 * Keeps the vehicle attitude from two estimators, the direction-cosine one and the
 * third-generation navigation filter, and serves callers from whichever is in use. ekf_type()
 * tells which is configured and active_EKF_type() which is in use now. Each update() writes the
 * direction-cosine result first, lets an active filter overwrite it, then has the underscore
 * helpers fill _state. Some readers return that snapshot, while others ask the active estimator at
 * the moment of the call. init() belongs before the first update(), since it migrates old
 * parameter values and initialises the direction-cosine estimator. update() and the commands that
 * act on an estimator or on home hold _rsem.
 */
#include "estimation/ahrs/ZV_AHRS.h"

#include <string.h>

#include "core/frame/ZV_InternalError.h"
#include "core/math/ZV_CustomRotations.h"
#include "estimation/ahrs/ZV_AHRS_LogRecords.h"
#include "estimation/ekf/VodUVA3_core.h"
#include "sensors/other/ZV_Airspeed.h"

namespace {

constexpr uint8_t MAV_SEVERITY_INFO = 6;
constexpr uint8_t FIX_3D = 3;
constexpr float GRAVITY_MSS = 9.80665f;
constexpr uint32_t EXPECTED_FLAG_TIMEOUT_MS = 1000;
constexpr uint32_t ORIENTATION_UPDATE_MS = 1000;
// The longest time a logger that is not ready can hold back the filter start, counted from the
// first attempt in update_EKF3().
constexpr uint32_t FILTER_START_WAIT_MS = 5000;
// Counted from the first start attempt, not from the moment the filter really started.
constexpr uint32_t FILTER_INITIALISED_MS = 20000;
// The old float parameters of the custom board orientation.
constexpr uint8_t OLD_CUSTOM_ROLL_IDX = 15;
constexpr uint8_t OLD_CUSTOM_PITCH_IDX = 16;
constexpr uint8_t OLD_CUSTOM_YAW_IDX = 17;
// The stored orientation value that makes init() run convert_old_orientation().
constexpr int8_t OLD_ROTATION_CUSTOM = 100;
// Quiet NaN of the log records for "no value".
constexpr uint32_t LOG_NO_VALUE_BITS = 0x7fc05a56;

// Copies the bits instead of converting the number, so that exactly this NaN pattern reaches the
// log record.
float log_no_value()
{
    float f;
    memcpy(&f, &LOG_NO_VALUE_BITS, sizeof(f));
    return f;
}

// Scales by 100 for a 16-bit log field: 0.1234 becomes 12, and 700 is held at 65535. The limit
// comes before the cast because converting a float outside the target's range is undefined.
uint16_t error_x100(float error)
{
    return uint16_t(constrain_float(error * 100.0f, 0.0f, 65535.0f));
}

} // namespace

ZV_AHRS *ZV_AHRS::_singleton;
// Shared default objects that _sensors and _hooks point to when nothing is bound, so the code can
// call through both pointers without a null check.
ZV_AHRS_Sensors ZV_AHRS::_no_sensors;
ZV_AHRS_Hooks ZV_AHRS::_no_hooks;

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_AHRS::var_info[] = {
    ZV_GROUPINFO("GPS_GAIN", 2, ZV_AHRS, _gps_gain, 1.0f),
    ZV_GROUPINFO("GPS_USE", 3, ZV_AHRS, _gps_use, 1),
    ZV_GROUPINFO("YAW_P", 4, ZV_AHRS, _kp_yaw, 0.2f),
    ZV_GROUPINFO("RP_P", 5, ZV_AHRS, _kp, 0.2f),
    ZV_GROUPINFO("WIND_MAX", 6, ZV_AHRS, _wind_max, 0),
    ZV_GROUPINFO("TRIM", 8, ZV_AHRS, _trim, 0),
    ZV_GROUPINFO("ORIENTATION", 9, ZV_AHRS, _board_orientation, 0),
    ZV_GROUPINFO("COMP_BETA", 10, ZV_AHRS, _beta, 0.1f),
    ZV_GROUPINFO("GPS_MINSATS", 11, ZV_AHRS, _gps_minsats, 6),
    ZV_GROUPINFO("EKF_TYPE", 14, ZV_AHRS, _ekf_type, 3),
    ZV_GROUPINFO("OPTIONS", 18, ZV_AHRS, _options, 0),
    ZV_GROUPEND,
};

ZV_AHRS::ZV_AHRS(uint8_t flags)
    : _dcm(*this, _kp_yaw, _kp, _gps_gain, _beta, _gps_minsats, _gps_use, _wind_max), _ekf_flags(flags)
{
    ZV_Param::setup_object_defaults(this, var_info);
    _singleton = this;
    Location::set_reference_source(this);
    // update_trim_rotation_matrices() leaves the matrices alone while the trim is unchanged, so
    // they need a valid value from the start.
    _rotation_autopilot_body_to_vehicle_body.identity();
    _rotation_vehicle_body_to_autopilot_body.identity();
    _body_to_ned.identity();
}

ZV_AHRS::~ZV_AHRS()
{
    // Only the instance that is registered clears the pointer: destroying an older object must not
    // unregister a newer one. The same holds for the location reference below.
    if (_singleton == this) {
        _singleton = nullptr;
    }
    if (Location::get_reference_source() == this) {
        Location::set_reference_source(nullptr);
    }
}

void ZV_AHRS::set_sensors(ZV_AHRS_Sensors *sensors)
{
    _sensors = sensors != nullptr ? sensors : &_no_sensors;
}

void ZV_AHRS::set_hooks(ZV_AHRS_Hooks *hooks)
{
    _hooks = hooks != nullptr ? hooks : &_no_hooks;
}

void ZV_AHRS::init()
{
    if (_ekf_type.get() == 1) {
        _hooks->config_error("EKF1 not available");
    }
    if (_ekf_type.get() == 2) {
        // The second-generation filter is gone; the third takes its place.
        _ekf_type.set(3);
    }
    // Taken after the type was migrated above. update() compares the active estimator with this
    // value to decide whether to announce a change.
    _last_active_ekf_type = EKFType(_ekf_type.get());
    _dcm.init();
    if (_board_orientation.get() == OLD_ROTATION_CUSTOM) {
        convert_old_orientation();
    }
}

void ZV_AHRS::convert_old_orientation()
{
    // Saving the new number replaces the old one in storage, so a later init() does not see the
    // old value and does not convert again.
    _board_orientation.set_and_save(int8_t(ROTATION_CUSTOM_1));
    uint16_t key;
    ZV_CustomRotations *custom = ZV_CustomRotations::get_singleton();
    if (custom == nullptr || !ZV_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    // An angle with no stored old parameter stays 0 in the conversion.
    float angles[3] = {};
    const uint8_t idx[3] = {OLD_CUSTOM_ROLL_IDX, OLD_CUSTOM_PITCH_IDX, OLD_CUSTOM_YAW_IDX};
    for (uint8_t i = 0; i < 3; i++) {
        const ZV_Param::ConversionInfo info{key, idx[i], ZV_PARAM_FLOAT, nullptr};
        ZV_Float old_value;
        if (ZV_Param::find_old_parameter(&info, &old_value)) {
            angles[i] = old_value.get();
        }
    }
    custom->convert(ROTATION_CUSTOM_1, angles[0], angles[1], angles[2]);
}

void ZV_AHRS::reset()
{
    WITH_SEMAPHORE(_rsem);
    _dcm.reset();
    // A filter that fails to initialise again counts as not started, so active_EKF_type() falls
    // back to the direction-cosine estimator and update_EKF3() tries the start again on later
    // updates.
    if (_ekf3_started) {
        _ekf3_started = _EKF3.InitialiseFilter();
    }
}

// Passes the board orientation on to the inertial sensors and the compass, at most once a second
// while disarmed. After arming, one more pass is let through and then none until a pass has seen
// the unit disarmed.
void ZV_AHRS::update_orientation()
{
    const uint32_t now = ZV_HAL::millis();
    // The flag lets the first call through whatever the clock says: at 200 ms after boot the time
    // test alone would give 200 - 0 < 1000 and skip it.
    if (_orientation_updated && now - _last_orientation_update_ms < ORIENTATION_UPDATE_MS) {
        return;
    }
    // Sensors are not turned under an armed unit more than once.
    const bool armed = hal.util->get_soft_armed();
    if (!armed) {
        _orientation_updated_while_armed = false;
    } else if (_orientation_updated_while_armed) {
        return;
    } else {
        _orientation_updated_while_armed = true;
    }
    _orientation_updated = true;
    _last_orientation_update_ms = now;
    const enum Rotation orientation = get_board_orientation();
    _sensors->ins_set_board_orientation(orientation);
    _sensors->compass_set_board_orientation(orientation);
}

void ZV_AHRS::update(bool skip_ins_update)
{
    // The orientation and sensor calls run before the semaphore is taken, so other threads are not
    // kept waiting on it meanwhile.
    update_orientation();
    if (!skip_ins_update) {
        _sensors->ins_update();
    }

    WITH_SEMAPHORE(_rsem);
    // Done once, on the first update, so a home restored after a watchdog reset is in place before
    // update_state() first runs.
    if (!_watchdog_home_loaded) {
        _watchdog_home_loaded = true;
        load_watchdog_home();
    }
    hal.scheduler->boost_end();

    // The order matters. The trim matrices are needed for the filter's earth-frame acceleration,
    // and the direction-cosine results must be written before update_EKF3(), which overwrites them
    // only when the filter is active. Swapped, the direction-cosine attitude would win every time.
    update_trim_rotation_matrices();
    update_DCM();
    update_flags();
    update_EKF3();

    if (hal.opticalflow != nullptr) {
        hal.opticalflow->push_gyro_bias(_gyro_drift.x, _gyro_drift.y);
    }

    const EKFType active = active_EKF_type();
    if (active != _last_active_ekf_type) {
        _last_active_ekf_type = active;
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "AHRS: %s active", ekf_type_name(active));
    }

    // Comes last because the helpers read the attitude, bias and matrices set above.
    update_state();
}

void ZV_AHRS::update_trim_rotation_matrices()
{
    const Vector3f trim = _trim.get();
    if (trim == _last_trim) {
        return;
    }
    _last_trim = trim;
    _rotation_autopilot_body_to_vehicle_body.from_euler(trim.x, trim.y, trim.z);
    // The transpose of a rotation matrix is its inverse, so the opposite turn needs no second
    // Euler conversion.
    _rotation_vehicle_body_to_autopilot_body = _rotation_autopilot_body_to_vehicle_body.transposed();
}

void ZV_AHRS::update_DCM()
{
    _dcm.update();
    ZV_AHRS_Backend::Estimates results{};
    _dcm.get_results(results);
    copy_estimates_from_backend_estimates(results);
}

void ZV_AHRS::copy_estimates_from_backend_estimates(const ZV_AHRS_Backend::Estimates &results)
{
    _roll = results.roll_rad;
    _pitch = results.pitch_rad;
    _yaw = results.yaw_rad;
    _body_to_ned = results.dcm_matrix;
    _gyro_estimate = results.gyro_estimate;
    _gyro_drift = results.gyro_drift;
    _accel_ef = results.accel_ef;
    _accel_bias = results.accel_bias;
    update_cd_values();
    update_trig();
}

// Lets the takeoff and touchdown hints lapse when they have not been set again for more than a
// second, so a caller has to keep repeating them. The unsigned subtraction stays right when the
// millisecond counter wraps.
void ZV_AHRS::update_flags()
{
    const uint32_t now = ZV_HAL::millis();
    if (_takeoff_expected && now - _takeoff_expected_set_ms > EXPECTED_FLAG_TIMEOUT_MS) {
        _takeoff_expected = false;
    }
    if (_touchdown_expected && now - _touchdown_expected_set_ms > EXPECTED_FLAG_TIMEOUT_MS) {
        _touchdown_expected = false;
    }
}

// Runs the filter once it has started; until then it decides on each update whether to start it.
// The start waits for the logger, but at most 5 seconds and not after a watchdog reset, and then
// for _startup_delay_ms. A failed start is tried again on the next update.
void ZV_AHRS::update_EKF3()
{
    if (ekf_type() != EKFType::THREE) {
        return;
    }
    if (_ekf3_started) {
        _EKF3.UpdateFilter();
        // Asked after UpdateFilter(), so the decision rests on the health and status of this very
        // step. An inactive filter still runs, ready to take over and to serve as the secondary
        // estimate.
        if (active_EKF_type() == EKFType::THREE) {
            take_filter_attitude();
        }
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    // Zero means that no attempt has been made yet. initialised() measures from this time too.
    if (_start_time_ms == 0) {
        _start_time_ms = now;
    }
    if (!hal.util->was_watchdog_reset() && now - _start_time_ms < FILTER_START_WAIT_MS &&
        !_hooks->logger_allows_filter_start()) {
        return;
    }
    if (now - _start_time_ms > _startup_delay_ms) {
        _ekf3_started = start_filter();
    }
}

void ZV_AHRS::take_filter_attitude()
{
    Vector3f eulers;
    _EKF3.getRotationBodyToNED(_body_to_ned);
    _EKF3.getEulerAngles(eulers);
    _roll = eulers.x;
    _pitch = eulers.y;
    _yaw = eulers.z;
    update_cd_values();
    update_trig();

    int8_t imu = _EKF3.getPrimaryCoreIMUIndex();
    // A negative index means the filter names no IMU, and casting it to uint8_t would select a
    // bogus sensor, so the primary gyro is used.
    if (imu < 0) {
        imu = int8_t(_sensors->ins_primary_gyro());
    }
    Vector3f gyro_bias, accel_bias;
    _EKF3.getGyroBias(-1, gyro_bias);
    _EKF3.getAccelBias(-1, accel_bias);
    // The drift is the correction to add, so it has the opposite sign of the bias. A gyro reading
    // of 0.12 with a bias of 0.02 gives a drift of -0.02 and an estimate of 0.10.
    _gyro_drift = -gyro_bias;
    _gyro_estimate = _sensors->ins_gyro(uint8_t(imu)) + _gyro_drift;
    _accel_bias = accel_bias;
    // Read from the inside out: the bias is removed in the sensor's own frame, the trim turns the
    // result into the vehicle frame, and only then does the attitude matrix turn it into
    // north-east-down.
    _accel_ef = _body_to_ned * (_rotation_autopilot_body_to_vehicle_body * (_sensors->ins_accel(uint8_t(imu)) - accel_bias));

    // These notices go out only while the filter is active, because update_EKF3() does not call
    // this function otherwise.
    const uint32_t status = _EKF3.getFilterStatus();
    _hooks->notify_gps_fusion((status & VodUVA3_core::USING_GPS) != 0);
    _hooks->notify_gps_glitching((status & VodUVA3_core::GPS_GLITCHING) != 0);
    _hooks->notify_have_pos_abs((status & VodUVA3_core::HORIZ_POS_ABS) != 0);
}

void ZV_AHRS::update_cd_values()
{
    _roll_sensor = int32_t(degrees(_roll) * 100.0f);
    _pitch_sensor = int32_t(degrees(_pitch) * 100.0f);
    _yaw_sensor = int32_t(degrees(_yaw) * 100.0f);
    // Moves yaw into 0 to 36000: -90 degrees is -9000 and becomes 27000. One addition is enough
    // for an Euler yaw between -180 and 180 degrees.
    if (_yaw_sensor < 0) {
        _yaw_sensor += 36000;
    }
}

// Derives the sines and cosines from the matrix instead of the angles. The first column holds the
// body x axis in north-east-down, so its north and east parts give the heading, and the bottom row
// gives pitch and roll. The matrix must be set before this is called.
void ZV_AHRS::update_trig()
{
    const Matrix3f &m = _body_to_ned;
    Vector2f yaw_vector(m.a.x, m.b.x);
    // Normalising removes the cos pitch factor that both parts share. A zero vector is left out,
    // since its length cannot be divided by.
    if (fabsf(yaw_vector.x) > 0.0f || fabsf(yaw_vector.y) > 0.0f) {
        yaw_vector.normalize();
    }
    _sin_yaw = constrain_float(yaw_vector.y, -1.0f, 1.0f);
    _cos_yaw = constrain_float(yaw_vector.x, -1.0f, 1.0f);
    // Values that are not finite fall back to a heading of north, so they do not spread to users
    // of the yaw terms.
    if (isinf(_cos_yaw) || isnan(_cos_yaw) || isinf(_sin_yaw) || isnan(_sin_yaw)) {
        _cos_yaw = 1.0f;
        _sin_yaw = 0.0f;
    }

    // Rounding can push this element slightly past 1, and the root below would then be taken of a
    // negative number. In the normal case, -0.5 gives cos pitch = sqrt(0.75) = 0.866 and sin pitch
    // = 0.5, which is 30 degrees nose up.
    if (sq(m.c.x) >= 1.0f) {
        _cos_pitch = 0.0f;
        _cos_roll = 1.0f;
    } else {
        _cos_pitch = sqrtf(1.0f - sq(m.c.x));
    }
    _cos_pitch = constrain_float(_cos_pitch, 0.0f, 1.0f);
    _sin_pitch = -m.c.x;

    // Both roll terms divide by cos pitch: near +-90 degrees pitch take roll from the Euler
    // angles instead.
    bool roll_from_euler = _cos_pitch < FLT_EPSILON;
    if (!roll_from_euler) {
        _cos_roll = constrain_float(m.c.z / _cos_pitch, -1.0f, 1.0f);
        _sin_roll = m.c.y / _cos_pitch;
        roll_from_euler = !isfinite(_cos_roll) || !isfinite(_sin_roll);
    }
    if (roll_from_euler) {
        float roll;
        m.to_euler(&roll, nullptr, nullptr);
        _cos_roll = cosf(roll);
        _sin_roll = sinf(roll);
    }
}

ZV_AHRS::EKFType ZV_AHRS::ekf_type() const
{
    // Every value except 0 selects the filter, and the flag selects it even for 0.
    if (_ekf_type.get() != 0 || (_ekf_flags & FLAG_ALWAYS_USE_EKF) != 0) {
        return EKFType::THREE;
    }
    return EKFType::DCM;
}

// Chooses the estimator to use now: the filter only when it is configured and started and passes
// the tests below, otherwise the direction-cosine one. It is worked out anew on each call, so the
// answer follows the filter's state.
ZV_AHRS::EKFType ZV_AHRS::active_EKF_type() const
{
    switch (ekf_type()) {
    case EKFType::DCM:
        return EKFType::DCM;
    case EKFType::THREE:
        if (!_ekf3_started) {
            return EKFType::DCM;
        }
        // With this flag a filter that is unhealthy or not yet aligned stays in use; only a
        // reported fault sends the unit back to the direction-cosine estimator.
        if ((_ekf_flags & FLAG_ALWAYS_USE_EKF) != 0) {
            return _EKF3.getFilterFaults() != 0 ? EKFType::DCM : EKFType::THREE;
        }
        if (!_EKF3.healthy()) {
            return EKFType::DCM;
        }
        // A lane is healthy a second after its start, before it has levelled and found its
        // heading: taking its attitude then would turn the mount to a heading of 0.
        return (_EKF3.getFilterStatus() & VodUVA3_core::ATTITUDE) != 0 ? EKFType::THREE : EKFType::DCM;
    }
    return EKFType::DCM;
}

const char *ZV_AHRS::ekf_type_name(EKFType type)
{
    switch (type) {
    case EKFType::DCM:
        return "DCM";
    case EKFType::THREE:
        return "EKF3";
    }
    return "???";
}

// Names the estimator that is not in use. With the filter configured but the direction-cosine one
// active, the answer is the filter, even if it has not started, so callers have to check
// _ekf3_started themselves. On false, type is left unset.
bool ZV_AHRS::_get_secondary_EKF_type(EKFType &type) const
{
    switch (active_EKF_type()) {
    case EKFType::DCM:
        if (ekf_type() == EKFType::THREE) {
            type = EKFType::THREE;
            return true;
        }
        return false;
    case EKFType::THREE:
        type = EKFType::DCM;
        return true;
    }
    return false;
}

int8_t ZV_AHRS::_get_primary_core_index() const
{
    switch (active_EKF_type()) {
    case EKFType::DCM:
        return 0;
    case EKFType::THREE:
        return _EKF3.getPrimaryCoreIndex();
    }
    // Reached only if the type holds a value outside the enum, since both known cases return
    // above.
    INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
    return -1;
}

// Fills the snapshot for the published readers. Later entries build on earlier ones: true airspeed
// needs the airspeed and EAS2TAS of this pass, and ground speed is the length of the vector just
// stored. An airspeed of 20 with a ratio of 1.1 gives 22.
void ZV_AHRS::update_state()
{
    _state.primary_IMU_index = _dcm.get_primary_accel_index();
    _state.primary_gyro = _dcm.get_primary_gyro_index();
    _state.primary_accel = _dcm.get_primary_accel_index();
    _state.primary_core = _get_primary_core_index();
    _state.wind_estimate.ok = _wind_estimate(_state.wind_estimate.value);
    _state.EAS2TAS = _dcm.get_EAS2TAS();
    _state.airspeed.ok = _airspeed_estimate(_state.airspeed.value, _state.airspeed_estimate_type);
    _state.airspeed_true.value = _state.airspeed.value * _state.EAS2TAS;
    _state.airspeed_true.ok = _state.airspeed.ok;
    _state.airspeed_vec.ok = _airspeed_vector_true(_state.airspeed_vec.value);
    _state.quat.ok = _get_quaternion(_state.quat.value);
    _state.secondary_attitude.ok = _get_secondary_attitude(_state.secondary_attitude.value);
    _state.secondary_quat.ok = _get_secondary_quaternion(_state.secondary_quat.value);
    _state.location.ok = _get_location(_state.location.value);
    _state.secondary_pos.ok = _get_secondary_position(_state.secondary_pos.value);
    _state.ground_speed_vec = _groundspeed_vector();
    _state.ground_speed = _state.ground_speed_vec.length();
    _getCorrectedDeltaVelocityNED(_state.corrected_dv, _state.corrected_dv_dt);
    _state.origin.ok = _get_origin(_state.origin.value);
    _state.velocity_NED.ok = _get_velocity_NED(_state.velocity_NED.value);
}

bool ZV_AHRS::_wind_estimate(Vector3f &wind) const
{
    if (active_EKF_type() == EKFType::THREE) {
        return _EKF3.getWind(wind);
    }
    return _dcm.wind_estimate(wind);
}

bool ZV_AHRS::_airspeed_vector_true(Vector3f &vec) const
{
    if (active_EKF_type() == EKFType::THREE) {
        return _EKF3.getAirSpdVec(vec);
    }
    return _dcm.airspeed_vector_true(vec);
}

// Airspeed from the filter's wind: the ground velocity less the wind, kept within the wind
// limit of the ground speed.
bool ZV_AHRS::_airspeed_from_filter_wind(float &airspeed_ret) const
{
    Vector3f wind;
    if (!_EKF3.getWind(wind)) {
        return false;
    }
    Vector3f vel;
    _EKF3.getVelNED(vel);
    // The limits apply to true airspeed, before the conversion to equivalent. A velocity of 20
    // north against a wind of 5 from the north gives 25; a wind limit of 3 allows 17 to 23, so 23
    // is kept, and a ratio of 1.15 turns it into 20.
    float tas = (vel - wind).length();
    const float speed = vel.length();
    if (_wind_max.get() > 0) {
        tas = constrain_float(tas, fmaxf(0.0f, speed - _wind_max.get()), speed + _wind_max.get());
    } else {
        tas = fmaxf(0.0f, tas);
    }
    airspeed_ret = tas / _dcm.get_EAS2TAS();
    return true;
}

// Tries the sources in order: an enabled sensor, then, if wind estimation is on, the active
// filter's wind, then the direction-cosine estimate. type names the source tried last, even when
// that one gives no value and the result is false.
bool ZV_AHRS::_airspeed_estimate(float &airspeed_ret, AirspeedEstimateType &type) const
{
    const ZV_Airspeed *airspeed = ZV::airspeed();
    if (airspeed != nullptr && ZV_AHRS_Backend::airspeed_sensor_enabled(airspeed->get_primary())) {
        airspeed_ret = airspeed->get_airspeed(airspeed->get_primary());
        if (_wind_max.get() > 0 && _sensors->gps_status() >= 2) {
            const float gnd_speed = _sensors->gps_ground_speed();
            const float eas2tas = _dcm.get_EAS2TAS();
            // Ground speed compares with true airspeed, so the reading is converted, limited and
            // converted back. A reading of 20 at a ratio of 1.2 is 24; with a ground speed of 12
            // and a wind limit of 6 it is held at 18, which returns 15.
            const float tas = constrain_float(airspeed_ret * eas2tas, gnd_speed - _wind_max.get(),
                                              gnd_speed + _wind_max.get());
            airspeed_ret = tas / eas2tas;
        }
        type = AirspeedEstimateType::AIRSPEED_SENSOR;
        return true;
    }
    if (!_wind_estimation_enabled) {
        type = AirspeedEstimateType::NO_NEW_ESTIMATE;
        return false;
    }
    if (active_EKF_type() == EKFType::THREE && _airspeed_from_filter_wind(airspeed_ret)) {
        type = AirspeedEstimateType::EKF3_SYNTHETIC;
        return true;
    }
    type = AirspeedEstimateType::DCM_SYNTHETIC;
    return _dcm.airspeed_estimate(airspeed_ret);
}

bool ZV_AHRS::_get_quaternion(Quaternion &quat) const
{
    if (active_EKF_type() == EKFType::THREE) {
        _EKF3.getQuaternion(quat);
    } else if (!_dcm.get_quaternion(quat)) {
        return false;
    }
    // The trim is taken out in the same way for both estimators, so a change of estimator does not
    // change the frame of the quaternion.
    quat.rotate(-_trim.get());
    return true;
}

bool ZV_AHRS::_get_secondary_attitude(Vector3f &eulers) const
{
    EKFType secondary;
    if (!_get_secondary_EKF_type(secondary)) {
        return false;
    }
    switch (secondary) {
    case EKFType::DCM:
        _dcm.get_DCM_rotation_body_to_ned().to_euler(&eulers.x, &eulers.y, &eulers.z);
        return true;
    case EKFType::THREE:
        // The filter can be named as secondary before it has started, and then it has no attitude
        // to give.
        if (!_ekf3_started) {
            return false;
        }
        _EKF3.getEulerAngles(eulers);
        return true;
    }
    return false;
}

bool ZV_AHRS::_get_secondary_quaternion(Quaternion &quat) const
{
    EKFType secondary;
    if (!_get_secondary_EKF_type(secondary)) {
        return false;
    }
    switch (secondary) {
    case EKFType::DCM:
        quat.from_rotation_matrix(_dcm.get_DCM_rotation_body_to_ned());
        break;
    case EKFType::THREE:
        if (!_ekf3_started) {
            return false;
        }
        _EKF3.getQuaternion(quat);
        break;
    }
    quat.rotate(-_trim.get());
    return true;
}

bool ZV_AHRS::_get_location(Location &loc) const
{
    if (active_EKF_type() == EKFType::THREE) {
        if (_EKF3.getLLH(loc)) {
            return true;
        }
        // An active filter without a position normally hands over to the direction-cosine
        // position. With this flag the caller gets no location instead of one from the other
        // estimator.
        if ((_ekf_flags & FLAG_ALWAYS_USE_EKF) != 0) {
            return false;
        }
    }
    return _dcm.get_location(loc);
}

bool ZV_AHRS::_get_secondary_position(Location &loc) const
{
    EKFType secondary;
    if (!_get_secondary_EKF_type(secondary)) {
        return false;
    }
    switch (secondary) {
    case EKFType::DCM:
        _dcm.get_location(loc);
        return true;
    case EKFType::THREE:
        return _ekf3_started && _EKF3.getLLH(loc);
    }
    return false;
}

Vector2f ZV_AHRS::_groundspeed_vector()
{
    if (active_EKF_type() == EKFType::THREE) {
        Vector3f vel;
        _EKF3.getVelNED(vel);
        return vel.xy();
    }
    return _dcm.groundspeed_vector();
}

// Gives the velocity change over the last sensor interval. With the filter active and its IMU
// known, the value is corrected and turned below; otherwise the sensor's delta velocity is
// returned as it is. If the sensor has none, both outputs are zero, so a caller never reads old
// values.
void ZV_AHRS::_getCorrectedDeltaVelocityNED(Vector3f &ret, float &dt) const
{
    int8_t imu = -1;
    if (active_EKF_type() == EKFType::THREE) {
        imu = _EKF3.getPrimaryCoreIMUIndex();
    }
    if (imu < 0) {
        if (!_sensors->ins_delta_velocity(_dcm.get_primary_accel_index(), ret, dt)) {
            ret.zero();
            dt = 0.0f;
        }
        return;
    }
    if (!_sensors->ins_delta_velocity(uint8_t(imu), ret, dt)) {
        ret.zero();
        dt = 0.0f;
        return;
    }
    // The filter's frame: bias removed, turned into north-east-down, gravity taken out.
    ret -= _accel_bias * dt;
    ret = _body_to_ned * (_rotation_autopilot_body_to_vehicle_body * ret);
    // A level accelerometer at rest measures -9.80665 on the down axis. Over 0.01 s that is
    // -0.0980665, and adding gravity brings it to 0, so only real motion is left.
    ret.z += GRAVITY_MSS * dt;
}

bool ZV_AHRS::_get_origin(Location &ret) const
{
    // The configured estimator's origin; armed, the active one's when that has none.
    const auto origin_of = [&](EKFType type) {
        return type == EKFType::THREE ? _EKF3.getOriginLLH(ret) : _dcm.get_origin(ret);
    };
    if (origin_of(ekf_type())) {
        return true;
    }
    // With the filter configured but the direction-cosine estimator active, the latter's origin is
    // used only while armed; disarmed, the caller is told there is none.
    return hal.util->get_soft_armed() && origin_of(active_EKF_type());
}

bool ZV_AHRS::_get_velocity_NED(Vector3f &vec) const
{
    if (active_EKF_type() == EKFType::THREE) {
        _EKF3.getVelNED(vec);
        return true;
    }
    return _dcm.get_velocity_NED(vec);
}

// Published readers.

bool ZV_AHRS::get_location(Location &loc) const
{
    return _state.location.get(loc);
}

bool ZV_AHRS::get_quaternion(Quaternion &quat) const
{
    return _state.quat.get(quat);
}

bool ZV_AHRS::get_origin(Location &ret) const
{
    return _state.origin.get(ret);
}

bool ZV_AHRS::get_velocity_NED(Vector3f &vec) const
{
    return _state.velocity_NED.get(vec);
}

bool ZV_AHRS::wind_estimate(Vector3f &wind) const
{
    return _state.wind_estimate.get(wind);
}

bool ZV_AHRS::airspeed_estimate(float &airspeed_ret) const
{
    return _state.airspeed.get(airspeed_ret);
}

bool ZV_AHRS::airspeed_estimate(float &airspeed_ret, AirspeedEstimateType &type) const
{
    // Set even when no airspeed follows, so a caller that gets false can still see which source
    // was tried.
    type = _state.airspeed_estimate_type;
    return airspeed_estimate(airspeed_ret);
}

bool ZV_AHRS::airspeed_estimate_true(float &airspeed_ret) const
{
    return _state.airspeed_true.get(airspeed_ret);
}

bool ZV_AHRS::airspeed_vector_true(Vector3f &vec) const
{
    return _state.airspeed_vec.get(vec);
}

bool ZV_AHRS::get_secondary_attitude(Vector3f &eulers) const
{
    return _state.secondary_attitude.get(eulers);
}

bool ZV_AHRS::get_secondary_quaternion(Quaternion &quat) const
{
    return _state.secondary_quat.get(quat);
}

bool ZV_AHRS::get_secondary_position(Location &loc) const
{
    return _state.secondary_pos.get(loc);
}

void ZV_AHRS::getCorrectedDeltaVelocityNED(Vector3f &ret, float &dt) const
{
    ret = _state.corrected_dv;
    dt = _state.corrected_dv_dt;
}

// Queries of the active estimator.

bool ZV_AHRS::use_compass()
{
    if (active_EKF_type() == EKFType::THREE) {
        return _EKF3.use_compass();
    }
    return _dcm.use_compass();
}

bool ZV_AHRS::have_inertial_nav() const
{
    return active_EKF_type() != EKFType::DCM;
}

bool ZV_AHRS::get_vert_pos_rate_D(float &velocity) const
{
    if (active_EKF_type() == EKFType::THREE) {
        Vector3f vel;
        _EKF3.getVelNED(vel);
        velocity = vel.z;
        return true;
    }
    return _dcm.get_vert_pos_rate_D(velocity);
}

bool ZV_AHRS::get_hagl(float &hagl) const
{
    // Only the navigation filter knows the height above ground.
    return active_EKF_type() == EKFType::THREE && _EKF3.getHAGL(hagl);
}

bool ZV_AHRS::get_relative_position_NED_origin(Vector3f &vec) const
{
    if (active_EKF_type() == EKFType::THREE) {
        Vector2f ne;
        float d;
        _EKF3.getPosNE(ne);
        _EKF3.getPosD(d);
        vec = Vector3f(ne.x, ne.y, d);
        // Only the existence of an origin matters here, and its value is dropped. The position has
        // already been written by then, so callers must go by the return value and not by vec.
        Location origin;
        return _EKF3.getOriginLLH(origin);
    }
    return _dcm.get_relative_position_NED_origin(vec);
}

bool ZV_AHRS::get_relative_position_NE_origin(Vector2f &posNE) const
{
    if (active_EKF_type() == EKFType::THREE) {
        _EKF3.getPosNE(posNE);
        Location origin;
        return _EKF3.getOriginLLH(origin);
    }
    return _dcm.get_relative_position_NE_origin(posNE);
}

bool ZV_AHRS::get_relative_position_D_origin(float &posD) const
{
    if (active_EKF_type() == EKFType::THREE) {
        _EKF3.getPosD(posD);
        Location origin;
        return _EKF3.getOriginLLH(origin);
    }
    return _dcm.get_relative_position_D_origin(posD);
}

// Down distance from home in metres, negative above it. It tries the position relative to the
// origin, then GPS altitude if the parameter and fix allow, then the barometer. There is no result
// flag, because the last step supplies a value in any case.
void ZV_AHRS::get_relative_position_D_home(float &posD) const
{
    if (_home_is_set) {
        Location origin;
        float originD;
        if (get_relative_position_D_origin(originD) && get_origin(origin)) {
            // Altitudes are in centimetres and positive up. At 20 m above an origin of 10000 with
            // home at 9500, this is -20 - 5 = -25, so 25 m above home.
            posD = originD - float(origin.alt - _home.alt) * 0.01f;
            return;
        }
        if (_gps_use.get() == 2 && _sensors->gps_status() >= FIX_3D) {
            posD = float(_home.alt - _sensors->gps_location().alt) * 0.01f;
            return;
        }
    }
    posD = -_sensors->baro_altitude();
}

// Judges the configured estimator, not the active one: while the direction-cosine estimator stands
// in for an unhealthy filter, the answer is still false.
bool ZV_AHRS::healthy() const
{
    switch (ekf_type()) {
    case EKFType::DCM:
        return _dcm.healthy();
    case EKFType::THREE:
        return _ekf3_started && _EKF3.healthy();
    }
    return false;
}

bool ZV_AHRS::initialised() const
{
    switch (ekf_type()) {
    case EKFType::DCM:
        return true;
    case EKFType::THREE:
        return _ekf3_started && ZV_HAL::millis() - _start_time_ms > FILTER_INITIALISED_MS;
    }
    return false;
}

bool ZV_AHRS::pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const
{
    return _dcm.pre_arm_check(requires_position, failure_msg, failure_msg_len);
}

bool ZV_AHRS::get_variances(float &velVar, float &posVar, float &hgtVar, Vector3f &magVar, float &tasVar) const
{
    // Only the navigation filter has variances.
    if (active_EKF_type() != EKFType::THREE) {
        return false;
    }
    // Required by the filter's call but not passed on to the caller.
    Vector2f offset;
    return _EKF3.getVariances(velVar, posVar, hgtVar, magVar, tasVar, offset);
}

bool ZV_AHRS::get_ekf_status_report(EKF_StatusReport &report) const
{
    // The direction-cosine estimator has nothing to report.
    return active_EKF_type() == EKFType::THREE && _EKF3.getStatusReport(report);
}

bool ZV_AHRS::using_extnav_for_yaw() const
{
    return false;
}

uint8_t ZV_AHRS::get_active_airspeed_index() const
{
    const ZV_Airspeed *airspeed = ZV::airspeed();
    if (active_EKF_type() == EKFType::THREE) {
        const uint8_t index = _EKF3.getActiveAirspeed();
        // The filter's choice counts only while that sensor is enabled. Otherwise the primary
        // sensor is reported, or index 0 when there is no airspeed object.
        if (ZV_AHRS_Backend::airspeed_sensor_enabled(index)) {
            return index;
        }
    }
    return airspeed != nullptr ? airspeed->get_primary() : 0;
}

void ZV_AHRS::get_control_limits(float &ekfGndSpdLimit, float &controlScaleXY) const
{
    _dcm.get_control_limits(ekfGndSpdLimit, controlScaleXY);
}

// Home and origin.

bool ZV_AHRS::get_home(Location &home) const
{
    home = _home;
    return _home_is_set;
}

// Takes a new home only if it is not all zero, has valid coordinates and can be expressed as an
// absolute altitude. A refused location leaves the present home as it was. Zero latitude and
// longitude with some other altitude pass the first test.
bool ZV_AHRS::set_home(const Location &loc)
{
    WITH_SEMAPHORE(_rsem);
    if (loc.lat == 0 && loc.lng == 0 && loc.alt == 0) {
        return false;
    }
    if (!loc.check_latlng()) {
        return false;
    }
    // Converted in a copy, because the later altitude arithmetic subtracts home from absolute
    // altitudes and because a failed conversion must not touch _home.
    Location tmp = loc;
    if (!tmp.change_alt_frame(Location::AltFrame::ABSOLUTE)) {
        return false;
    }
    // The event marks only the first time home is set; later moves are logged and sent without it.
    if (!_home_is_set) {
        _hooks->write_event(ZV_AHRS_Log::EVENT_SET_HOME);
    }
    _home = tmp;
    _home_is_set = true;

    // Must follow the assignment above, since it logs _home and _home_is_set.
    Log_Write_Home_And_Origin();
    _hooks->send_home_and_origin();

    // The record is restored as an absolute altitude, so it stores the converted one.
    ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    pd.home_lat = tmp.lat;
    pd.home_lon = tmp.lng;
    pd.home_alt_cm = tmp.alt;
    return true;
}

void ZV_AHRS::load_watchdog_home()
{
    const ZV_HAL::Util::PersistentData &pd = hal.util->last_persistent_data;
    // Zero latitude and longitude in the record mean that no home was saved before the reset.
    if (!hal.util->was_watchdog_reset() || (pd.home_lat == 0 && pd.home_lon == 0)) {
        return;
    }
    // Clears the remaining fields too, so nothing from an earlier location is mixed with the
    // restored values.
    _home.zero();
    _home.lat = pd.home_lat;
    _home.lng = pd.home_lon;
    _home.set_alt_cm(pd.home_alt_cm, Location::AltFrame::ABSOLUTE);
    _home_is_set = true;
    _home_is_locked = true;
    ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Restored watchdog home");
}

bool ZV_AHRS::set_origin(const Location &loc)
{
    WITH_SEMAPHORE(_rsem);
    // Refused while the filter is not in use, even if it is configured and running.
    return active_EKF_type() == EKFType::THREE && _EKF3.setOriginLLH(loc);
}

// Commands.

void ZV_AHRS::set_trim(const Vector3f &trim_rad)
{
    // Each axis is limited before saving, so an excessive request is stored as the limit and not
    // rejected.
    const Vector3f trim(constrain_float(trim_rad.x, -TRIM_LIMIT_RAD, TRIM_LIMIT_RAD),
                        constrain_float(trim_rad.y, -TRIM_LIMIT_RAD, TRIM_LIMIT_RAD),
                        constrain_float(trim_rad.z, -TRIM_LIMIT_RAD, TRIM_LIMIT_RAD));
    _trim.set_and_save(trim);
}

void ZV_AHRS::reset_gyro_drift()
{
    WITH_SEMAPHORE(_rsem);
    _dcm.reset_gyro_drift();
    _EKF3.resetGyroBias();
}

bool ZV_AHRS::resetHeightDatum()
{
    WITH_SEMAPHORE(_rsem);
    // The filter's datum moves even while it is not the configured estimator.
    const bool reset = _EKF3.resetHeightDatum();
    // The reset is called on its own line above because && would skip it when another estimator is
    // configured.
    return ekf_type() == EKFType::THREE && reset;
}

void ZV_AHRS::check_lane_switch()
{
    WITH_SEMAPHORE(_rsem);
    if (active_EKF_type() == EKFType::THREE) {
        _EKF3.checkLaneSwitch();
    }
}

void ZV_AHRS::request_yaw_reset()
{
    WITH_SEMAPHORE(_rsem);
    if (active_EKF_type() == EKFType::THREE) {
        _EKF3.requestYawReset();
    }
}

void ZV_AHRS::set_posvelyaw_source_set(uint8_t source_set_idx)
{
    WITH_SEMAPHORE(_rsem);
    // Passed on whichever estimator is active, so the choice already applies when the filter takes
    // over.
    _EKF3.setPosVelYawSourceSet(source_set_idx);
}

void ZV_AHRS::set_takeoff_expected(bool b)
{
    _takeoff_expected = b;
    _takeoff_expected_set_ms = ZV_HAL::millis();
}

void ZV_AHRS::set_touchdown_expected(bool b)
{
    _touchdown_expected = b;
    _touchdown_expected_set_ms = ZV_HAL::millis();
}

// Logging.

void ZV_AHRS::Write_Attitude(const Vector3f &targets_cd) const
{
    ZV_AHRS_Log::ATT pkt{};
    pkt.hdr.msgid = ZV_AHRS_Log::LOG_ATTITUDE_MSG;
    pkt.time_us = ZV_HAL::micros64();
    pkt.control_roll = int16_t(targets_cd.x);
    pkt.roll = int16_t(_roll_sensor);
    pkt.control_pitch = int16_t(targets_cd.y);
    pkt.pitch = int16_t(_pitch_sensor);
    // Yaw uses an unsigned field because 0 to 35999 goes beyond the 32767 of int16_t, while roll
    // and pitch within plus or minus 18000 fit the signed one.
    pkt.control_yaw = uint16_t(wrap_360_cd(int32_t(targets_cd.z)));
    pkt.yaw = uint16_t(wrap_360_cd(_yaw_sensor));
    pkt.error_rp = error_x100(get_error_rp());
    pkt.error_yaw = error_x100(get_error_yaw());
    pkt.active = uint8_t(active_EKF_type());
    _hooks->write_block(&pkt, sizeof(pkt));
}

void ZV_AHRS::Log_Write()
{
    // The navigation filter's own records go first.
    if (_ekf3_started) {
        _EKF3.Log_Write();
    }
    Vector3f euler;
    Location loc;
    Quaternion quat;
    // The record is written only when all three secondary values are available, so it never mixes
    // valid fields with unset ones.
    if (get_secondary_attitude(euler) && get_secondary_position(loc) && get_secondary_quaternion(quat)) {
        ZV_AHRS_Log::AHR2 pkt{};
        pkt.hdr.msgid = ZV_AHRS_Log::LOG_AHR2_MSG;
        pkt.time_us = ZV_HAL::micros64();
        pkt.roll = int16_t(degrees(euler.x) * 100.0f);
        pkt.pitch = int16_t(degrees(euler.y) * 100.0f);
        // The Euler yaw can be negative: -90 degrees is -9000 and is logged as 27000.
        pkt.yaw = uint16_t(wrap_360_cd(degrees(euler.z) * 100.0f));
        pkt.alt = float(loc.alt) * 0.01f;
        pkt.lat = loc.lat;
        pkt.lng = loc.lng;
        pkt.q1 = quat.q1;
        pkt.q2 = quat.q2;
        pkt.q3 = quat.q3;
        pkt.q4 = quat.q4;
        _hooks->write_block(&pkt, sizeof(pkt));
    }

    if (get_location(loc)) {
        float home_d;
        get_relative_position_D_home(home_d);
        float origin_d;
        ZV_AHRS_Log::POS pkt{};
        pkt.hdr.msgid = ZV_AHRS_Log::LOG_POS_MSG;
        pkt.time_us = ZV_HAL::micros64();
        pkt.lat = loc.lat;
        pkt.lng = loc.lng;
        pkt.alt = float(loc.alt) * 0.01f;
        // Down distances are negated, so the log holds heights that are positive upwards.
        pkt.rel_home_alt = -home_d;
        pkt.rel_origin_alt = get_relative_position_D_origin(origin_d) ? -origin_d : log_no_value();
        _hooks->write_block(&pkt, sizeof(pkt));
    }
}

void ZV_AHRS::Log_Write_Home_And_Origin()
{
    auto write = [this](uint8_t type, const Location &loc) {
        ZV_AHRS_Log::ORGN pkt{};
        pkt.hdr.msgid = ZV_AHRS_Log::LOG_ORGN_MSG;
        pkt.time_us = ZV_HAL::micros64();
        pkt.origin_type = type;
        pkt.latitude = loc.lat;
        pkt.longitude = loc.lng;
        pkt.altitude = loc.alt;
        _hooks->write_block(&pkt, sizeof(pkt));
    };
    Location origin;
    // Each record is written only if its location exists, so a log may hold one, both or neither.
    if (_get_origin(origin)) {
        write(ZV_AHRS_Log::ORGN_EKF_ORIGIN, origin);
    }
    if (_home_is_set) {
        write(ZV_AHRS_Log::ORGN_AHRS_HOME, _home);
    }
}

// Callable only while a ZV_AHRS object exists, because the singleton pointer is dereferenced
// without a check.
ZV_AHRS &ZV::ahrs()
{
    return *ZV_AHRS::get_singleton();
}
