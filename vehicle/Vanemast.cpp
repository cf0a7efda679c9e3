/*
 * Joins the front ends into one vehicle, brings them up and then keeps them running from a table
 * of periodic tasks. The constructor only connects objects; load_parameters supplies the settings
 * that init_zavik uses to start the sensors, links, servos and first mode. Mode requests from the
 * ground station, the radio and startup meet in set_mode, which also decides whether the servos
 * are armed. The unit's own position starts from parameters or the stored home and is replaced
 * once enough GPS fixes have arrived.
 */
#include "vehicle/Vanemast.h"

#include <math.h>

#include "core/filesystem/ZV_Filesystem.h"
#include "core/hal/ZV_HAL.h"
#include "core/storage/StorageManager.h"
#include "link/gcs/GCS.h"
#include "platform/rcin/ZV_RCProtocol.h"

namespace {

constexpr uint32_t STARTUP_SETTLE_MS = 1000;
// The countdown member also starts at 5, so the first wait and a repeated one are equally long.
constexpr uint8_t GPS_GROUND_START_FIXES = 5;
// Location stores degrees times 1e7: 47.5 degrees becomes 475000000.
constexpr float DEGREES_TO_LOCATION = 1.0e7f;

} // namespace

// The callbacks below, the task table and Vanemast_Hooks all name this object directly, so there
// can be only one vehicle.
Vanemast vanemast;

#define SCHED_TASK(func, rate_hz, max_time_us, priority) \
    SCHED_TASK_CLASS(Vanemast, &vanemast, func, rate_hz, max_time_us, priority)

// Each row gives a rate in Hz, a time budget in microseconds and a priority, with the priority
// numbers rising down the table. Rates may be fractional: 0.02 Hz runs compass_save once in 50
// seconds.
const ZV_Scheduler::Task Vanemast::scheduler_tasks[] = {
    SCHED_TASK(update_ahrs, 50, 1000, 5),
    SCHED_TASK(read_radio, 50, 200, 10),
    SCHED_TASK(update_tracking, 50, 1000, 15),
    SCHED_TASK(update_GPS, 10, 4000, 20),
    SCHED_TASK(update_compass, 10, 1500, 25),
    SCHED_TASK(compass_save, 0.02f, 200, 30),
    SCHED_TASK_CLASS(ZV_BattMonitor, &vanemast.battery, read, 10, 1500, 35),
    SCHED_TASK_CLASS(ZV_Baro, &vanemast.barometer, update, 10, 1500, 40),
    SCHED_TASK_CLASS(GCS, static_cast<GCS *>(&vanemast._gcs), update_receive, 50, 1700, 45),
    SCHED_TASK_CLASS(GCS, static_cast<GCS *>(&vanemast._gcs), update_send, 50, 3000, 50),
    SCHED_TASK_CLASS(ZV_Baro, &vanemast.barometer, accumulate, 50, 900, 55),
    SCHED_TASK(ten_hz_logging_loop, 10, 300, 60),
    SCHED_TASK_CLASS(ZV_Logger, &vanemast.logger, periodic_tasks, 50, 300, 65),
    SCHED_TASK_CLASS(ZV_InertialSensor, &vanemast.ins, periodic, 50, 50, 70),
    SCHED_TASK(one_second_loop, 1, 3900, 80),
    SCHED_TASK(stats_update, 1, 200, 90),
};

