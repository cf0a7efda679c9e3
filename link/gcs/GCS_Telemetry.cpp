// The telemetry a link sends from the sensor front ends, the RC channels, the outputs and the
// AHRS. A front end that does not exist in this build or on this board sends nothing, and
// the message counts as sent.
#include <math.h>
#include <string.h>

#include "core/frame/ZV_RTC.h"
#include "core/math/zv_math.h"
#include "core/rc/RC_Channels.h"
#include "core/servo/SRV_Channels.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "link/gcs/GCS.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/compass/Compass.h"
#include "sensors/compass/CompassCalibrator.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/imu/ZV_InertialSensor.h"

namespace {

// An acceleration equal to GRAVITY_MSS comes out as 1000, so the 16-bit fields can hold a little
// over 32 g either way before saturate_int16 limits them.
constexpr float MG_PER_MSS = 1000.0f / ZV_InertialSensor::GRAVITY_MSS;
// SERVO_OUTPUT_RAW has sixteen output fields, and the send call names each one, so this count
// cannot change without that call.
constexpr uint8_t NUM_SERVO_OUTPUTS = 16;
// RC_CHANNELS has eighteen channel fields, filled one by one in send_rc_channels.
constexpr uint8_t MAX_RC_CHANNELS = 18;

// Converts to a message field without the undefined behaviour of casting an out-of-range float.
// The fraction is cut towards zero: 12.9 gives 12, 40000 gives 32767, -40000 gives -32768 and NaN
// gives 0.
int16_t saturate_int16(float v)
{
    // The test is negated on purpose: a comparison with NaN is false, so NaN enters this branch
    // together with the values that are too low. Written as v <= -32768.0f it would let NaN
    // through to the code below.
    if (!(v > -32768.0f)) {
        return isnan(v) ? 0 : INT16_MIN;
    }
    return v < 32767.0f ? int16_t(v) : INT16_MAX;
}

// The three axes scaled, in the message's 16-bit fields.
void scaled_axes(const Vector3f &v, float scale, int16_t out[3])
{
    // Each axis saturates by itself, so one axis out of range does not disturb the other two.
    out[0] = saturate_int16(v.x * scale);
    out[1] = saturate_int16(v.y * scale);
    out[2] = saturate_int16(v.z * scale);
}

} // namespace

void GCS_MAVLINK::send_attitude() const
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    const Vector3f &omega = ahrs->get_gyro();
    mavlink_msg_attitude_send(chan, ZV_HAL::millis(), ahrs->get_roll(), ahrs->get_pitch(), ahrs->get_yaw(), omega.x,
                              omega.y, omega.z);
}

// Unlike send_attitude, this also stays silent when the AHRS has no quaternion to give, so no
// made-up attitude goes out.
void GCS_MAVLINK::send_attitude_quaternion() const
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    Quaternion q;
    if (ahrs == nullptr || !ahrs->get_quaternion(q)) {
        return;
    }
    const Vector3f &omega = ahrs->get_gyro();
    // All zeros tell the receiver that no display rotation is supplied. An identity rotation would
    // be 1, 0, 0, 0 and would mean something else.
    const float no_offset[4] = {};
    mavlink_msg_attitude_quaternion_send(chan, ZV_HAL::millis(), q.q1, q.q2, q.q3, q.q4, omega.x, omega.y, omega.z,
                                         no_offset);
}

// Not const, because the position is kept in global_position_current_loc between calls. A missing
// position or velocity does not hold the message back: the old position or a zero velocity goes
// out in its place.
void GCS_MAVLINK::send_global_position_int()
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    // An unknown position sends the last one known.
    ahrs->get_location(global_position_current_loc);
    Vector3f vel;
    if (!ahrs->get_velocity_NED(vel)) {
        vel.zero();
    }
    // Velocities go from m/s to the cm/s of the message, so 12.34 m/s is sent as 1234. Latitude,
    // longitude and yaw are passed on in the units the AHRS already uses.
    mavlink_msg_global_position_int_send(chan, ZV_HAL::millis(), global_position_current_loc.lat,
                                         global_position_current_loc.lng, global_position_int_alt(),
                                         global_position_int_relative_alt(), int16_t(vel.x * 100.0f),
                                         int16_t(vel.y * 100.0f), int16_t(vel.z * 100.0f),
                                         uint16_t(ahrs->yaw_sensor()));
}

int32_t GCS_MAVLINK::global_position_int_relative_alt() const
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return 0;
    }
    float pos_d;
    ahrs->get_relative_position_D_home(pos_d);
    // Down is positive in the AHRS value and up is positive in the message, hence the sign change.
    // Metres become millimetres: -12.5 gives 12500, which is 12.5 m above home.
    return int32_t(-pos_d * 1000.0f);
}

