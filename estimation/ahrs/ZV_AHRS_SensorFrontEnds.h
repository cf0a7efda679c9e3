/*
 * Declares the live sensor source, overriding the base's inertial, compass, GPS and barometer
 * queries. The airspeed and range-finder queries and compass_calibrating() are not overridden, so
 * they keep the base's answers of no sensors and false. ZV_DAL::create_optional_snapshots()
 * therefore allocates nothing for this source. The class adds no fields of its own.
 */
#pragma once

#include "estimation/ahrs/ZV_AHRS_Sensors.h"

/*
 * The estimators' inputs from the real front ends (inertial sensors, compass, GPS,
 * barometer), each found through its singleton at the time of the call; a front end that
 * does not exist answers "no sensor".
 */
class ZV_AHRS_SensorFrontEnds : public ZV_AHRS_Sensors {
public:
    void ins_update() override;
    void ins_wait_for_sample() override;
    float ins_delta_time() const override;
    uint8_t ins_primary_gyro() const override;
    uint8_t ins_primary_accel() const override;
    uint8_t ins_gyro_count() const override;
    uint8_t ins_accel_count() const override;
    bool ins_use_accel(uint8_t i) const override;
    bool ins_gyro_healthy(uint8_t i) const override;
    bool ins_accel_healthy(uint8_t i) const override;
    Vector3f ins_gyro(uint8_t i) const override;
    Vector3f ins_accel(uint8_t i) const override;
    /* The result tells whether angle and dt were filled; ZV_DAL stores it as the DA_VALID flag of
       the instance. */
    bool ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const override;
    bool ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const override;
    void ins_set_board_orientation(enum Rotation orientation) override;
    /* Replaces the base's estimate from the last pass, where 0.0025 s gives 400. ZV_DAL derives
       its time budget per loop from this rate, and 0 turns the budget off. */
    uint16_t ins_loop_rate_hz() const override;
    /* ZV_DAL opens a new frame when this time changes, and uses the system clock instead when it
       is 0. */
    uint64_t ins_last_update_usec() const override;

    bool compass_use_for_yaw() const override;
    uint32_t compass_last_update_usec() const override;
    bool compass_read() override;
    float compass_heading(const Matrix3f &dcm) const override;
    Vector3f compass_field() const override;
    float compass_declination() const override;
    Vector3f compass_offsets() const override;
    bool compass_consistent() const override;
    bool compass_auto_declination() const override;
    void compass_set_board_orientation(enum Rotation orientation) override;

    uint8_t gps_status() const override;
    uint8_t gps_num_sats() const override;
    uint32_t gps_last_fix_time_ms() const override;
    Location gps_location() const override;
    Vector3f gps_velocity() const override;
    float gps_ground_speed() const override;
    float gps_ground_course() const override;
    float gps_lag_sec() const override;
    bool gps_horizontal_accuracy(float &hacc) const override;
    bool gps_vertical_accuracy(float &vacc) const override;
    bool gps_speed_accuracy(float &sacc) const override;
    bool gps_have_vertical_velocity() const override;
    uint16_t gps_hdop() const override;
    /* ZV_DAL records this apart from compass_healthy(); in the base both simply follow
       compass_use_for_yaw(). */
    bool compass_available() const override;
    bool compass_healthy() const override;
    Vector3f gps_antenna_offset() const override;
    bool gps_yaw_deg(float &yaw_deg, float &accuracy_deg, uint32_t &time_ms) const override;

    bool baro_healthy() const override;
    float baro_altitude() const override;
    float baro_climb_rate() const override;
    uint32_t baro_last_update_ms() const override;
    float baro_EAS2TAS() const override;
};
