/*
 * The antenna-pointing vehicle: one object holding the front ends and the pointing state,
 * called by the board's run loop (setup once, then loop for ever, both from the vehicle base).
 * It takes the tracked vehicle's reports, computes where the antenna must point and drives the
 * pan (function 71) and tilt (function 72) outputs in the current mode.
 */
#pragma once

#include <stdint.h>

#include "core/filters/LowPassFilter.h"
#include "core/filters/QK_PID.h"
#include "core/can/ZV_CANManager.h"
#include "core/frame/ZV_Stats.h"
#include "core/frame/ZV_Vehicle.h"
#include "core/math/Location.h"
#include "core/servo/SRV_Channels.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "estimation/ahrs/ZV_AHRS_SensorFrontEnds.h"
#include "link/logger/ZV_Logger.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "link/mission/ZV_Mission.h"
#include "link/mission/ZV_Mission_FileStore.h"
#include "platform/notify/ZV_Notify.h"
#include "vehicle/RCTelemetry_Vanemast.h"
#include "vehicle/GCS_Vanemast.h"
#include "vehicle/Mode.h"
#include "vehicle/Parameters.h"
#include "vehicle/RC_Channel_Vanemast.h"
#include "vehicle/TargetState.h"
#include "vehicle/Vanemast_Hooks.h"
#include "vehicle/ZV_Arming_Vanemast.h"
#include "vehicle/pointing_math.h"

class Vanemast : public ZV_Vehicle {
public:
    Vanemast();

    // The vehicle base's questions.
    bool set_mode(uint8_t new_mode, ModeReason reason) override;
    uint8_t get_mode() const override { return uint8_t(mode->number()); }
    void get_scheduler_tasks(const ZV_Scheduler::Task *&tasks, uint8_t &task_count, uint32_t &log_bit) override;
    bool get_pan_tilt_norm(float &pan_norm, float &tilt_norm) const override;
    void init_zavik() override;
    void update_notify() override { notify.update(); }
    void set_notify_firmware_update() override { ZV_Notify::flags.firmware_update = 1; }
    void load_parameters() override;

    // Modes.
    Mode *mode_from_mode_num(Mode::Number num);
    void set_mode(Mode &new_mode, ModeReason reason);
    const Mode &current_mode() const { return *mode; }
    uint8_t last_mode_reason() const { return mode_reason; }

    // Servo arming follows the mode; the ground station can change it afterwards.
    void arm_servos();
    void disarm_servos();

    // Target intake (from the links) and the tracking pass.
    void tracking_update_position(const mavlink_global_position_int_t &msg);
    void tracking_update_pressure(const mavlink_scaled_pressure_t &msg);
    void tracking_manual_control(const mavlink_manual_control_t &msg);
    void update_tracking();
    void update_armed_disarmed();

    // Pan and tilt servo laws; pitch and yaw are the body-frame targets, centidegrees.
    void init_servos();
    void prepare_servos();
    void update_pitch_servo(float pitch);
    void update_yaw_servo(float yaw);

    // Home kept in storage.
    bool get_home_eeprom(Location &loc) const;
    bool set_home_eeprom(const Location &loc);
    bool set_home(const Location &loc);

    // What the modes and the laws read.
    PointingAttitude pointing_attitude() const;
    PointingLimits pointing_limits() const;
    float pan_filter_output() const { return pan_output_filter.get(); }
    float tilt_filter_output() const { return tilt_output_filter.get(); }
    void take_angle_error(const AngleError &e);
    const AngleError &angle_error() const { return _angle_error; }
    // The AHRS yaw, centidegrees.
    float ahrs_yaw_cd() const;

    // The log.
    static const LogStructure log_structure[];
    void log_init();
    // The link layer's records and log transfers go to this vehicle's logger.
    static void set_logger_hooks(GCS_Hooks &hooks);
    bool should_log(uint32_t mask) const;
    void Log_Write_Vehicle_Pos(int32_t lat, int32_t lng, int32_t alt, const Vector3f &vel);
    void Log_Write_Vehicle_Baro(float pressure, float alt_diff);
    void Log_Write_Attitude();
    void Log_Write_Vehicle_Startup_Messages();