namespace {

// A mode change asked for by a ground station.
bool gcs_set_mode(uint32_t custom_mode)
{
    // The range is checked before narrowing; otherwise 256 plus a valid mode number would wrap
    // round and select that mode.
    return custom_mode <= UINT8_MAX && vanemast.set_mode(uint8_t(custom_mode), MODE_REASON_GCS_COMMAND);
}

bool gcs_can_forward(mavlink_channel_t chan, const mavlink_command_int_t &packet, const mavlink_message_t &msg)
{
    return vanemast.can_mgr.handle_can_forward(chan, packet, msg);
}

void gcs_can_frame(const mavlink_message_t &msg)
{
    vanemast.can_mgr.handle_can_frame(msg);
}

void gcs_can_filter_modify(const mavlink_message_t &msg)
{
    vanemast.can_mgr.handle_can_filter_modify(msg);
}

void gcs_led_control(const mavlink_message_t &msg)
{
    vanemast.notify.handle_led_control(msg);
}

void gcs_play_tune(const mavlink_message_t &msg)
{
    vanemast.notify.handle_play_tune(msg);
}

void gcs_notify_text(const char *text)
{
    vanemast.notify.send_text(text);
}

// What the radio's MAVlite commands reach.
bool mavlite_set_mode(uint8_t mode)
{
    // Takes the same path as a ground station request, but with its own reason, so the mode log
    // can tell the two apart.
    return vanemast.set_mode(mode, MODE_REASON_FRSKY_COMMAND);
}

bool mavlite_is_armed()
{
    return hal.util->get_soft_armed();
}

void mavlite_reboot()
{
    vanemast.reboot(false);
}

void mavlite_calibrate_baro()
{
    vanemast.barometer.update_calibration();
    vanemast.pointing_status.baro_recalibrated = true;
}

void mavlite_send_text(uint8_t severity, const char *text)
{
    // The text is passed as an argument and not as the format, so a percent sign in it is sent
    // literally.
    gcs().send_text(MAV_SEVERITY(severity), "%s", text);
}

// Installed as the message handler's defaults through a static call, so no handler object has to
// exist yet.
void set_mavlite_hooks()
{
    ZV_Frsky_MAVliteMsgHandler::Hooks hooks;
    hooks.set_mode = mavlite_set_mode;
    hooks.is_armed = mavlite_is_armed;
    hooks.reboot = mavlite_reboot;
    hooks.calibrate_baro = mavlite_calibrate_baro;
    hooks.send_text = mavlite_send_text;
    hooks.board_options = ZV_BoardConfig::board_options_source;
    ZV_Frsky_MAVliteMsgHandler::set_default_hooks(hooks);
}

} // namespace

// All members are constructed before this body runs, so their addresses can be handed out here.
// The sensors and the AHRS share the one hooks object, which lives as long as they do because it
// is a member too.
Vanemast::Vanemast()
{
    // Works on a copy of the hooks the ground link already has, which keeps the entries not
    // replaced here. Nothing takes effect until set_hooks hands the copy back, so every change,
    // including set_logger_hooks, must come before that call.
    GCS_Hooks gcs_hooks = _gcs.hooks();
    gcs_hooks.set_mode = gcs_set_mode;
    gcs_hooks.can_forward = gcs_can_forward;
    gcs_hooks.can_frame = gcs_can_frame;
    gcs_hooks.can_filter_modify = gcs_can_filter_modify;
    set_logger_hooks(gcs_hooks);
    gcs_hooks.notify_led_control = gcs_led_control;
    gcs_hooks.notify_play_tune = gcs_play_tune;
    gcs_hooks.notify_text = gcs_notify_text;
    _gcs.set_hooks(gcs_hooks);
    set_mavlite_hooks();

    ahrs.set_sensors(&ahrs_sensors);
    ahrs.set_hooks(&hooks);
    ins.set_hooks(&hooks);
    compass.set_hooks(&hooks);
    gps.set_hooks(&hooks);
    barometer.set_hooks(&hooks);
    arming.set_hooks(&hooks);
    battery.set_hooks(&hooks);
    visual_odom.set_hooks(&hooks);
    notify.set_hooks(&hooks);
    rc_channels.set_aux_hooks(&hooks);
}

