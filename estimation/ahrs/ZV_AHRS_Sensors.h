#pragma once

#include <stdint.h>

#include "core/math/Location.h"
#include "core/math/matrix3.h"
#include "core/math/rotations.h"
#include "core/math/vector3.h"

/*
 * What the attitude estimators read from the sensor front ends, in one narrow place. The
 * vehicle installs ZV_AHRS_SensorFrontEnds, which reads the real front ends; a bench or a
 * test installs its own. This base answers "no sensor" to everything.
 *
 * Indices are the front ends' own instance numbers; fix values are ZV_GPS::GPS_FixStatus.
 */
class ZV_AHRS_Sensors {
public:
    virtual ~ZV_AHRS_Sensors() {}

    // Inertial sensors.
    virtual void ins_update() {}
    virtual void ins_wait_for_sample() {}
    // Seconds covered by the last main-loop pass.
    virtual float ins_delta_time() const { return 0.0f; }
    virtual uint8_t ins_primary_gyro() const { return 0; }
    virtual uint8_t ins_primary_accel() const { return 0; }
    virtual uint8_t ins_gyro_count() const { return 0; }
    virtual uint8_t ins_accel_count() const { return 0; }
    virtual bool ins_use_accel(uint8_t i) const { return false; }
    virtual bool ins_gyro_healthy(uint8_t i) const { return false; }
    virtual bool ins_accel_healthy(uint8_t i) const { return false; }
    virtual Vector3f ins_gyro(uint8_t i) const { return Vector3f(); }
    virtual Vector3f ins_accel(uint8_t i) const { return Vector3f(); }
    virtual bool ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const { return false; }
    virtual bool ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const { return false; }
    virtual void ins_set_board_orientation(enum Rotation orientation) {}
    // System time (us) of the last inertial sample; 0 when unknown.
    virtual uint64_t ins_last_update_usec() const { return 0; }
    // The configured main-loop rate; by default the rate of the last pass.
    virtual uint16_t ins_loop_rate_hz() const
    {
        const float dt = ins_delta_time();
        return dt > 0.0f ? uint16_t(1.0f / dt + 0.5f) : 0;
    }

    // Compass, primary (first usable) instance; fields in milligauss, body frame.
    virtual bool compass_use_for_yaw() const { return false; }
    // Enabled and set for yaw, whether or not its last read succeeded; and that read.
    virtual bool compass_available() const { return compass_use_for_yaw(); }
    virtual bool compass_healthy() const { return compass_use_for_yaw(); }
    virtual bool compass_calibrating() const { return false; }
    virtual uint32_t compass_last_update_usec() const { return 0; }
    // A fresh read of every compass; true when the primary is healthy.
    virtual bool compass_read() { return false; }
    // Heading (rad) of the field for the given body-to-earth matrix, declination applied.
    virtual float compass_heading(const Matrix3f &dcm) const { return 0.0f; }
    virtual Vector3f compass_field() const { return Vector3f(); }
    virtual float compass_declination() const { return 0.0f; }
    // Offsets (milligauss) of the primary compass and its consistency with the others.
    virtual Vector3f compass_offsets() const { return Vector3f(); }
    virtual bool compass_consistent() const { return true; }
    virtual bool compass_auto_declination() const { return false; }
    virtual void compass_set_board_orientation(enum Rotation orientation) {}

    // GPS, primary solution.
    virtual uint8_t gps_status() const { return 0; }
    virtual uint8_t gps_num_sats() const { return 0; }
    virtual uint32_t gps_last_fix_time_ms() const { return 0; }
    virtual Location gps_location() const { return Location(); }
    // North-east-down, m/s.
    virtual Vector3f gps_velocity() const { return Vector3f(); }
    virtual float gps_ground_speed() const { return 0.0f; }
    // Degrees, 0..360.
    virtual float gps_ground_course() const { return 0.0f; }
    virtual float gps_lag_sec() const { return 0.0f; }
    // Receiver accuracy reports (m, m/s); false when the receiver gives none.
    virtual bool gps_horizontal_accuracy(float &hacc) const { return false; }
    virtual bool gps_vertical_accuracy(float &vacc) const { return false; }
    virtual bool gps_speed_accuracy(float &sacc) const { return false; }
    virtual bool gps_have_vertical_velocity() const { return false; }
    virtual uint16_t gps_hdop() const { return 9999; }
    // Position of the receiver's antenna in the body frame (m).
    virtual Vector3f gps_antenna_offset() const { return Vector3f(); }
    // A dual-antenna heading (deg), its accuracy (deg) and time (ms); false when none.
    virtual bool gps_yaw_deg(float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const { return false; }

    // Airspeed sensors (none on most vehicles): equivalent airspeed (m/s) of each.
    virtual uint8_t airspeed_num_sensors() const { return 0; }
    virtual uint8_t airspeed_primary() const { return 0; }
    virtual float airspeed(uint8_t i) const { return 0.0f; }
    virtual uint32_t airspeed_last_update_ms(uint8_t i) const { return 0; }
    virtual bool airspeed_healthy(uint8_t i) const { return false; }
    virtual bool airspeed_use(uint8_t i) const { return false; }

    // Range finders (none on most vehicles); orientations are enum Rotation values, distances
    // in cm, statuses those of the range-finder front end (4 good).
    virtual uint8_t rangefinder_num_sensors() const { return 0; }
    virtual int16_t rangefinder_ground_clearance_cm_down() const { return 0; }
    virtual int16_t rangefinder_max_distance_cm_down() const { return 0; }
    virtual Vector3f rangefinder_pos_offset(uint8_t i) const { return Vector3f(); }
    virtual uint16_t rangefinder_distance_cm(uint8_t i) const { return 0; }
    virtual uint8_t rangefinder_orientation(uint8_t i) const { return 0; }
    virtual uint8_t rangefinder_status(uint8_t i) const { return 0; }

    // Barometer, primary instance: altitude (m) above the calibration point.
    virtual bool baro_healthy() const { return false; }
    virtual float baro_altitude() const { return 0.0f; }
    virtual float baro_climb_rate() const { return 0.0f; }
    virtual uint32_t baro_last_update_ms() const { return 0; }
    // Equivalent-to-true airspeed ratio; 1 without a barometer.
    virtual float baro_EAS2TAS() const { return 1.0f; }
};
