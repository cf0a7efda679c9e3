#pragma once

#include <stdint.h>

#include "core/frame/ModeReason.h"
#include "core/frame/ZV_BoardConfig.h"
#include "core/frame/ZV_Scheduler.h"
#include "core/frame/ZV_SerialManager.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/Location.h"
#include "core/math/ZV_CustomRotations.h"
#include "core/math/vector3.h"
#include "core/param/ZV_Param.h"
#include "link/telemetry/ZV_Frsky_Parameters.h"
#include "link/telemetry/ZV_VideoTX.h"
#include "platform/peripherals/ZV_Button.h"
#include "platform/peripherals/ZV_Relay.h"
#include "platform/peripherals/ZV_ServoRelayEvents.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/compass/Compass.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/imu/ZV_InertialSensor.h"
#include "sensors/other/RangeFinder.h"
#include "sensors/other/ZV_Airspeed.h"
#include "sensors/other/ZV_RSSI.h"
#include "sensors/visual_odom/ZV_VisualOdom.h"

/*
 * The base of the vehicle: builds the front ends every vehicle has, implements the board's
 * setup and loop callbacks, keeps the ground-station links alive through long start-up
 * delays, reports internal errors and a watchdog reset, holds the common scheduler tasks and
 * reboots the board on request. One instance exists.
 */
class ZV_Vehicle : public ZV_HAL::HAL::Callbacks {
public:
    static constexpr uint8_t NUM_COMMON_TASKS = 11;
    // The delay callback runs for main-thread delays of at least this long.
    static constexpr uint16_t DELAY_CALLBACK_MIN_MS = 5;
    static constexpr uint32_t DELAY_CB_HEARTBEAT_MS = 1000;
    static constexpr uint32_t DELAY_CB_SERVICE_MS = 20;
    static constexpr uint32_t DELAY_CB_TEXT_MS = 5000;
    static constexpr uint32_t NOTCH_UPDATE_MIN_MS = 5;
    // The ERR record of a changed internal-error mask.
    static constexpr uint8_t ERROR_SUBSYSTEM_INTERNAL_ERROR = 30;
    static constexpr uint8_t ERROR_CODE_INTERNAL_ERROR = 1;

    ZV_Vehicle();
    virtual ~ZV_Vehicle();
    ZV_Vehicle(const ZV_Vehicle &) = delete;
    ZV_Vehicle &operator=(const ZV_Vehicle &) = delete;

    static ZV_Vehicle *get_singleton() { return _singleton; }

    // Virtual operations, in slot order.
    void setup() override;
    void loop() override;
    virtual bool set_mode(uint8_t new_mode, ModeReason reason) = 0;
    virtual uint8_t get_mode() const = 0;
    virtual bool current_mode_requires_mission() const { return false; }
    virtual void get_scheduler_tasks(const ZV_Scheduler::Task *&tasks, uint8_t &task_count, uint32_t &log_bit) = 0;
    virtual bool is_crashed() const;
    virtual bool set_target_location(const Location &target_loc) { return false; }
    virtual bool is_landing() const { return false; }
    virtual bool is_taking_off() const { return false; }
    virtual bool should_zero_rc_outputs_on_reboot() const { return false; }
    virtual bool get_wp_distance_m(float &distance) const { return false; }
    virtual bool get_wp_bearing_deg(float &bearing) const { return false; }
    virtual bool get_wp_crosstrack_error_m(float &xtrack_error) const { return false; }
    virtual bool get_pan_tilt_norm(float &pan_norm, float &tilt_norm) const { return false; }
    virtual bool get_osd_roll_pitch_rad(float &roll, float &pitch) const;
    virtual bool get_rate_ef_targets(Vector3f &rate_ef_targets) const { return false; }
    virtual void init_zavik() = 0;
    virtual void load_parameters() = 0;
    virtual void set_control_channels() {}
    // The notification hub's 50 Hz update, and its flag of a reboot into the boot loader; the
    // hub belongs to the vehicle, which sits above the board code.
    virtual void update_notify() {}
    virtual void set_notify_firmware_update() {}

    // Runs during main-thread delays of DELAY_CALLBACK_MIN_MS or more while setting up.
    void scheduler_delay_callback();
    void reboot(bool hold_in_bootloader);

    // Common tasks.
    void one_Hz_update() { _one_hz_ticks++; }
    void update_arming();
    void accel_cal_update();
    void send_watchdog_reset_statustext();
    void update_dynamic_notch_at_specified_rate();
    void update_esc_telem() { esc_telem.update(); }

    // The likely-flying state: the vehicle sets it, the compass and statistics read it.
    void set_likely_flying(bool likely_flying);
    bool get_likely_flying() const { return _likely_flying; }
    // Time since the state last became true; 0 while it is false.
    uint32_t get_time_flying_ms() const;

    const ZV_Scheduler::Task *common_tasks() const { return _common_tasks; }
    uint8_t one_hz_ticks() const { return _one_hz_ticks; }
    float loop_dt_s() const { return _loop_dt_s; }

    // Groups of the vehicle base (root key 257).
    static const ZV_Param::GroupInfo var_info[];

    // Front ends, in construction order.
    ZV_Frsky_Parameters frsky_parameters;
    ZV_BoardConfig boardConfig;
    ZV_Scheduler scheduler;
    ZV_GPS gps;
    ZV_Baro barometer;
    Compass compass;
    ZV_InertialSensor ins;
    ZV_Button button;
    // Its settings are not in the parameter tree: every type stays 0.
    RangeFinder rangefinder;
    // TYPE stays 0 as well: the receiver's RSSI is reported as not configured.
    ZV_RSSI rssi;
    ZV_VideoTX vtx;
    ZV_SerialManager serial_manager;
    ZV_Relay relay;
    ZV_ServoRelayEvents servorelayevents;
    ZV_VisualOdom visual_odom;
    ZV_ESC_Telem esc_telem;
    // Built, never registered: every airspeed query reports no sensor.
    ZV_Airspeed airspeed;
    ZV_CustomRotations custom_rotations;

private:
    static ZV_Vehicle *_singleton;

    float _loop_dt_s = 0.0f;
    bool _safety_init_done = false;
    uint32_t _reported_internal_errors = 0;
    uint8_t _one_hz_ticks = 0;
    bool _likely_flying = false;
    uint32_t _likely_flying_since_ms = 0;

    uint32_t _delay_cb_heartbeat_ms = 0;
    uint32_t _delay_cb_service_ms = 0;
    uint32_t _delay_cb_text_ms = 0;

    uint32_t _notch_update_ms[ZV_InertialSensor::NUM_NOTCH_SETS] = {};

    ZV_Scheduler::Task _common_tasks[NUM_COMMON_TASKS];

    // Common tasks of front ends this build does not have yet.
    void update_airspeed() {}
    void update_fence() {}

    void update_vtx();
    void install_gcs_hooks();
    void report_internal_errors();
    static void delay_callback_trampoline();
};

namespace ZV {
// Null until the vehicle is built.
ZV_Vehicle *vehicle();
}