void Vanemast::get_scheduler_tasks(const ZV_Scheduler::Task *&tasks, uint8_t &task_count, uint32_t &log_bit)
{
    tasks = scheduler_tasks;
    // The count is narrowed to eight bits, which limits the table to 255 rows.
    task_count = uint8_t(sizeof(scheduler_tasks) / sizeof(scheduler_tasks[0]));
    log_bit = 0xFFFFFFFF;
}

void Vanemast::load_parameters()
{
    // A version that can't be loaded is treated like a different one, so storage without a version
    // is formatted here too.
    if (!g.format_version.load() || g.format_version.get() != Parameters::k_format_version) {
        hal.console->printf("Firmware change: erasing EEPROM...\n");
        StorageManager::erase();
        ZV_Param::erase_all();
        // The version is saved after both erasures. Saved earlier it would be wiped with the rest,
        // and the next start would erase the storage again.
        g.format_version.set_and_save(Parameters::k_format_version);
        hal.console->printf("done.\n");
    }
    g.format_version.set_default(Parameters::k_format_version);

    const uint32_t before_us = ZV_HAL::micros();
    ZV_Param::load_all();
    // The unsigned subtraction gives the right duration even if the microsecond counter wraps in
    // between.
    hal.console->printf("load_all took %luus\n", (unsigned long)(ZV_HAL::micros() - before_us));

    ZV_Param::set_default_by_name("BRD_SAFETYOPTION", 7);
}

// The parameters must be loaded before this runs, since the start position, the first mode and the
// startup delay are read from g.
void Vanemast::init_zavik()
{
    stats.init();
    boardConfig.init();
    can_mgr.init();
    notify.init();
    ZV_Notify::flags.pre_arm_check = 1;
    ZV_Notify::flags.pre_arm_gps_check = 1;

    battery.init();
    barometer.set_log_baro_bit(MASK_LOG_IMU);
    barometer.init();

    // The telemetry sources are registered before the serial ports are set up, so a link opened
    // there can already ask for its state.
    ZV_Frsky_Telem::set_state_source(&FrskyRCTelemetry::fill_state);
    ZV_GHST_Telem::set_state_source(&RCTelemetry_Vanemast::fill_ghst_state);
    _gcs.setup_uarts();
    vtx.init();
    ZV::RC().set_telemetry(&_rc_telemetry);
    _gcs.update_send();

    log_init();
    ZV::FS().mission().set_store(&mission_files);

    compass.set_log_bit(MASK_LOG_COMPASS);
    compass.init();
    gps.set_log_gps_bit(MASK_LOG_GPS);
    gps.init(serial_manager);
    ahrs.init();
    ahrs.set_fly_forward(false);

    ins.init(scheduler.get_loop_rate_hz());
    ahrs.reset();
    barometer.calibrate(true);

    logger.setVehicle_Startup_Writer(
        FUNCTOR_BIND(&vanemast, &Vanemast::Log_Write_Vehicle_Startup_Messages, void));

    // Old option numbers are converted before the channels are initialised, so that init sees the
    // converted setting.
    rc_channels.convert_options(RC_Channel::AUX_FUNC(41), RC_Channel::AUX_FUNC::ARM_DISARM_AIRMODE);
    rc_channels.init();

    init_servos();

    set_start_location();
    // Zero latitude and longitude mean that no position is known. A refused start parameter leaves
    // them as they were, so the stored home is used in that case as well.
    if (own_location.lat == 0 && own_location.lng == 0) {
        get_home_eeprom(own_location);
    }

    // The delay callback keeps the links serviced meanwhile.
    hal.scheduler->delay(STARTUP_SETTLE_MS);

    Mode *initial = mode_from_mode_num(Mode::Number(g.initial_mode.get()));
    // An unknown mode number falls back to AUTO. This overload accepts INITIALISING, which the
    // numeric one refuses; as that is already the current mode, the call then records the reason
    // and returns without arming or logging.
    set_mode(initial != nullptr ? *initial : mode_auto, ModeReason::STARTUP);

    if (g.startup_delay.get() > 0.0f) {
        prepare_servos();
    }
}