// Climb rate in m/s, positive upwards. The velocity estimate is preferred; without one the
// vertical position rate is used, and if that is missing as well the result is 0. Both sources
// count downwards as positive, so each is negated: a vel.z of -2 is a climb of 2.
float GCS_MAVLINK::vfr_hud_climbrate() const
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return 0.0f;
    }
    Vector3f vel;
    if (ahrs->get_velocity_NED(vel)) {
        return -vel.z;
    }
    float rate_d;
    return ahrs->get_vert_pos_rate_D(rate_d) ? -rate_d : 0.0f;
}

float GCS_MAVLINK::vfr_hud_airspeed() const
{
    // No airspeed sensor on this unit: the ground speed stands in.
    const ZV_GPS *gps = ZV_GPS::get_singleton();
    return gps != nullptr ? gps->ground_speed() : 0.0f;
}

void GCS_MAVLINK::send_vfr_hud()
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    // The throttle field is unsigned, so a negative value is sent as its magnitude: both -30 and
    // 30 go out as 30, and the receiver cannot tell the direction.
    const int32_t throttle = vfr_hud_throttle();
    // yaw_sensor is in hundredths of a degree. The division gives whole degrees, 35999 becoming
    // 359, and the modulo turns a full 36000 into 0 rather than 360.
    mavlink_msg_vfr_hud_send(chan, vfr_hud_airspeed(), ahrs->groundspeed(), int16_t((ahrs->yaw_sensor() / 100) % 360),
                             uint16_t(throttle < 0 ? -throttle : throttle), vfr_hud_alt(), vfr_hud_climbrate());
}

// Sends the values last written to the outputs, but just when one of the first sixteen has a valid
// function above zero. Without such an output there is nothing worth reporting and the message is
// skipped.
void GCS_MAVLINK::send_servo_output_raw()
{
    if (hal.rcout == nullptr) {
        return;
    }
    bool any_function = false;
    // The loop condition also tests any_function, so the search ends at the first output that
    // qualifies.
    for (uint8_t i = 0; i < NUM_SERVO_OUTPUTS && !any_function; i++) {
        const int16_t function = int16_t(SRV_Channels::channel_function(i));
        any_function = function > 0 && SRV_Channel::valid_function(function);
    }
    if (!any_function) {
        return;
    }
    uint16_t us[NUM_SERVO_OUTPUTS];
    hal.rcout->read_last_sent(us, NUM_SERVO_OUTPUTS);
    // An output that reads back as UINT16_MAX is sent as 0, so a receiver does not take 65535 for
    // a pulse width.
    for (uint16_t &v : us) {
        v = v == UINT16_MAX ? 0 : v;
    }
    // The message has a 32-bit microsecond time, so the cast drops the high half and the value
    // wraps about every 71.6 minutes. The 0 after it is the port number; all sixteen outputs
    // belong to this one port.
    mavlink_msg_servo_output_raw_send(chan, uint32_t(ZV_HAL::micros64()), 0, us[0], us[1], us[2], us[3], us[4], us[5],
                                      us[6], us[7], us[8], us[9], us[10], us[11], us[12], us[13], us[14], us[15]);
}

void GCS_MAVLINK::send_rc_channels() const
{
    if (RC_Channels::get_singleton() == nullptr) {
        return;
    }
    uint16_t v[MAX_RC_CHANNELS];
    RC_Channels::get_radio_in(v, MAX_RC_CHANNELS);
    // A negative strength means that none is known. It is sent as 255, which MAVLink reserves for
    // an unknown value, while 0 stays a real reading of no signal.
    const int16_t rssi = RC_Channels::get_receiver_rssi();
    mavlink_msg_rc_channels_send(chan, ZV_HAL::millis(), RC_Channels::get_valid_channel_count(), v[0], v[1], v[2],
                                 v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15],
                                 v[16], v[17], uint8_t(rssi < 0 ? UINT8_MAX : rssi));
}

// The older message has eight channel fields, so just the first eight channels are sent, as port
// 0.
void GCS_MAVLINK::send_rc_channels_raw() const
{
    // MAVLink 2 links have RC_CHANNELS for this.
    if (RC_Channels::get_singleton() == nullptr || !(mavlink_get_channel_status(chan)->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1)) {
        return;
    }
    uint16_t v[8];
    RC_Channels::get_radio_in(v, 8);
    const int16_t rssi = RC_Channels::get_receiver_rssi();
    mavlink_msg_rc_channels_raw_send(chan, ZV_HAL::millis(), 0, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                                     uint8_t(rssi < 0 ? UINT8_MAX : rssi));
}

