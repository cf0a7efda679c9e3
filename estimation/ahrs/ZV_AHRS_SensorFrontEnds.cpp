/*
 * Passes the estimators' sensor queries on to the IMU, compass, GPS and barometer singletons. Each
 * call looks its singleton up afresh and keeps nothing here, so a sensor front end may come into
 * being after this object. When one is absent, queries return a neutral value, mostly zero or
 * false, and commands do nothing. Since zero can also be a real reading, callers need the health,
 * status or count queries to tell the two apart.
 */
#include "estimation/ahrs/ZV_AHRS_SensorFrontEnds.h"

#include "sensors/baro/ZV_Baro.h"
#include "sensors/compass/Compass.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/imu/ZV_InertialSensor.h"

namespace {

// May be null, so every user below tests it before dereferencing.
ZV_InertialSensor *ins()
{
    return ZV_InertialSensor::get_singleton();
}

Compass *compass()
{
    return Compass::get_singleton();
}

ZV_GPS *gps()
{
    return ZV_GPS::get_singleton();
}

ZV_Baro *baro()
{
    return ZV_Baro::get_singleton();
}

} // namespace

void ZV_AHRS_SensorFrontEnds::ins_update()
{
    if (ins() != nullptr) {
        ins()->update();
    }
}

// With no IMU this returns at once, so it does not pace the caller's loop.
void ZV_AHRS_SensorFrontEnds::ins_wait_for_sample()
{
    if (ins() != nullptr) {
        ins()->wait_for_sample();
    }
}

// Zero without an IMU, so check it before dividing by it.
float ZV_AHRS_SensorFrontEnds::ins_delta_time() const
{
    return ins() != nullptr ? ins()->get_delta_time() : 0.0f;
}

// The fallback 0 is also a valid index; ins_gyro_count() or ins_gyro_healthy() tells whether a
// gyro stands behind it.
uint8_t ZV_AHRS_SensorFrontEnds::ins_primary_gyro() const
{
    return ins() != nullptr ? ins()->get_first_usable_gyro() : 0;
}

uint8_t ZV_AHRS_SensorFrontEnds::ins_primary_accel() const
{
    return ins() != nullptr ? ins()->get_first_usable_accel() : 0;
}

uint8_t ZV_AHRS_SensorFrontEnds::ins_gyro_count() const
{
    return ins() != nullptr ? ins()->get_gyro_count() : 0;
}

uint8_t ZV_AHRS_SensorFrontEnds::ins_accel_count() const
{
    return ins() != nullptr ? ins()->get_accel_count() : 0;
}

bool ZV_AHRS_SensorFrontEnds::ins_use_accel(uint8_t i) const
{
    return ins() != nullptr && ins()->use_accel(i);
}

// The index is compared with the detected count before the health lookup, so an instance that does
// not exist reads as unhealthy.
bool ZV_AHRS_SensorFrontEnds::ins_gyro_healthy(uint8_t i) const
{
    return ins() != nullptr && i < ins()->get_gyro_count() && ins()->get_gyro_health(i);
}

bool ZV_AHRS_SensorFrontEnds::ins_accel_healthy(uint8_t i) const
{
    return ins() != nullptr && i < ins()->get_accel_count() && ins()->get_accel_health(i);
}

// The limit here is the compile-time maximum, not the detected count: an index at or above it
// gives a zero vector, while one below it is passed on even if no such gyro was found.
Vector3f ZV_AHRS_SensorFrontEnds::ins_gyro(uint8_t i) const
{
    return ins() != nullptr && i < ZV_InertialSensor::INS_MAX_INSTANCES ? ins()->get_gyro(i) : Vector3f();
}

Vector3f ZV_AHRS_SensorFrontEnds::ins_accel(uint8_t i) const
{
    return ins() != nullptr && i < ZV_InertialSensor::INS_MAX_INSTANCES ? ins()->get_accel(i) : Vector3f();
}

// When the IMU is absent or the index is too large, angle and dt are left untouched, so use them
// only after a true return.
bool ZV_AHRS_SensorFrontEnds::ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const
{
    return ins() != nullptr && i < ZV_InertialSensor::INS_MAX_INSTANCES && ins()->get_delta_angle(i, angle, dt);
}