    static const ZV_Param::Info var_info[];

    // Construction order is member order.
    Parameters g;
    ZV_Logger logger{g.log_bitmask};
    ZV_Notify notify;
    // The unit's attitude and position; the vehicle base has none of its own yet.
    ZV_AHRS_SensorFrontEnds ahrs_sensors;
    ZV_AHRS ahrs;
    Vanemast_Hooks hooks;
    RC_Channels_Vanemast rc_channels;
    SRV_Channels servo_channels;
    LowPassFilterFloat pan_output_filter;
    LowPassFilterFloat tilt_output_filter;
    bool pan_filter_started = false;
    bool tilt_filter_started = false;
    GCS_Vanemast _gcs;
    RCTelemetry_Vanemast _rc_telemetry;
    ZV_Stats stats;
    ZV_CANManager can_mgr;
    ZV_BattMonitor battery{MASK_LOG_CURRENT,
                           FUNCTOR_BIND_MEMBER(&Vanemast::handle_battery_failsafe, void, const char *, const int8_t),
                           nullptr};
    // The mission store: it holds the home and no commands (its capacity is never set), and
    // this vehicle starts and verifies none.
    ZV_Mission mission{FUNCTOR_BIND_MEMBER(&Vanemast::start_command, bool, const ZV_Mission::Mission_Command &),
                       FUNCTOR_BIND_MEMBER(&Vanemast::verify_command, bool, const ZV_Mission::Mission_Command &),
                       FUNCTOR_BIND_MEMBER(&Vanemast::exit_mission, void)};
    // The mission as "@MISSION/mission.dat".
    ZV_Mission_FileStore mission_files{mission};
    Location own_location;

    ModeManual mode_manual{*this};
    ModeStop mode_stop{*this};
    ModeScan mode_scan{*this};
    ModeServoTest mode_servotest{*this};
    ModeGuided mode_guided{*this};
    ModeAuto mode_auto{*this};
    ModeInitialising mode_initialising{*this};
    Mode *mode = &mode_initialising;

    TargetState target_state;
    PointingStatus pointing_status;

    // The tilt and pan position controllers. Their outputs are centidegrees per pass, so a
    // gain reducer limit of 0.1 would be crossed by sensor noise alone and hold the gains at a
    // fourteenth for good (a pan lag of degrees behind a moving target): it starts off.
    QK_PID pid_pitch{0.2f, 0.0f, 0.05f, 0.02f, 4000.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    QK_PID pid_yaw{0.2f, 0.0f, 0.05f, 0.02f, 4000.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};

    ZV_Param param_loader{var_info};
    ZV_Arming_Vanemast arming;

    uint32_t servo_start_ms = 0;
    uint8_t mode_reason = 0;
    bool own_location_is_static = true;
    bool target_chosen = false;
    bool flying_hint = false;
    uint32_t flying_since_ms = 0;

private:
    static const ZV_Scheduler::Task scheduler_tasks[];

    AngleError _angle_error{};
    uint8_t _gps_fix_countdown = 5;
    uint32_t _last_gps_msg_ms = 0;

    // Vehicle tasks.
    void update_ahrs();
    void read_radio();
    void update_GPS();
    void update_compass();
    void compass_save();
    void ten_hz_logging_loop();
    void one_second_loop();
    void stats_update();
    // A pointing unit has nothing to do on a battery failsafe beyond the warning text.
    void handle_battery_failsafe(const char *type_str, const int8_t action) {}

    // Parts of the tracking pass.
    void update_vehicle_pos_estimate();
    void update_vanemast_position();
    void update_bearing_and_distance();

    // Servo laws.
    void update_pitch_position_servo();
    void update_pitch_onoff_servo(float pitch);
    void update_pitch_cr_servo(float pitch);
    void update_yaw_position_servo();
    void update_yaw_onoff_servo(float yaw);
    void update_yaw_cr_servo(float yaw);

    void set_start_location();

    // The mission's callbacks.
    bool start_command(const ZV_Mission::Mission_Command &cmd) { return false; }
    bool verify_command(const ZV_Mission::Mission_Command &cmd) { return false; }
    void exit_mission() {}
};

extern Vanemast vanemast;