void Vanemast::set_start_location()
{
    const float lat = g.start_latitude.get();
    const float lng = g.start_longitude.get();
    // A NaN fails these comparisons and is refused like a value out of range. The largest accepted
    // longitude, 180 degrees, scales to 1800000000 and still fits in 32 bits.
    if (fabsf(lat) <= 90.0f && fabsf(lng) <= 180.0f) {
        own_location.lat = int32_t(lat * DEGREES_TO_LOCATION);
        own_location.lng = int32_t(lng * DEGREES_TO_LOCATION);
    } else {
        gcs().send_text(MAV_SEVERITY_NOTICE, "Ignoring invalid START_LATITUDE or START_LONGITUDE parameter");
    }
}

// Returns null for a number without a mode, so callers must check. There is one object per mode,
// which lets set_mode compare addresses to find out whether the mode changes.
Mode *Vanemast::mode_from_mode_num(Mode::Number num)
{
    switch (num) {
    case Mode::Number::MANUAL:
        return &mode_manual;
    case Mode::Number::STOP:
        return &mode_stop;
    case Mode::Number::SCAN:
        return &mode_scan;
    case Mode::Number::SERVO_TEST:
        return &mode_servotest;
    case Mode::Number::GUIDED:
        return &mode_guided;
    case Mode::Number::AUTO:
        return &mode_auto;
    case Mode::Number::INITIALISING:
        return &mode_initialising;
    }
    return nullptr;
}

// The entry for modes requested by number; a false return means that the current mode and its
// reason are unchanged.
bool Vanemast::set_mode(uint8_t new_mode, ModeReason reason)
{
    // The ground station may not ask for INITIALISING.
    if (Mode::Number(new_mode) == Mode::Number::INITIALISING) {
        return false;
    }
    Mode *m = mode_from_mode_num(Mode::Number(new_mode));
    if (m == nullptr) {
        return false;
    }
    set_mode(*m, reason);
    return true;
}

void Vanemast::set_mode(Mode &new_mode, ModeReason reason)
{
    // The reason is recorded even when the mode stays the same. Repeating the current mode does
    // nothing else, so an arming state changed since the mode was entered is kept.
    mode_reason = uint8_t(reason);
    if (&new_mode == mode) {
        return;
    }
    // Switched before the steps below, because the arming choice and the log record both read the
    // current mode.
    mode = &new_mode;
    if (mode->requires_armed_servos()) {
        arm_servos();
    } else {
        disarm_servos();
    }
    logger.Write_Mode(uint8_t(mode->number()), mode_reason);
    _gcs.send_message(MSG_HEARTBEAT);
    // The new mode starts from the heading the unit has now: a yaw of 9000 centidegrees gives a
    // bearing of 90 degrees.
    pointing_status.bearing_deg = ahrs_yaw_cd() * 0.01f;
    // A swing of the last mode is no business of the new one.
    pointing_status.yaw_swing = 0;
}

// The armed state is held by both the HAL and the logger. Change it through this pair of methods
// so that the two stay in agreement.
void Vanemast::arm_servos()
{
    hal.util->set_soft_armed(true);
    logger.set_vehicle_armed(true);
}

void Vanemast::disarm_servos()
{
    hal.util->set_soft_armed(false);
    logger.set_vehicle_armed(false);
}

bool Vanemast::get_pan_tilt_norm(float &pan_norm, float &tilt_norm) const
{
    // Limits and trims are read from the parameters at each call, so a changed setting counts from
    // the next one.
    pan_tilt_norm(pointing_status, pointing_limits(), g.yaw_trim.get(), g.pitch_trim.get(), pan_norm, tilt_norm);
    return true;
}

PointingLimits Vanemast::pointing_limits() const
{
    PointingLimits l;
    l.yaw_range_deg = g.yaw_range.get();
    l.pitch_min_deg = g.pitch_min.get();
    l.pitch_max_deg = g.pitch_max.get();
    return l;
}

