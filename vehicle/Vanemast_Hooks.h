/*
 * What this vehicle answers its front ends: the AHRS's position and attitude for the compass,
 * the arming checks and the barometer, the trims and resets the inertial sensors ask the AHRS
 * for, the set-up error loop of the board configuration for every front end, and the
 * HOME_POSITION and GPS_GLOBAL_ORIGIN messages a new home makes due, the battery monitor's
 * system id, powering-off command and throttle, the attitude and position visual odometry
 * aligns to, the mission store for the arming checks and the RC auxiliary functions, the
 * logger behind every front end's records, and the notification flags the front ends drive.
 * Services the vehicle does not have keep the interfaces' answers.
 */
#pragma once

#include "core/frame/ZV_Arming.h"
#include "core/rc/RC_AuxHooks.h"
#include "estimation/ahrs/ZV_AHRS_Hooks.h"
#include "platform/notify/ZV_Notify_Hooks.h"
#include "sensors/baro/ZV_Baro_Hooks.h"
#include "sensors/battery/ZV_BattMonitor_Hooks.h"
#include "sensors/compass/ZV_Compass_Hooks.h"
#include "sensors/gps/ZV_GPS_Hooks.h"
#include "sensors/imu/ZV_InertialSensor_Hooks.h"
#include "sensors/visual_odom/ZV_VisualOdom_Hooks.h"

class Vanemast_Hooks : public ZV_AHRS_Hooks,
                       public ZV_InertialSensor_Hooks,
                       public ZV_Compass_Hooks,
                       public ZV_Baro_Hooks,
                       public ZV_BattMonitor_Hooks,
                       public ZV_VisualOdom_Hooks,
                       public RC_AuxHooks,
                       public ZV_GPS_Hooks,
                       public ZV_Arming_Hooks,
                       public ZV_Notify_Hooks {
public:
    // Every front end's set-up error ends in the board's error loop.
    [[noreturn]] void config_error(const char *text) override;

    // AHRS.
    void send_home_and_origin() override;
    void notify_gps_fusion(bool on) override;
    void notify_gps_glitching(bool on) override;
    void notify_have_pos_abs(bool on) override;

    // Inertial sensors.
    bool ahrs_primary_gyro(uint8_t &instance) const override;
    Vector3f ahrs_get_trim() const override;
    void ahrs_set_trim(const Vector3f &trim_rad) override;
    void ahrs_reset_gyro_drift() override;
    void ahrs_reset() override;
    void notify_initialising(bool initialising) override;
    void notify_gyro_calibrated() override;

    // Compass.
    bool ahrs_position(Location &loc) const override;
    bool ahrs_roll_pitch(float &roll, float &pitch) const override;
    void ahrs_update_orientation() override;
    bool gps_position_3d(Location &loc) const override;
    bool find_function_channel(uint8_t function, uint8_t &chan) const override;
    void set_compass_cal_running(bool running) override;
    void compass_cal_event(CalEvent event) override;

    // Barometer.
    bool ahrs_origin_alt_cm(int32_t &alt_cm) const override;
    void ahrs_reset_height_datum() override;

    // The logger, for every front end.
    bool should_log(uint32_t mask) const override;
    void write_log_record(const void *record, uint8_t size) override;
    void write_log_message(const char *text) override;
    // The CAN sensor backends' texts, into the CAN manager's log.
    void can_log_text(uint8_t level, const char *tag, const char *text) override;
    void write_block(const void *record, uint16_t size) override;
    void write_event(uint8_t event_id) override;
    void write_error(uint8_t subsystem, uint8_t code) override;
    void write_compass_log(const Compass &compass) override;
    void write_imu_log(const ZV_InertialSensor &ins) override;
    bool write_log_record(const void *record, uint16_t size) override;
    void write_register_change(uint32_t bus_id, const ZV_HAL::Device::checkreg &reg) override;
    bool logger_allows_filter_start() const override;

    // Arming checks.
    bool ahrs_home_is_set() const override;
    bool mission_present() const override { return true; }
    uint16_t mission_num_commands() const override;
    bool mission_contains_item(uint16_t mav_cmd) const override;
    bool ahrs_get_location(Location &loc) const override;
    bool ahrs_use_compass() const override;
    bool ahrs_rotation_body_to_ned(Matrix3f &rotation) const override;
    bool loop_rates(float &filtered_hz, uint16_t &configured_hz) const override;
    uint16_t board_safety_options() const override;
    bool radio_failsafe() const override;

    // Notification.
    bool system_directory_exists() const override;
    uint32_t servo_function_mask(uint8_t function) const override;

    // Battery monitor.
    void send_powering_off_command(float slot_number) override;
    void set_notify_battery_failsafe(bool on) override;
    void set_notify_powering_off() override;
    uint8_t system_id() const override;
    float throttle_pct() const override;

    // Visual odometry: the direction-cosine estimator takes no external navigation, so the
    // estimates stop here; the alignment reads the AHRS.
    bool ahrs_yaw_for_alignment(float &yaw_rad) const override;
    bool ahrs_attitude(Quaternion &att) const override;
    bool ahrs_position_NED(Vector3f &pos) const override;

    // RC auxiliary functions of visual odometry and the batteries.
    void visual_odometry_align_yaw() override;
    void battery_mppt_power(bool on) override;
    // RC auxiliary functions.
    void mission_reset() override;
    void mission_clear() override;
    void lost_vehicle_sound(bool on) override;
};
