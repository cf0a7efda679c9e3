/*
 * Brings the board from power-up to a running scheduler and shuts it down for a reboot. setup()
 * loads the parameters first, then starts the scheduler, the links, the serial ports and the
 * concrete vehicle's own initialisation; after that each loop() call runs one scheduler pass and
 * reports new internal errors. During long delays a callback stands in for the scheduler and
 * services the links and the notification hub. The ground station object may be absent, so it is
 * tested for null before each use.
 */
#include "core/frame/ZV_Vehicle.h"

#include "core/filesystem/ZV_Filesystem.h"
#include "core/frame/ZV_Arming.h"
#include "core/frame/ZV_BoardConfig.h"
#include "core/frame/ZV_FWVersion.h"
#include "core/frame/ZV_InternalError.h"
#include "core/servo/SRV_Channels.h"
#include "link/gcs/GCS.h"

ZV_Vehicle *ZV_Vehicle::_singleton;

const ZV_Param::GroupInfo ZV_Vehicle::var_info[] = {
    ZV_SUBGROUPINFO(visual_odom, "VISO", 3, ZV_Vehicle, ZV_VisualOdom),
    ZV_SUBGROUPINFO(vtx, "VTX_", 4, ZV_Vehicle, ZV_VideoTX),
    ZV_SUBGROUPINFO(frsky_parameters, "FRSKY_", 6, ZV_Vehicle, ZV_Frsky_Parameters),
    ZV_SUBGROUPINFO(custom_rotations, "CUST_ROT", 11, ZV_Vehicle, ZV_CustomRotations),
    ZV_SUBGROUPINFO(esc_telem, "ESC_TLM", 12, ZV_Vehicle, ZV_ESC_Telem),
    ZV_GROUPEND,
};

namespace {

// Bit of a harmonic notch set's OPTS: its centre follows every loop instead of a fixed rate.
constexpr uint16_t NOTCH_OPTION_LOOP_RATE_UPDATE = 1U << 1;
constexpr uint16_t REBOOT_SETTLE_MS = 200;
constexpr uint8_t BANNER_SIZE = 50;

GCS *ground_station()
{
    return GCS::get_singleton();
}

// The link layer calls this and the next two functions through GCS_Hooks; each answers 0 while
// there is no scheduler.
uint32_t gcs_loop_period_us()
{
    ZV_Scheduler *s = ZV::scheduler();
    return s != nullptr ? s->get_loop_period_us() : 0;
}

uint32_t gcs_time_available_usec()
{
    ZV_Scheduler *s = ZV::scheduler();
    return s != nullptr ? s->time_available_usec() : 0;
}

float gcs_load_average()
{
    ZV_Scheduler *s = ZV::scheduler();
    return s != nullptr ? s->load_average() : 0.0f;
}

// Lets the BLHeli code take over a MAVLink channel without knowing the GCS class; false when there
// is no ground station object.
bool install_alternative_protocol(uint8_t chan, ZV_BLHeli::ProtocolHandler handler)
{
    GCS *g = ground_station();
    return g != nullptr && g->install_alternative_protocol(mavlink_channel_t(chan), handler);
}

} // namespace