// Reports the first IMU and the first compass. The IMU is required; without a compass the three
// magnetic fields stay at their initial zeros and the message is still sent.
void GCS_MAVLINK::send_raw_imu()
{
    const ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    if (ins == nullptr || ins->get_accel_count() == 0) {
        return;
    }
    int16_t acc[3], gyr[3], mag[3] = {};
    scaled_axes(ins->get_accel(0), MG_PER_MSS, acc);
    // From rad/s to the milliradians per second of the field: 0.5 rad/s is sent as 500.
    scaled_axes(ins->get_gyro(0), 1000.0f, gyr);
    const Compass *compass = Compass::get_singleton();
    if (compass != nullptr && compass->get_count() > 0) {
        scaled_axes(compass->get_field(0), 1.0f, mag);
    }
    // The 0 before the temperature is the sensor id, matching the fixed instance 0 used above. The
    // temperature is in hundredths of a degree, so 25.5 goes out as 2550.
    mavlink_msg_raw_imu_send(chan, ZV_HAL::micros64(), acc[0], acc[1], acc[2], gyr[0], gyr[1], gyr[2], mag[0], mag[1],
                             mag[2], 0, saturate_int16(ins->get_temperature(0) * 100.0f));
}

// Sends one of three messages with the same fields, chosen by instance. An IMU or a compass with
// that number is enough: with three IMUs and one compass, instance 2 carries acceleration and
// rates with a zero magnetic field, and with one IMU and two compasses, instance 1 carries the
// magnetic field alone.
void GCS_MAVLINK::send_scaled_imu(uint8_t instance)
{
    using send_fn = void (*)(mavlink_channel_t, uint32_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t,
                             int16_t, int16_t, int16_t, int16_t);
    // The generated send functions share one signature, which is what lets them sit in a table.
    // The position in the table is the instance number, so the order matters.
    static constexpr send_fn senders[] = {mavlink_msg_scaled_imu_send, mavlink_msg_scaled_imu2_send,
                                          mavlink_msg_scaled_imu3_send};
    const ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    const Compass *compass = Compass::get_singleton();
    const bool have_ins = ins != nullptr && instance < ins->get_accel_count();
    const bool have_compass = compass != nullptr && instance < compass->get_count();
    // The bound on instance must hold before senders is indexed at the end. It is tested on its
    // own because a front end may count more sensors than there are messages.
    if (instance >= 3 || (!have_ins && !have_compass)) {
        return;
    }
    int16_t acc[3] = {}, gyr[3] = {}, mag[3] = {};
    int16_t temperature = 0;
    if (have_ins) {
        scaled_axes(ins->get_accel(instance), MG_PER_MSS, acc);
        scaled_axes(ins->get_gyro(instance), 1000.0f, gyr);
        temperature = saturate_int16(ins->get_temperature(instance) * 100.0f);
    }
    if (have_compass) {
        scaled_axes(compass->get_field(instance), 1.0f, mag);
    }
    senders[instance](chan, ZV_HAL::millis(), acc[0], acc[1], acc[2], gyr[0], gyr[1], gyr[2], mag[0], mag[1], mag[2],
                      temperature);
}

void GCS_MAVLINK::send_scaled_pressure(uint8_t instance)
{
    using send_fn = void (*)(mavlink_channel_t, uint32_t, float, float, int16_t, int16_t);
    static constexpr send_fn senders[] = {mavlink_msg_scaled_pressure_send, mavlink_msg_scaled_pressure2_send,
                                          mavlink_msg_scaled_pressure3_send};
    const ZV_Baro *baro = ZV_Baro::get_singleton();
    // No airspeed sensor on this unit, so a missing barometer leaves nothing to send.
    if (instance >= 3 || baro == nullptr || instance >= baro->num_instances()) {
        return;
    }
    // Pascals become the hectopascals of the message: 101325 is sent as 1013.25. The two constant
    // zeros fill the differential pressure and its temperature.
    senders[instance](chan, ZV_HAL::millis(), baro->get_pressure(instance) * 0.01f, 0.0f,
                      saturate_int16(baro->get_temperature(instance) * 100.0f), 0);
}

void GCS_MAVLINK::send_scaled_pressure3()
{
    send_scaled_pressure(2);
}