bool ZV_AHRS_SensorFrontEnds::ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const
{
    return ins() != nullptr && i < ZV_InertialSensor::INS_MAX_INSTANCES && ins()->get_delta_velocity(i, velocity, dt);
}

// Without an IMU the orientation is dropped, not remembered; it has to be set again once the front
// end exists.
void ZV_AHRS_SensorFrontEnds::ins_set_board_orientation(enum Rotation orientation)
{
    if (ins() != nullptr) {
        ins()->set_board_orientation(orientation);
    }
}

bool ZV_AHRS_SensorFrontEnds::compass_use_for_yaw() const
{
    return compass() != nullptr && compass()->use_for_yaw();
}

// Asks about the first usable compass, the same instance whose update time and offsets are
// reported below, whereas compass_use_for_yaw() leaves the choice of instance to the front end.
bool ZV_AHRS_SensorFrontEnds::compass_available() const
{
    return compass() != nullptr && compass()->use_for_yaw(compass()->get_first_usable());
}

bool ZV_AHRS_SensorFrontEnds::compass_healthy() const
{
    return compass() != nullptr && compass()->healthy();
}

uint32_t ZV_AHRS_SensorFrontEnds::compass_last_update_usec() const
{
    return compass() != nullptr ? compass()->last_update_usec(compass()->get_first_usable()) : 0;
}

bool ZV_AHRS_SensorFrontEnds::compass_read()
{
    return compass() != nullptr && compass()->read();
}

// Zero is a real heading too, so establish that a compass is in use before trusting the result.
float ZV_AHRS_SensorFrontEnds::compass_heading(const Matrix3f &dcm) const
{
    return compass() != nullptr ? compass()->calculate_heading(dcm) : 0.0f;
}

Vector3f ZV_AHRS_SensorFrontEnds::compass_field() const
{
    return compass() != nullptr ? compass()->get_field() : Vector3f();
}

float ZV_AHRS_SensorFrontEnds::compass_declination() const
{
    return compass() != nullptr ? compass()->get_declination() : 0.0f;
}

void ZV_AHRS_SensorFrontEnds::compass_set_board_orientation(enum Rotation orientation)
{
    if (compass() != nullptr) {
        compass()->set_board_orientation(orientation);
    }
}

uint8_t ZV_AHRS_SensorFrontEnds::gps_status() const
{
    return gps() != nullptr ? uint8_t(gps()->status()) : 0;
}

uint8_t ZV_AHRS_SensorFrontEnds::gps_num_sats() const
{
    return gps() != nullptr ? gps()->num_sats() : 0;
}

uint32_t ZV_AHRS_SensorFrontEnds::gps_last_fix_time_ms() const
{
    return gps() != nullptr ? gps()->last_fix_time_ms() : 0;
}

Location ZV_AHRS_SensorFrontEnds::gps_location() const
{
    return gps() != nullptr ? gps()->location() : Location();
}

Vector3f ZV_AHRS_SensorFrontEnds::gps_velocity() const
{
    return gps() != nullptr ? gps()->velocity() : Vector3f();
}

float ZV_AHRS_SensorFrontEnds::gps_ground_speed() const
{
    return gps() != nullptr ? gps()->ground_speed() : 0.0f;
}

float ZV_AHRS_SensorFrontEnds::gps_ground_course() const
{
    return gps() != nullptr ? gps()->ground_course() : 0.0f;
}

float ZV_AHRS_SensorFrontEnds::gps_lag_sec() const
{
    // Starts at zero so that the result is defined when there is no GPS.
    float lag = 0.0f;
    if (gps() != nullptr) {
        // The front end gives its best guess even when it cannot vouch for it.
        gps()->get_lag(lag);
    }
    return lag;
}

bool ZV_AHRS_SensorFrontEnds::baro_healthy() const
{
    return baro() != nullptr && baro()->healthy();
}

float ZV_AHRS_SensorFrontEnds::baro_altitude() const
{
    return baro() != nullptr ? baro()->get_altitude() : 0.0f;
}