// The first number of a task is its rate in Hz, so 0.1 repeats the watchdog text every ten
// seconds. The table must hold NUM_COMMON_TASKS entries, since missing ones would be zero-filled
// and still be handed to the scheduler. compass and scheduler are declared before _common_tasks,
// so they are already built when used here.
ZV_Vehicle::ZV_Vehicle()
    : _common_tasks{
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::update_airspeed, void), "update", 10, 100, 41},
          {FUNCTOR_BIND(&compass, &Compass::cal_update, void), "cal_update", 100, 200, 75},
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::update_notify, void), "update", 50, 300, 78},
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::update_dynamic_notch_at_specified_rate, void),
           "update_dynamic_notch_at_specified_rate", 0, 200, 215},
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::update_vtx, void), "update", 2, 100, 220},
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::send_watchdog_reset_statustext, void), "send_watchdog_reset_statustext",
           0.1f, 20, 225},
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::update_esc_telem, void), "update", 100, 50, 230},
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::accel_cal_update, void), "accel_cal_update", 10, 100, 245},
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::update_fence, void), "update", 10, 100, 248},
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::one_Hz_update, void), "one_Hz_update", 1, 100, 252},
          {FUNCTOR_BIND_MEMBER(&ZV_Vehicle::update_arming, void), "update_arming", 1, 50, 253},
      }
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("Too many Vehicles");
    }
    _singleton = this;
    scheduler.set_common_tasks(_common_tasks, NUM_COMMON_TASKS);
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_Vehicle::~ZV_Vehicle()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_Vehicle::install_gcs_hooks()
{
    GCS *g = ground_station();
    if (g == nullptr) {
        return;
    }
    // The hooks are copied, changed in four places and written back, so that hooks set elsewhere
    // keep their values.
    GCS_Hooks hooks = g->hooks();
    hooks.loop_period_us = gcs_loop_period_us;
    hooks.time_available_usec = gcs_time_available_usec;
    hooks.load_average = gcs_load_average;
    hooks.board_options = ZV_BoardConfig::board_options_source;
    g->set_hooks(hooks);
    ZV_BLHeli::set_protocol_installer(install_alternative_protocol);
}

void ZV_Vehicle::setup()
{
    ZV_Param::setup_sketch_defaults();
    serial_manager.init_console();

    hal.console->printf("\n\nInit %s\n\nFree RAM: %u\n", ZV::fwversion().fw_string,
                        unsigned(hal.util->available_memory()));

    // A broken table is a build defect: stop here rather than load into it.
    ZV_Param::check_var_info();
    load_parameters();

    // A slower card clock (BRD_SD_SLOWDOWN) takes effect when the card starts again.
    const ZV_BoardConfig *bc = ZV::boardConfig();
    // This has to follow load_parameters(), as the slowdown setting is not known earlier.
    if (bc != nullptr && bc->get_sdcard_slowdown() != 0) {
        ZV::FS().unmount();
        ZV::FS().retry_mount();
    }

    const ZV_Scheduler::Task *tasks = nullptr;
    uint8_t task_count = 0;
    uint32_t log_bit = 0;
    // The concrete vehicle supplies its own task table here; the common tasks were already handed
    // over in the constructor.
    get_scheduler_tasks(tasks, task_count, log_bit);
    scheduler.init(tasks, task_count, log_bit);
    ZV::FS().sys().set_task_info(FUNCTOR_BIND(&scheduler, &ZV_Scheduler::task_info, void, ExpandingString &));
    _loop_dt_s = scheduler.get_loop_period_s();

    set_control_channels();
    // The hooks go in before g->init(), so the links have the scheduler figures from their first
    // use.
    install_gcs_hooks();
    GCS *g = ground_station();
    if (g != nullptr) {
        g->init();
    }
    serial_manager.init();
    if (g != nullptr) {
        g->setup_console();
    }

    // Registered once the links and ports are up, because the callback uses them, and before
    // init_zavik(), so that long delays in there still send heartbeats.
    hal.scheduler->register_delay_callback(delay_callback_trampoline, DELAY_CALLBACK_MIN_MS);

    init_zavik();

    SRV_Channels *srv = SRV_Channels::get_singleton();
    if (srv != nullptr) {
        srv->init(0, ZV_HAL::RCOutput::MODE_PWM_NONE);
    }
    visual_odom.init();
    // Sent once right away; the common task repeats it later for a ground station that connects
    // after start-up.
    send_watchdog_reset_statustext();
    custom_rotations.init();
    ZV_Param::invalidate_count();

    if (g != nullptr) {
        g->send_text(MAV_SEVERITY_INFO, "Zavik Ready");
    }
}