// Hands the message id to the GPS front end, which packs and sends on this link's channel. The two
// RTK ids share one call and differ in the receiver index, 0 or 1. Any other id is ignored.
void GCS_MAVLINK::send_gps_message(zv_message id)
{
    const ZV_GPS *gps = ZV_GPS::get_singleton();
    if (gps == nullptr) {
        return;
    }
    switch (id) {
    case MSG_GPS_RAW:
        gps->send_mavlink_gps_raw(chan);
        break;
    case MSG_GPS2_RAW:
        gps->send_mavlink_gps2_raw(chan);
        break;
    case MSG_GPS_RTK:
    case MSG_GPS2_RTK:
        gps->send_mavlink_gps_rtk(chan, id == MSG_GPS_RTK ? 0 : 1);
        break;
    default:
        break;
    }
}

void GCS_MAVLINK::send_ahrs()
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    const Vector3f &drift = ahrs->get_gyro_drift();
    // The two constant zeros fill the message's accelerometer weight and renormalisation fields,
    // which have no source here.
    mavlink_msg_ahrs_send(chan, drift.x, drift.y, drift.z, 0.0f, 0.0f, ahrs->get_error_rp(), ahrs->get_error_yaw());
}

void GCS_MAVLINK::send_ekf_status_report()
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    EKF_StatusReport r;
    if (ahrs == nullptr || !ahrs->get_ekf_status_report(r)) {
        return;
    }
    mavlink_msg_ekf_status_report_send(chan, r.flags, r.velocity_variance, r.pos_horiz_variance, r.pos_vert_variance,
                                       r.compass_variance, r.terrain_alt_variance, r.airspeed_variance);
}

// Reports the secondary estimate when at least one of its halves, attitude or position, is known.
// Both are asked for before the test, so a missing attitude does not hide a known position.
void GCS_MAVLINK::send_ahrs2()
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs == nullptr) {
        return;
    }
    Vector3f euler;
    Location loc;
    const bool have_attitude = ahrs->get_secondary_attitude(euler);
    const bool have_position = ahrs->get_secondary_position(loc);
    if (!have_attitude && !have_position) {
        return;
    }
    if (!have_attitude) {
        // Without an attitude the angles are set to zero, so that nothing the failed call may have
        // left in them is sent.
        euler.zero();
    }
    mavlink_msg_ahrs2_send(chan, euler.x, euler.y, euler.z, loc.alt * 0.01f, loc.lat, loc.lng);
}

// Position and velocity are both required, and one missing half suppresses the message. This
// differs from send_global_position_int, which puts zeros in place of an unknown velocity.
void GCS_MAVLINK::send_local_position() const
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    Vector3f pos, vel;
    if (ahrs == nullptr || !ahrs->get_relative_position_NED_origin(pos) || !ahrs->get_velocity_NED(vel)) {
        return;
    }
    mavlink_msg_local_position_ned_send(chan, ZV_HAL::millis(), pos.x, pos.y, pos.z, vel.x, vel.y, vel.z);
}

void GCS_MAVLINK::send_vibration() const
{
    const ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    if (ins == nullptr) {
        return;
    }
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    // The levels are those of the accelerometer the AHRS is using, or of the first one when there
    // is no AHRS. The clip counts sent with them are always those of accelerometers 0, 1 and 2,
    // whichever is primary.
    const Vector3f levels = ins->get_vibration_levels(ahrs != nullptr ? ahrs->get_primary_accel_index() : 0);
    mavlink_msg_vibration_send(chan, ZV_HAL::micros64(), levels.x, levels.y, levels.z, ins->get_accel_clip_count(0),
                               ins->get_accel_clip_count(1), ins->get_accel_clip_count(2));
}

void GCS_MAVLINK::send_home_position() const
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs == nullptr || !ahrs->home_is_set()) {
        return;
    }
    const Location &home = ahrs->get_home();
    // NaN stands for a local position that is not known. It stays in place when the estimator has
    // no origin, and the latitude and longitude of home are still sent.
    Vector3f from_origin(NAN, NAN, NAN);
    Location origin;
    if (ahrs->get_origin(origin)) {
        const Vector2f ne = origin.get_distance_NE(home);
        // Altitudes are in centimetres and the local frame is in metres with down positive. A home
        // 150 cm above the origin therefore gives -1.5.
        from_origin = Vector3f(ne.x, ne.y, -(home.alt - origin.alt) * 0.01f);
    }
    // No attitude is stored for home, so the quaternion is marked unknown. The approach vector,
    // also without a source, goes out as zeros.
    const float q[4] = {NAN, NAN, NAN, NAN};
    mavlink_msg_home_position_send(chan, home.lat, home.lng, home.alt * 10, from_origin.x, from_origin.y,
                                   from_origin.z, q, 0.0f, 0.0f, 0.0f, ZV_HAL::micros64());
}