float ZV_AHRS_SensorFrontEnds::baro_climb_rate() const
{
    return baro() != nullptr ? baro()->get_climb_rate() : 0.0f;
}

float ZV_AHRS_SensorFrontEnds::baro_EAS2TAS() const
{
    if (baro() == nullptr) {
        return 1.0f;
    }
    // Airspeeds are divided by it: a ratio not yet computed counts as 1.
    const float ratio = baro()->get_EAS2TAS();
    // Zero, negative, NaN and infinite ratios all become 1, which leaves an airspeed unchanged by
    // the division; a ratio of 1.1 passes through as it is.
    return is_positive(ratio) && isfinite(ratio) ? ratio : 1.0f;
}

uint16_t ZV_AHRS_SensorFrontEnds::ins_loop_rate_hz() const
{
    return ins() != nullptr ? ins()->get_loop_rate_hz() : 0;
}

Vector3f ZV_AHRS_SensorFrontEnds::compass_offsets() const
{
    return compass() != nullptr ? compass()->get_offsets(compass()->get_first_usable()) : Vector3f();
}

// Unlike the other compass queries, this is true without a compass: there is nothing to disagree,
// so its absence does not count as an inconsistency.
bool ZV_AHRS_SensorFrontEnds::compass_consistent() const
{
    return compass() == nullptr || compass()->consistent();
}

bool ZV_AHRS_SensorFrontEnds::compass_auto_declination() const
{
    return compass() != nullptr && compass()->auto_declination_enabled();
}

// Without a GPS, hacc keeps whatever the caller put in it. The vertical and speed accuracies below
// follow the same pattern, each for the receiver that is primary at the time of the call.
bool ZV_AHRS_SensorFrontEnds::gps_horizontal_accuracy(float &hacc) const
{
    return gps() != nullptr && gps()->horizontal_accuracy(gps()->primary_sensor(), hacc);
}

bool ZV_AHRS_SensorFrontEnds::gps_vertical_accuracy(float &vacc) const
{
    return gps() != nullptr && gps()->vertical_accuracy(gps()->primary_sensor(), vacc);
}

bool ZV_AHRS_SensorFrontEnds::gps_speed_accuracy(float &sacc) const
{
    return gps() != nullptr && gps()->speed_accuracy(gps()->primary_sensor(), sacc);
}

bool ZV_AHRS_SensorFrontEnds::gps_have_vertical_velocity() const
{
    return gps() != nullptr && gps()->have_vertical_velocity(gps()->primary_sensor());
}

// Lower dilution is better, so a missing GPS reports a very large value; zero would look like
// perfect geometry.
uint16_t ZV_AHRS_SensorFrontEnds::gps_hdop() const
{
    return gps() != nullptr ? gps()->get_hdop(gps()->primary_sensor()) : 9999;
}

Vector3f ZV_AHRS_SensorFrontEnds::gps_antenna_offset() const
{
    return gps() != nullptr ? gps()->get_antenna_offset(gps()->primary_sensor()) : Vector3f();
}

// All three outputs are left alone when there is no GPS, so they need a true return before use.
bool ZV_AHRS_SensorFrontEnds::gps_yaw_deg(float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const
{
    return gps() != nullptr && gps()->gps_yaw_deg(gps()->primary_sensor(), yaw_deg, accuracy_deg, time_ms);
}

uint32_t ZV_AHRS_SensorFrontEnds::baro_last_update_ms() const
{
    return baro() != nullptr ? baro()->get_last_update(baro()->get_primary()) : 0;
}

uint64_t ZV_AHRS_SensorFrontEnds::ins_last_update_usec() const
{
    if (ins() == nullptr) {
        return 0;
    }
    // The front end keeps 32 bits; the system clock supplies the wraps.
    const uint64_t now = ZV_HAL::micros64();
    const uint32_t last = ins()->get_last_update_usec();
    // Subtracts the sample's age, taken modulo 2^32, from the 64-bit clock. With now = 0x100000010
    // and last = 0xFFFFFFF0 the age is 0x20, giving 0xFFFFFFF0, correctly before the wrap. This
    // holds only while the sample is younger than 2^32 microseconds, about 71 minutes.
    return now - uint32_t(uint32_t(now) - last);
}