void ZV_Vehicle::loop()
{
    scheduler.loop();
    // Read again after each pass, so loop_dt_s() follows the scheduler's current loop period.
    _loop_dt_s = scheduler.get_loop_period_s();

    // Runs once, after the first scheduler pass, and not in setup().
    if (!_safety_init_done) {
        boardConfig.init_safety();
        char banner[BANNER_SIZE];
        GCS *g = ground_station();
        if (hal.rcout->get_output_mode_banner(banner, sizeof(banner)) && g != nullptr) {
            g->send_text(MAV_SEVERITY_INFO, "%s", banner);
        }
        _safety_init_done = true;
    }

    report_internal_errors();
}

void ZV_Vehicle::report_internal_errors()
{
    const uint32_t errors = ZV::internalerror().errors();
    // A message goes out when the mask changes, not for each error: going from 0x4 to 0x5 sends
    // "Internal Errors 0x5", while a repeat of an error already in the mask sends nothing.
    if (errors == _reported_internal_errors) {
        return;
    }
    // The ERR record (ERROR_SUBSYSTEM_INTERNAL_ERROR, ERROR_CODE_INTERNAL_ERROR) is written
    // here once the logger exists.
    GCS *g = ground_station();
    if (g != nullptr) {
        g->send_text(MAV_SEVERITY_CRITICAL, "Internal Errors 0x%x", unsigned(errors));
    }
    _reported_internal_errors = errors;
}

// Static, so that it can be registered without an object; it forwards to the one instance.
void ZV_Vehicle::delay_callback_trampoline()
{
    if (_singleton != nullptr) {
        _singleton->scheduler_delay_callback();
    }
}

void ZV_Vehicle::scheduler_delay_callback()
{
    // Log writes are held off for the callback's duration once the logger exists.
    const uint32_t now_ms = ZV_HAL::millis();
    GCS *g = ground_station();
    // Unsigned subtraction keeps the three timers right when the millisecond clock wraps: with the
    // last heartbeat at 0xFFFFFF00 and now at 0x400, the difference is 0x500, or 1280 ms, and a
    // heartbeat is due.
    if (now_ms - _delay_cb_heartbeat_ms > DELAY_CB_HEARTBEAT_MS) {
        _delay_cb_heartbeat_ms = now_ms;
        if (g != nullptr) {
            g->send_message(MSG_HEARTBEAT);
            g->send_message(MSG_SYS_STATUS);
        }
    }
    if (now_ms - _delay_cb_service_ms > DELAY_CB_SERVICE_MS) {
        _delay_cb_service_ms = now_ms;
        if (g != nullptr) {
            // The scheduler does not run its tasks while the main thread waits, so the links are
            // received and sent from here, at most about every 20 ms.
            g->update_receive();
            g->update_send();
        }
        update_notify();
    }
    if (now_ms - _delay_cb_text_ms > DELAY_CB_TEXT_MS) {
        _delay_cb_text_ms = now_ms;
        if (g != nullptr) {
            if (ZV_BoardConfig::in_error_loop()) {
                g->send_text(MAV_SEVERITY_CRITICAL, "Config Error: fix problem then reboot");
            } else {
                g->send_text(MAV_SEVERITY_INFO, "Initialising Zavik");
            }
        }
    }
}

void ZV_Vehicle::reboot(bool hold_in_bootloader)
{
    if (should_zero_rc_outputs_on_reboot()) {
        SRV_Channels::zero_rc_outputs();
    }
    set_notify_firmware_update();
    update_notify();
    hal.rcout->force_safety_on();
    // Parameter saves that are still pending must reach storage before the restart, or they would
    // be lost.
    ZV_Param::flush();
    // The settle delay below is longer than DELAY_CALLBACK_MIN_MS, so without this the callback
    // would run again in the middle of the shutdown.
    hal.scheduler->register_delay_callback(nullptr, DELAY_CALLBACK_MIN_MS);
    hal.scheduler->delay(REBOOT_SETTLE_MS);
    hal.scheduler->reboot(hold_in_bootloader);
}