void GCS_MAVLINK::send_gps_global_origin() const
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    Location origin;
    if (ahrs == nullptr || !ahrs->get_origin(origin)) {
        return;
    }
    mavlink_msg_gps_global_origin_send(chan, origin.lat, origin.lng, origin.alt * 10, ZV_HAL::micros64());
}

// Sends the progress of at most one compass per call and starts each search where the last send
// left off, so several running calibrations take turns. False means that the link had no room and
// the message must be tried again; true covers both a message sent and nothing to send.
bool GCS_MAVLINK::send_mag_cal_progress()
{
    const Compass *compass = Compass::get_singleton();
    if (compass == nullptr) {
        return true;
    }
    const uint8_t mask = compass->_get_cal_mask();
    for (uint8_t n = 0; n < Compass::MAX_INSTANCES; n++) {
        // Wraps round the instances. With a position of 1 and three instances the order would be
        // 1, 2, 0.
        const uint8_t i = uint8_t((_last_mag_cal_progress_position + n) % Compass::MAX_INSTANCES);
        CompassCalibrator *cal = compass->get_calibrator(i);
        if (cal == nullptr) {
            continue;
        }
        const CompassCalibrator::State st = cal->get_state();
        const uint8_t status = uint8_t(st.status);
        // This relies on the order of the Status values: everything from WAITING_TO_START to
        // RUNNING_STEP_TWO counts as in progress. A new status placed between them would be
        // reported here too.
        if (status < uint8_t(CompassCalibrator::Status::WAITING_TO_START) ||
            status > uint8_t(CompassCalibrator::Status::RUNNING_STEP_TWO)) {
            continue;
        }
        if (!check_payload_size(MAVLINK_MSG_ID_MAG_CAL_PROGRESS_LEN)) {
            // The position is left alone, so the next try begins with the same part of the round.
            return false;
        }
        // Limited before the cast to uint8_t, because casting a float outside the target's range
        // is undefined.
        const float pct = constrain_float(st.completion_pct, 0.0f, 100.0f);
        mavlink_msg_mag_cal_progress_send(chan, i, mask, status, st.attempt, uint8_t(pct), st.completion_mask, 0.0f,
                                          0.0f, 0.0f);
        // Moved on only after a send, which gives the next compass the first chance on the
        // following call.
        _last_mag_cal_progress_position = uint8_t((i + 1) % Compass::MAX_INSTANCES);
        return true;
    }
    return true;
}

// Works like send_mag_cal_progress, with its own position, but for calibrations that have ended.
// Nothing here marks a report as delivered, so a compass whose result stands is reported again
// when its turn comes round.
bool GCS_MAVLINK::send_mag_cal_report()
{
    const Compass *compass = Compass::get_singleton();
    if (compass == nullptr) {
        return true;
    }
    const uint8_t mask = compass->_get_cal_mask();
    for (uint8_t n = 0; n < Compass::MAX_INSTANCES; n++) {
        const uint8_t i = uint8_t((_last_mag_cal_report_position + n) % Compass::MAX_INSTANCES);
        CompassCalibrator *cal = compass->get_calibrator(i);
        if (cal == nullptr) {
            continue;
        }
        const CompassCalibrator::Report r = cal->get_report();
        const uint8_t status = uint8_t(r.status);
        // Values from SUCCESS upwards are taken as final results, failures included, so SUCCESS
        // must stay after the running states in the enumeration.
        if (status < uint8_t(CompassCalibrator::Status::SUCCESS)) {
            continue;
        }
        if (!check_payload_size(MAVLINK_MSG_ID_MAG_CAL_REPORT_LEN)) {
            return false;
        }
        // cal_accepted tells the receiver whether this result has been accepted, separately from
        // the status, which tells how the calibration ended.
        mavlink_msg_mag_cal_report_send(chan, i, mask, status, compass->cal_accepted(i) ? 1 : 0, r.fitness, r.ofs.x,
                                        r.ofs.y, r.ofs.z, r.diag.x, r.diag.y, r.diag.z, r.offdiag.x, r.offdiag.y,
                                        r.offdiag.z, r.orientation_confidence, uint8_t(r.original_orientation),
                                        uint8_t(r.orientation), r.scale_factor);
        _last_mag_cal_report_position = uint8_t((i + 1) % Compass::MAX_INSTANCES);
        return true;
    }
    return true;
}
