#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/math/Location.h"
#include "core/math/zv_math.h"
#include "core/param/ZV_Param.h"

/*
 * What the arming checks need from services that a build may not have yet: the AHRS, the main
 * loop's rate, the notification flags, the RC channels' calibration state, the vehicle's mode,
 * the mission store, the board's safety options and the logger. The vehicle installs one
 * implementation; until then each answer is the one of a service that is absent.
 */
class ZV_Arming_Hooks {
public:
    virtual ~ZV_Arming_Hooks() {}

    // AHRS.
    virtual bool ahrs_home_is_set() const { return false; }
    virtual bool ahrs_get_location(Location &loc) const { return false; }
    virtual bool ahrs_use_compass() const { return false; }
    virtual bool ahrs_rotation_body_to_ned(Matrix3f &rotation) const { return false; }

    // Filtered and configured main-loop rates; false without a scheduler.
    virtual bool loop_rates(float &filtered_hz, uint16_t &configured_hz) const { return false; }

    // The notification flag of a radio failsafe.
    virtual bool radio_failsafe() const { return false; }
    // The RC channels are being calibrated (ground-station calibration command).
    virtual bool rc_calibrating() const { return false; }
    virtual bool current_mode_requires_mission() const { return false; }

    // The mission store.
    virtual bool mission_present() const { return false; }
    virtual uint16_t mission_num_commands() const { return 0; }
    virtual bool mission_contains_item(uint16_t mav_cmd) const { return false; }

    // BRD_SAFETYOPTION.
    virtual uint16_t board_safety_options() const { return 0; }

    // The logger.
    virtual bool logger_present() const { return false; }
    virtual bool logger_failed() const { return false; }
    virtual bool logger_card_inserted() const { return true; }
    virtual bool logger_in_log_download() const { return false; }
    virtual bool logger_logging_started() const { return true; }
    virtual void logger_prepare_for_arming() {}
    virtual void logger_arming_failed(uint32_t now_ms) {}
    virtual void logger_set_keep_logging_after_disarm(bool keep) {}
    // One whole log record, header included, written even when the log is full of others.
    virtual void write_critical_log_record(const void *record, uint8_t size) {}
    virtual void write_event(uint8_t event_id) {}
};

/*
 * The arming state and the pre-arm and arm checks: an ordered list of health and configuration
 * tests, each reporting its own status text. The checks of services this build does not have
 * (battery monitor, range finder, terrain, fence, rally, CAN, visual odometry, relays, the
 * compass calibrator, the IMU batch sampler) are not in the list.
 */
class ZV_Arming {
public:
    // Check groups, bits of ARMING_CHECK. Value 0x1 stands for every group.
    enum ArmingChecks : uint32_t {
        ARMING_CHECK_ALL = 1U << 0,
        ARMING_CHECK_BARO = 1U << 1,
        ARMING_CHECK_COMPASS = 1U << 2,
        ARMING_CHECK_GPS = 1U << 3,
        ARMING_CHECK_INS = 1U << 4,
        ARMING_CHECK_PARAMETERS = 1U << 5,
        ARMING_CHECK_RC = 1U << 6,
        ARMING_CHECK_BATTERY = 1U << 8,
        ARMING_CHECK_LOGGING = 1U << 10,
        ARMING_CHECK_SWITCH = 1U << 11,
        ARMING_CHECK_GPS_CONFIG = 1U << 12,
        ARMING_CHECK_SYSTEM = 1U << 13,
        ARMING_CHECK_MISSION = 1U << 14,
        ARMING_CHECK_RANGEFINDER = 1U << 15,
        ARMING_CHECK_VISION = 1U << 18,
    };

    // Who asked to arm or disarm. Only the values other code names are listed; the numbers
    // in between are failsafe and landing reasons of other vehicles, kept for the log.
    enum class Method : uint8_t {
        RUDDER = 0,
        MAVLINK = 1,
        AUXSWITCH = 2,
        CRASH = 12,
        UNKNOWN = 100,
    };

    // Bits of ARMING_MIS_ITEMS.
    enum MissionItems : uint32_t {
        MIS_ITEM_LAND = 1U << 0,
        MIS_ITEM_VTOL_LAND = 1U << 1,
        MIS_ITEM_DO_LAND_START = 1U << 2,
        MIS_ITEM_TAKEOFF = 1U << 3,
        MIS_ITEM_VTOL_TAKEOFF = 1U << 4,
        MIS_ITEM_RALLY = 1U << 5,
        MIS_ITEM_RTL = 1U << 6,
    };

    // Bits of ARMING_OPTIONS. Value 0x1 hides pre-arm failures.
    enum Option : uint32_t {
        OPTION_DISABLE_PREARM_DISPLAY = 1U << 0,
    };

    static constexpr float GYRO_CONSISTENCY_LIMIT_RADS = 0.08726646f;
    static constexpr uint32_t CONSISTENCY_PERIOD_MS = 10000;
    static constexpr uint16_t MAG_FIELD_MIN_MGAUSS = 185;
    static constexpr uint16_t MAG_FIELD_MAX_MGAUSS = 875;
    static constexpr float AHRS_GPS_ERROR_MAX_M = 10.0f;
    static constexpr uint32_t PREARM_DISPLAY_PERIOD_MS = 30000;
    static constexpr uint32_t PREARM_REPORT_SOON_MS = 4000;
    // Longest status text of a check, including its prefix.
    static constexpr uint8_t TEXT_LEN = 50;