void ZV_Vehicle::set_likely_flying(bool likely_flying)
{
    // Only the change from false to true sets the start time; repeated true calls leave it alone,
    // so get_time_flying_ms() keeps growing.
    if (likely_flying && !_likely_flying) {
        _likely_flying_since_ms = ZV_HAL::millis();
    }
    _likely_flying = likely_flying;
}

uint32_t ZV_Vehicle::get_time_flying_ms() const
{
    return _likely_flying ? ZV_HAL::millis() - _likely_flying_since_ms : 0;
}

bool ZV_Vehicle::is_crashed() const
{
    const ZV_Arming *arming = ZV_Arming::get_singleton();
    // Arming again ends the crashed state at once, even though the last disarm method may still be
    // CRASH.
    if (arming == nullptr || arming->is_armed()) {
        return false;
    }
    return arming->last_disarm_method() == ZV_Arming::Method::CRASH;
}

bool ZV_Vehicle::get_osd_roll_pitch_rad(float &roll, float &pitch) const
{
    // No attitude until the AHRS is part of the vehicle.
    roll = 0.0f;
    // Both outputs are written although the result is false, so a caller that ignores the result
    // reads zeros and not uninitialised values.
    pitch = 0.0f;
    return false;
}

void ZV_Vehicle::update_arming()
{
    ZV_Arming *arming = ZV_Arming::get_singleton();
    if (arming != nullptr) {
        arming->update();
    }
}

void ZV_Vehicle::accel_cal_update()
{
    // Calibration does not advance while armed, and a finished trim waits until the vehicle is
    // disarmed.
    if (hal.util->get_soft_armed()) {
        return;
    }
    ins.acal_update();
    Vector3f trim_rad;
    if (ins.get_new_trim(trim_rad)) {
        ins.hooks().ahrs_set_trim(trim_rad);
    }
}

void ZV_Vehicle::send_watchdog_reset_statustext()
{
    if (!hal.util->was_watchdog_reset()) {
        return;
    }
    GCS *g = ground_station();
    if (g == nullptr) {
        return;
    }
    const ZV_HAL::Util::PersistentData &pd = hal.util->last_persistent_data;
    // The values come from the data kept from before the reset. The %.4s limit stops the read
    // after four characters, so the thread name needs no terminating zero.
    g->send_text(MAV_SEVERITY_CRITICAL,
                 "WDG: T%d SL%u FL%u FT%u FA%x FTP%u FLR%x FICSR%u MM%u MC%u IE%u IEC%u TN:%.4s",
                 int(pd.scheduler_task), unsigned(pd.semaphore_line), unsigned(pd.fault_line),
                 unsigned(pd.fault_type), unsigned(pd.fault_addr), unsigned(pd.fault_thd_prio),
                 unsigned(pd.fault_lr), unsigned(pd.fault_icsr), unsigned(pd.last_mavlink_msgid),
                 unsigned(pd.last_mavlink_cmd), unsigned(pd.internal_errors), unsigned(pd.internal_error_count),
                 pd.thread_name4);
}

void ZV_Vehicle::update_dynamic_notch_at_specified_rate()
{
    const uint32_t now_ms = ZV_HAL::millis();
    for (uint8_t i = 0; i < ZV_InertialSensor::NUM_NOTCH_SETS; i++) {
        const ZV_InertialSensor_NotchParams &params = ins.harmonic_notches[i].params;
        // Sets that follow every loop are left out here, and their time stamp stays unchanged.
        if (params.has_option(ZV_InertialSensor_NotchParams::Options(NOTCH_OPTION_LOOP_RATE_UPDATE))) {
            continue;
        }
        // The centres stay fixed in this system; only the time of the update is kept.
        if (now_ms - _notch_update_ms[i] >= NOTCH_UPDATE_MIN_MS) {
            _notch_update_ms[i] = now_ms;
        }
    }
}

namespace ZV {

ZV_Vehicle *vehicle()
{
    return ZV_Vehicle::get_singleton();
}

} // namespace ZV

void ZV_Vehicle::update_vtx()
{
    // The transmitter code gets the armed state afresh at each call, twice a second.
    vtx.update(hal.util->get_soft_armed());
}