// The body-frame errors are kept twice, in the pointing status and within the whole record;
// setting them together here keeps both copies equal.
void Vanemast::take_angle_error(const AngleError &e)
{
    pointing_status.pitch_error_bf = e.pitch_bf;
    pointing_status.yaw_error_bf = e.yaw_bf;
    _angle_error = e;
}

PointingAttitude Vanemast::pointing_attitude() const
{
    PointingAttitude a;
    a.cos_roll = ahrs.cos_roll();
    a.sin_roll = ahrs.sin_roll();
    a.cos_pitch = ahrs.cos_pitch();
    a.pitch_cd = float(ahrs.pitch_sensor());
    a.yaw_cd = float(ahrs.yaw_sensor());
    return a;
}

float Vanemast::ahrs_yaw_cd() const
{
    return float(ahrs.yaw_sensor());
}

void Vanemast::update_ahrs()
{
    ahrs.update();
}

void Vanemast::read_radio()
{
    rc_channels.read_input();
}

void Vanemast::update_compass()
{
    compass.read();
}

void Vanemast::update_GPS()
{
    gps.update();
    ZV_Notify::flags.gps_status = uint8_t(gps.status());
    ZV_Notify::flags.gps_num_sats = gps.num_sats();
    const uint32_t last_msg_ms = gps.last_message_time_ms();
    // Only a new message with a 3D fix counts. Without the time comparison, polling faster than
    // the receiver reports would count one fix several times.
    if (last_msg_ms == _last_gps_msg_ms || gps.status() < ZV_GPS::GPS_OK_FIX_3D) {
        return;
    }
    _last_gps_msg_ms = last_msg_ms;
    // From 5, four fixes bring the countdown to 1 and the fifth sets home. Zero then ends the
    // ground start for good, so later fixes don't move home from here.
    if (_gps_fix_countdown > 1) {
        _gps_fix_countdown--;
    } else if (_gps_fix_countdown == 1) {
        // Without a position of its own yet (none configured, none stored) the ground start
        // waits for the next five fixes; home then comes from the AHRS in the one-second loop.
        if (own_location.lat == 0 && own_location.lng == 0) {
            _gps_fix_countdown = GPS_GROUND_START_FIXES;
        } else {
            own_location = gps.location();
            set_home(own_location);
            _gps_fix_countdown = 0;
        }
    }
}

void Vanemast::compass_save()
{
    // Offsets are stored only while learning is on and the servos are disarmed, so no save happens
    // during armed operation.
    if (compass.available() && compass.get_learn_type() != 0 && !hal.util->get_soft_armed()) {
        compass.save_offsets();
    }
}

void Vanemast::one_second_loop()
{
    // Copied every second, so a changed system ID parameter reaches outgoing messages without a
    // restart.
    mavlink_system.sysid = uint8_t(g.sysid_this_mav.get());
    SRV_Channels::enable_aux_servos();
    update_armed_disarmed();

    Location loc;
    if (!ahrs.home_is_set() && ahrs.get_location(loc)) {
        // The AHRS takes its origin from its home: without setting that first, set_home would
        // leave the AHRS alone and store the record again every second.
        ahrs.set_home(loc);
        set_home(loc);
    }

    const bool armed = hal.util->get_soft_armed();
    // flying_hint still holds the previous pass's state here, so the start time is taken only on
    // the change from disarmed to armed. Updating the hint before this test would lose that
    // change.
    if (armed && !flying_hint) {
        flying_since_ms = ZV_HAL::millis();
    }
    flying_hint = armed;
    ZV_Notify::flags.flying = armed;
}

void Vanemast::stats_update()
{
    // The armed state goes in first, so that the update works with the current one.
    stats.set_flying(hal.util->get_soft_armed());
    stats.update();
}