    static constexpr uint8_t LOG_ARM_DISARM_MSG = 186;
    static constexpr uint8_t LOG_EVENT_ARMED = 10;
    static constexpr uint8_t LOG_EVENT_DISARMED = 11;

    ZV_Arming();
    virtual ~ZV_Arming();
    ZV_Arming(const ZV_Arming &) = delete;
    ZV_Arming &operator=(const ZV_Arming &) = delete;

    static ZV_Arming *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    void set_hooks(ZV_Arming_Hooks *hooks);
    ZV_Arming_Hooks &hooks() const { return *_hooks; }

    // Virtual operations, in this order; the vehicle's class keeps them all.
    virtual bool arm(Method method, bool do_arming_checks = true);
    virtual bool disarm(Method method, bool do_disarm_checks = true);
    virtual bool pre_arm_checks(bool report);
    virtual bool arm_checks(Method method);
    virtual bool barometer_checks(bool report);
    virtual bool ins_checks(bool report);
    virtual bool gps_checks(bool report);
    virtual bool board_voltage_checks(bool report) { return true; }
    virtual bool rc_calibration_checks(bool report);
    virtual bool mission_checks(bool report);
    virtual bool terrain_database_required() const { return false; }
    virtual bool system_checks(bool report);
    virtual bool mandatory_checks(bool report);

    // The 1 Hz task: runs the pre-arm checks, showing failures at the paced times.
    void update();

    // Armed, or arming not required (ARMING_REQUIRE 0).
    bool is_armed() const;
    uint32_t get_enabled_checks() const { return uint32_t(checks_to_perform.get()); }
    bool check_enabled(uint32_t group) const;
    bool last_prearm_checks_result() const { return _last_prearm_checks_result; }
    Method last_arm_method() const { return _last_arm_method; }
    Method last_disarm_method() const { return _last_disarm_method; }
    // Disarming with this method keeps the log running (failsafes and crashes); the rest stop it.
    static bool method_keeps_logging(Method method, bool &keep);

protected:
    // Parameters (the ARMING_ group).
    ZV_Int8 require;
    ZV_Float accel_error_threshold;
    ZV_Int8 rudder_arming;
    ZV_Int32 required_mission_items;
    ZV_Int32 checks_to_perform;
    ZV_Int32 options;
    ZV_Int16 magfield_error_threshold;

    // Reporting: nothing unless report is set. A group that is not enabled reports at DEBUG.
    void check_failed(ArmingChecks group, bool report, const char *fmt, ...) const ZV_FORMAT_PRINTF(4, 5);
    void check_failed(bool report, const char *fmt, ...) const ZV_FORMAT_PRINTF(3, 4);

    // The checks that have no slot of their own, in the order pre_arm_checks runs them.
    bool hardware_safety_check(bool report);
    bool compass_checks(bool report);
    bool battery_checks(bool report);
    bool logging_checks(bool report);
    bool manual_transmitter_checks(bool report);
    bool rc_in_calibration_check(bool report);
    bool rangefinder_checks(bool report);
    bool servo_checks(bool report) const;
    bool terrain_checks(bool report) const;
    bool can_checks(bool report);
    bool visodom_checks(bool report) const;
    bool disarm_switch_checks(bool report) const;
    bool fence_checks(bool report) { return true; }
    bool serial_protocol_checks(bool report);
    bool estop_checks(bool report);
    bool rc_arm_checks(Method method);

    // Consistency of the sensors in use with the primary, true only after CONSISTENCY_PERIOD_MS
    // of unbroken agreement.
    bool ins_accels_consistent(uint8_t count, const Vector3f accel[], const bool in_use[], const Vector3f &primary);
    bool ins_gyros_consistent(uint8_t count, const Vector3f gyro[], const bool in_use[], const Vector3f &primary);
    // The measured field (body frame, mGauss) against the field model at loc.
    bool mag_field_matches_model(const Vector3f &field_body, const Matrix3f &body_to_ned, const Location &loc,
                                 bool report);

private:
    static ZV_Arming *_singleton;
    static ZV_Arming_Hooks _no_hooks;
    ZV_Arming_Hooks *_hooks = &_no_hooks;

    bool armed = false;
    Method _last_arm_method = Method::UNKNOWN;
    Method _last_disarm_method = Method::UNKNOWN;
    bool running_arm_checks = false;
    bool _last_prearm_checks_result = false;
    bool report_immediately = false;
    uint32_t last_prearm_display_ms = 0;
    uint32_t last_accel_pass_ms = 0;
    uint32_t last_gyro_pass_ms = 0;

    void vcheck_failed(uint32_t group, bool group_known, bool report, const char *fmt, va_list ap) const;
    bool consistent_for(uint32_t &since_ms, bool agree_now);
    void log_arm_state(bool forced, Method method, uint32_t checks);
};

namespace ZV {
ZV_Arming &arming();
}
