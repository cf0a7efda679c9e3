/*
 * Owns the MAVLink links and does the work they share: message fan-out, sensor status bits, queued
 * status texts and a serial relay. Links are created at set-up and numbered by position; a receive
 * pass and a send pass then walk them, and the send pass changes which link goes first. Texts are
 * split into queue entries that carry a mask of links still to serve. The relay is switched on and
 * off in the receive pass but moves its bytes in a timer callback, so one semaphore guards its
 * state.
 */
#include "link/gcs/GCS.h"

#include <string.h>

#include "core/frame/ZV_Arming.h"
#include "core/frame/ZV_InternalError.h"
#include "core/frame/ZV_RTC.h"
#include "core/frame/ZV_SerialManager.h"
#include "core/frame/ZV_Vehicle.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "link/mission/MissionItemProtocol.h"
#include "link/telemetry/ZV_Frsky_Telem.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/compass/Compass.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/imu/ZV_InertialSensor.h"
#include "sensors/visual_odom/ZV_VisualOdom.h"

GCS *GCS::_singleton;

const ZV_Param::GroupInfo GCS::var_info[] = {
    // Bit 0: accept packets only from SYSID_MYGCS, this system and radio status reports.
    ZV_GROUPINFO("OPTIONS", 1, GCS, _mav_options, 0),
    ZV_GROUPEND,
};

namespace {

// Used when no hook supplies a period: 20000 us is 50 loops a second.
constexpr uint32_t DEFAULT_LOOP_PERIOD_US = 20000;
constexpr uint32_t PASSTHRU_LOCK_KEY = 0x41534D52;
constexpr uint32_t PASSTHRU_SETTLE_MS = 1000;
// Upper limit of bytes moved in each direction per timer call.
constexpr uint16_t PASSTHRU_CHUNK = 64;

} // namespace

GCS &gcs()
{
    // Needs a GCS object to exist already; the pointer is not tested.
    return *GCS::get_singleton();
}

GCS::GCS()
{
    // The first object constructed stays the singleton.
    if (_singleton == nullptr) {
        _singleton = this;
    }
    ZV_Param::setup_object_defaults(this, var_info);
}

void GCS::init()
{
    mavlink_system.sysid = sysid_this_mav();
    // The handler is a static function, so it finds the object through the singleton pointer.
    ZV_Param::set_send_handler(send_parameter_value_handler);
    // Signed links keep their timestamps ahead of the clock.
    ZV_RTC::set_handler(GCS_MAVLINK::update_signing_timestamp);
}

uint32_t GCS::loop_period_us() const
{
    return _hooks.loop_period_us != nullptr ? _hooks.loop_period_us() : DEFAULT_LOOP_PERIOD_US;
}

void GCS::create_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, ZV_HAL::UARTDriver &uart)
{
    // A link's index here is also its MAVLink channel number, so the count may not pass the number
    // of channel buffers.
    if (_num_gcs >= MAVLINK_COMM_NUM_BUFFERS) {
        return;
    }
    GCS_MAVLINK *link = new_gcs_mavlink_backend(params, uart);
    if (link == nullptr) {
        return;
    }
    // A link that fails to start is deleted, and its channel number goes to the next one created.
    if (!link->init(_num_gcs)) {
        delete link;
        return;
    }
    // The pointer is stored before the count grows, so a loop bounded by _num_gcs finds a link in
    // every slot.
    _chan[_num_gcs] = link;
    _num_gcs++;
}

void GCS::setup_console()
{
    ZV_SerialManager *sm = ZV_SerialManager::get_singleton();
    ZV_HAL::UARTDriver *uart = sm == nullptr ? nullptr : sm->find_serial(ZV_SerialManager::SerialProtocol_MAVLink, 0);
    if (uart == nullptr) {
        return;
    }
    create_gcs_mavlink_backend(chan_parameters[0], *uart);
}

void GCS::setup_uarts()
{
    ZV_SerialManager *sm = ZV_SerialManager::get_singleton();
    if (sm == nullptr) {
        return;
    }
    // Port 0 belongs to setup_console(). The search ends at the first missing port, so one after a
    // gap is not opened.
    for (uint8_t i = 1; i < MAVLINK_COMM_NUM_BUFFERS; i++) {
        ZV_HAL::UARTDriver *uart = sm->find_serial(ZV_SerialManager::SerialProtocol_MAVLink, i);
        if (uart == nullptr) {
            break;
        }
        // Parameters follow the port number and channels follow the order of creation. If the
        // console link is missing, port 1 becomes channel 0 but still uses parameter set 1.
        create_gcs_mavlink_backend(chan_parameters[i], *uart);
    }
    ZV_Vehicle *vehicle = ZV_Vehicle::get_singleton();
    if (ZV::frsky_telem() == nullptr && vehicle != nullptr) {
        ZV_Frsky_Telem *frsky = new ZV_Frsky_Telem(vehicle->frsky_parameters);
        if (frsky != nullptr && !frsky->init()) {
            delete frsky;
        }
    }
}

void GCS::update_receive()
{
    for (uint8_t i = 0; i < _num_gcs; i++) {
        chan(i)->update_receive(1000);
    }
    GCS_MAVLINK::expire_serial_control_lock();
    update_passthru();
}

void GCS::update_send()
{
    // The protocols are created on the first send pass, before anything below walks their table.
    if (!_missionitemprotocols_initialised) {
        _missionitemprotocols_initialised = true;
        create_mission_item_protocols();
    }
    for (MissionItemProtocol *prot : missionitemprotocols) {
        if (prot != nullptr) {
            prot->update();
        }
    }
    for (uint8_t i = 0; i < _num_gcs; i++) {
        // The starting link rotates so that no link is always served last. With three links and a
        // start of 1, the order is 1, 2, 0. With no links the body does not run, so there is no
        // division by zero.
        chan((_first_link_to_send + i) % _num_gcs)->update_send();
    }
    service_statustext();
    _first_link_to_send++;
    if (_first_link_to_send >= _num_gcs) {
        _first_link_to_send = 0;
    }
    // From here on, status texts go by link activity instead of to every link.
    _send_pass_done = true;
}

void GCS::send_message(zv_message id)
{
    for (uint8_t i = 0; i < _num_gcs; i++) {
        chan(i)->send_message(id);
    }
}

void GCS::send_to_active_channels(uint32_t msgid, const char *pkt)
{
    // The entry supplies the lengths and CRC seed needed for framing, so an unknown id sends
    // nothing.
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
    if (entry == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < _num_gcs; i++) {
        GCS_MAVLINK *link = chan(i);
        if (!link->is_active() || link->is_private()) {
            continue;
        }
        if (link->txspace() < uint16_t(link->packet_overhead() + entry->min_len)) {
            continue;
        }
        // Taken per link inside the loop, so a channel is held only while its own packet is framed
        // and sent.
        WITH_SEMAPHORE(comm_chan_lock(link->get_chan()));
        mavlink_finalize_message_chan_send(link->get_chan(), msgid, reinterpret_cast<const uint8_t *>(pkt),
                                           entry->min_len, entry->max_len, entry->crc_extra);
    }
}

void GCS::send_parameter_value(const char *param_name, zv_var_type param_type, float param_value)
{
    mavlink_param_value_t packet{};
    packet.param_value = param_value;
    packet.param_count = GCS_MAVLINK::cached_param_count();
    // This index marks a value sent by name rather than as an item of a listing.
    packet.param_index = UINT16_MAX;
    packet.param_type = GCS_MAVLINK::mav_param_type(param_type);
    // The packet starts zeroed, so a short name is padded with zeros. MAVLink lets a name that
    // fills the field go without a terminator.
    for (uint8_t i = 0; i < ZV_MAX_NAME_SIZE && param_name[i] != '\0'; i++) {
        packet.param_id[i] = param_name[i];
    }
    // Packed once with a status of its own, then framed per link.
    mavlink_status_t scratch{};
    mavlink_message_t msg;
    mavlink_msg_param_value_encode_status(mavlink_system.sysid, mavlink_system.compid, &scratch, &msg, &packet);
    send_to_active_channels(MAVLINK_MSG_ID_PARAM_VALUE, reinterpret_cast<const char *>(mavlink_payload(&msg)));
    if (_hooks.log_parameter != nullptr) {
        _hooks.log_parameter(param_name, param_value);
    }
}

void GCS::send_parameter_value_handler(const char *name, zv_var_type type, float value)
{
    if (_singleton != nullptr) {
        _singleton->send_parameter_value(name, type, value);
    }
}

bool GCS::install_alternative_protocol(mavlink_channel_t c, Functor<bool, uint8_t, ZV_HAL::UARTDriver *> handler)
{
    // The unsigned cast turns a negative channel into a large number, so one comparison covers
    // both ends of the range.
    GCS_MAVLINK *link = unsigned(c) < _num_gcs ? chan(uint8_t(c)) : nullptr;
    if (link == nullptr) {
        return false;
    }
    // A handler in place blocks another one. An empty handler is let through and removes it, which
    // must happen before a replacement can be installed.
    if (link->_alternative_handler && handler) {
        return false;
    }
    link->_alternative_handler = handler;
    return true;
}

bool GCS::out_of_time() const
{
    // Inside a delay callback the loop's time budget is not applied. Without a time hook there is
    // no budget to run out of either.
    if (hal.scheduler->in_delay_callback()) {
        return false;
    }
    if (_hooks.time_available_usec == nullptr) {
        return false;
    }
    return _hooks.time_available_usec() < min_loop_time_remaining_for_message_send_us();
}

void GCS::get_sensor_status_flags(uint32_t &present, uint32_t &enabled, uint32_t &health)
{
    update_sensor_status_flags();
    present = control_sensors_present;
    enabled = control_sensors_enabled;
    health = control_sensors_health;
}

void GCS::update_sensor_status_flags()
{
    // The helpers below only set bits, so each update starts from zero; otherwise a sensor that
    // has gone would keep its old flags.
    control_sensors_present = 0;
    control_sensors_enabled = 0;
    control_sensors_health = 0;

    update_ahrs_status_flags();
    update_sensor_front_end_status_flags();

    // The logger adds its own bit.
    control_sensors_present |= MAV_SYS_STATUS_SENSOR_BATTERY;
    const ZV_BattMonitor *battery = ZV_BattMonitor::get_singleton();
    const bool have_battery = battery != nullptr && battery->num_instances() > 0;
    // Battery is reported present even without a monitor. Enabled needs at least one instance, and
    // healthy also needs no failsafe.
    set_sensor_status(MAV_SYS_STATUS_SENSOR_BATTERY, true, have_battery,
                      have_battery && battery->healthy() && !battery->has_failsafed());
    const ZV_VisualOdom *visual_odom = ZV::visualodom();
    const bool have_vision = visual_odom != nullptr && visual_odom->enabled();
    set_sensor_status(MAV_SYS_STATUS_SENSOR_VISION_POSITION, have_vision, have_vision,
                      have_vision && visual_odom->healthy());

    control_sensors_present |= MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS;
    // Motor outputs count as enabled unless the safety switch holds them disarmed; present and
    // healthy are set regardless.
    if (hal.util->safety_switch_state() != ZV_HAL::Util::SAFETY_DISARMED) {
        control_sensors_enabled |= MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS;
    }
    control_sensors_health |= MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS;

    control_sensors_present |= MAV_SYS_STATUS_PREARM_CHECK;
    const ZV_Arming *arming = ZV_Arming::get_singleton();
    if (arming != nullptr && arming->get_enabled_checks() != 0) {
        control_sensors_enabled |= MAV_SYS_STATUS_PREARM_CHECK;
        // Once armed, the bit stays healthy whatever the last pre-arm result was.
        if (hal.util->get_soft_armed() || arming->last_prearm_checks_result()) {
            control_sensors_health |= MAV_SYS_STATUS_PREARM_CHECK;
        }
    }

    // The vehicle's part runs last, on top of the common bits.
    update_vehicle_sensor_status_flags();
}

// Never clears a bit, so a false argument leaves an earlier setting in place.
void GCS::set_sensor_status(uint32_t bit, bool present, bool enabled, bool healthy)
{
    if (present) {
        control_sensors_present |= bit;
    }
    if (enabled) {
        control_sensors_enabled |= bit;
    }
    if (healthy) {
        control_sensors_health |= bit;
    }
}

void GCS::update_ahrs_status_flags()
{
    control_sensors_present |= MAV_SYS_STATUS_AHRS;
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs == nullptr || !ahrs->initialised()) {
        return;
    }
    control_sensors_enabled |= MAV_SYS_STATUS_AHRS;
    const ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    // Accelerometer calibration matters only with inertial navigation. In that case a missing
    // inertial sensor object counts as uncalibrated.
    const bool calibrated = !ahrs->have_inertial_nav() || (ins != nullptr && ins->accel_calibrated_ok_all());
    if (ahrs->healthy() && calibrated) {
        control_sensors_health |= MAV_SYS_STATUS_AHRS;
    }
}

void GCS::update_sensor_front_end_status_flags()
{
    const Compass *compass = Compass::get_singleton();
    // The flag includes the null test, so the health call after && is not reached without a
    // compass. The barometer and GPS below use the same pattern.
    const bool have_compass = compass != nullptr && compass->available();
    set_sensor_status(MAV_SYS_STATUS_SENSOR_3D_MAG, have_compass, have_compass, have_compass && compass->healthy());

    const ZV_Baro *baro = ZV_Baro::get_singleton();
    const bool have_baro = baro != nullptr && baro->num_instances() > 0;
    set_sensor_status(MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE, have_baro, have_baro, have_baro && baro->all_healthy());

    const ZV_GPS *gps = ZV_GPS::get_singleton();
    // Any status above NO_GPS makes the receiver present and enabled. One still searching for a 3D
    // fix therefore shows as enabled but unhealthy.
    const bool have_gps = gps != nullptr && gps->status() > ZV_GPS::NO_GPS;
    // status() already reports a receiver forced off as without a fix.
    set_sensor_status(MAV_SYS_STATUS_SENSOR_GPS, have_gps, have_gps,
                      have_gps && gps->is_healthy() && gps->status() >= ZV_GPS::GPS_OK_FIX_3D);

    // Both bits are set before the null test, so a missing inertial sensor shows as present, but
    // neither enabled nor healthy.
    control_sensors_present |= MAV_SYS_STATUS_SENSOR_3D_GYRO | MAV_SYS_STATUS_SENSOR_3D_ACCEL;
    const ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    if (ins == nullptr) {
        return;
    }
    // During calibration both sensors are reported as not enabled; their health is still
    // evaluated.
    if (!ins->calibrating()) {
        control_sensors_enabled |= MAV_SYS_STATUS_SENSOR_3D_GYRO | MAV_SYS_STATUS_SENSOR_3D_ACCEL;
    }
    if (ins->get_accel_health_all()) {
        control_sensors_health |= MAV_SYS_STATUS_SENSOR_3D_ACCEL;
    }
    // The gyro bit also demands a finished calibration, which the accelerometer bit does not.
    if (ins->get_gyro_health_all() && ins->gyro_calibrated_ok_all()) {
        control_sensors_health |= MAV_SYS_STATUS_SENSOR_3D_GYRO;
    }
}

/*
 * Status texts.
 */

void GCS::send_text(MAV_SEVERITY severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    send_textv(severity, fmt, ap);
    va_end(ap);
}

void GCS::send_textv(MAV_SEVERITY severity, const char *fmt, va_list arg_list)
{
    // One bit per possible channel: with five buffers, (1 << 5) - 1 = 0x1F. The mask is cut down
    // to usable links later.
    send_textv(severity, fmt, arg_list, uint8_t((1U << MAVLINK_COMM_NUM_BUFFERS) - 1));
}

uint8_t GCS::statustext_send_channel_mask() const
{
    // Before the first send pass every created link is chosen, active or not, so start-up texts
    // are not lost: three links give 0b111.
    if (!_send_pass_done) {
        return uint8_t((1U << _num_gcs) - 1);
    }
    // Afterwards a link qualifies by being active or streaming, and private links are taken out in
    // either case.
    const uint8_t mask = GCS_MAVLINK::active_channel_mask() | GCS_MAVLINK::streaming_channel_mask();
    return uint8_t(mask & ~GCS_MAVLINK::private_channel_mask());
}

void GCS::send_textv(MAV_SEVERITY severity, const char *fmt, va_list arg_list, uint8_t dest_bitmask)
{
    char first_piece_of_text[STATUSTEXT_CHUNK_LEN + 1];
    {
        // The semaphore protects the shared print buffer and the id counter as well as the queue.
        WITH_SEMAPHORE(_statustext_queue.semaphore());
        ZV_HAL::Util::vsnprintf(_statustext_printf_buffer, sizeof(_statustext_printf_buffer), fmt, arg_list);
        // A local copy of the first chunk is needed by the consumers below, which run after the
        // lock is released and another caller may have overwritten the buffer.
        memcpy(first_piece_of_text, _statustext_printf_buffer, STATUSTEXT_CHUNK_LEN);
        first_piece_of_text[STATUSTEXT_CHUNK_LEN] = '\0';

        // An empty mask skips only the queue; telemetry, notification and logging still receive
        // the text.
        dest_bitmask &= statustext_send_channel_mask();
        if (dest_bitmask != 0) {
            const size_t text_len = strlen(_statustext_printf_buffer);
            // Id 0 marks a text that fits in one chunk. Longer ones share a non-zero id, by which
            // the receiver joins the pieces.
            uint16_t id = 0;
            if (text_len > STATUSTEXT_CHUNK_LEN) {
                // A multi-chunk id is never 0.
                _statustext_id++;
                if (_statustext_id == 0) {
                    _statustext_id = 1;
                }
                id = _statustext_id;
            }
            statustext_t st{};
            st.severity = uint8_t(severity);
            st.entry_created_ms = ZV_HAL::millis16();
            st.id = id;
            st.bitmask = dest_bitmask;
            for (uint8_t i = 0; i < STATUSTEXT_MAX_CHUNKS; i++) {
                // The last possible chunk keeps a terminator.
                const size_t chunk_room =
                    i == STATUSTEXT_MAX_CHUNKS - 1 ? STATUSTEXT_CHUNK_LEN - 1 : STATUSTEXT_CHUNK_LEN;
                const size_t offset = size_t(i) * STATUSTEXT_CHUNK_LEN;
                const size_t left = text_len > offset ? text_len - offset : 0;
                const size_t n = left < chunk_room ? left : chunk_room;
                memset(st.text, 0, sizeof(st.text));
                // The source is clamped to the terminator, so an offset past the text copies 0
                // bytes from a valid address.
                memcpy(st.text, &_statustext_printf_buffer[offset < text_len ? offset : text_len], n);
                st.chunk_seq = i;
                // A full queue gives up its oldest entry in favour of the new one.
                if (_statustext_queue.space() == 0) {
                    _statustext_queue.pop();
                }
                _statustext_queue.push(st);
                // A chunk shorter than full ends the text. With chunks of 50, 120 characters go as
                // 50, 50 and 20. Exactly 100 go as 50, 50 and an empty chunk that marks the end,
                // while exactly 50 have id 0 and stop after one.
                if (n < STATUSTEXT_CHUNK_LEN || id == 0) {
                    break;
                }
            }
        }
    }

    ZV_Frsky_Telem *frsky = ZV::frsky_telem();
    if (frsky != nullptr) {
        frsky->queue_message(severity, first_piece_of_text);
    }
    if (_hooks.notify_text != nullptr) {
        _hooks.notify_text(first_piece_of_text);
    }
    if (_hooks.log_message != nullptr) {
        _hooks.log_message(first_piece_of_text);
    }

    // During start-up the text is pushed out at once rather than left for a send pass. This comes
    // after the block above because the call takes the queue semaphore itself.
    if (!vehicle_initialised()) {
        service_statustext();
    }
}

void GCS::service_statustext()
{
    WITH_SEMAPHORE(_statustext_queue.semaphore());
    if (_statustext_queue.is_empty()) {
        return;
    }
    for (uint8_t i = 0; i < _num_gcs; i++) {
        // Same rotation as in update_send(), so the same link goes first in both.
        const uint8_t idx = uint8_t((_first_link_to_send + i) % _num_gcs);
        chan(idx)->service_statustext();
    }
    // Pruned after the links have had their turn, so an old entry gets one more chance to be sent.
    _statustext_queue.prune();
}

uint16_t GCS::statustext_queue_count()
{
    WITH_SEMAPHORE(_statustext_queue.semaphore());
    return _statustext_queue.available();
}

// The entries are copied out and pushed back without entry i, which keeps their order: removing 1
// from A, B, C leaves A, C. Pointers into the queue are stale afterwards, and the caller must hold
// the queue semaphore.
void GCS::StatusTextQueue::remove(uint16_t i)
{
    statustext_t keep[STATUSTEXT_QUEUE_LENGTH];
    uint16_t n = 0;
    for (uint16_t j = 0; j < available(); j++) {
        if (j != i) {
            keep[n++] = *(*this)[j];
        }
    }
    clear();
    for (uint16_t j = 0; j < n; j++) {
        push(keep[j]);
    }
}

void GCS::StatusTextQueue::prune()
{
    const uint16_t now16 = ZV_HAL::millis16();
    // The cast keeps the difference right when the 16-bit clock wraps: from 65000 to 200 is 736
    // ms, so this call would return.
    if (uint16_t(now16 - _last_prune_ms) < 1000) {
        return;
    }
    _last_prune_ms = now16;
    while (!is_empty()) {
        const statustext_t *st = (*this)[0];
        // Entries are queued in order of creation, so the first one young enough ends the search.
        if (uint16_t(now16 - st->entry_created_ms) <= STATUSTEXT_MAX_AGE_MS) {
            break;
        }
        pop();
    }
}

/*
 * Serial pass-through.
 */

void GCS::update_passthru()
{
    ZV_SerialManager *sm = ZV_SerialManager::get_singleton();
    if (sm == nullptr) {
        return;
    }
    // Shared with passthru_timer(), so the relay never sees half-changed settings.
    WITH_SEMAPHORE(_passthru_sem);
    ZV_HAL::UARTDriver *port1 = nullptr;
    ZV_HAL::UARTDriver *port2 = nullptr;
    uint8_t timeout_s = 0;
    uint32_t baud1 = 0;
    uint32_t baud2 = 0;
    const bool enabled = sm->get_passthru(port1, port2, timeout_s, baud1, baud2);
    const uint32_t now = ZV_HAL::millis();

    if (enabled && !_passthru.enabled) {
        _passthru.start_ms = now;
        // The idle time-out counts from the moment of enabling, even if port 1 never sends
        // anything.
        _passthru.last_port1_data_ms = now;
        _passthru.port1 = port1;
        _passthru.port2 = port2;
        _passthru.baud1 = baud1;
        _passthru.baud2 = baud2;
        // Seeded with the configured rates, so a USB host that opens at the same rate causes no
        // restart.
        _passthru.usb_baud1 = baud1;
        _passthru.usb_baud2 = baud2;
        _passthru.timeout_s = timeout_s;
        _passthru.ports_started = false;
        _passthru.enabled = true;
        send_text(MAV_SEVERITY_INFO, "Passthru enabled");
        // The timer is registered once and stays; while the relay is off, it returns early.
        if (!_passthru.timer_installed) {
            _passthru.timer_installed = true;
            hal.scheduler->register_timer_process(FUNCTOR_BIND_MEMBER(&GCS::passthru_timer, void));
        }
    } else if (enabled && _passthru.enabled && _passthru.timeout_s != 0 &&
               now - _passthru.last_port1_data_ms > uint32_t(_passthru.timeout_s) * 1000u) {
        // Silence on port 1 alone leads here; traffic from port 2 does not extend the time, and a
        // time-out of 0 disables the limit. The serial manager must be told as well, or the next
        // pass would find the request still on and start again.
        end_passthru();
        sm->disable_passthru();
        send_text(MAV_SEVERITY_INFO, "Passthru timed out");
    } else if (!enabled && _passthru.enabled) {
        end_passthru();
        send_text(MAV_SEVERITY_INFO, "Passthru disabled");
    }
}

// Call with _passthru_sem held and only after the relay was enabled, since both port pointers are
// used without a test.
void GCS::end_passthru()
{
    _passthru.enabled = false;
    _passthru.port1->lock_port(0, 0);
    _passthru.port2->lock_port(0, 0);
    // Both ports restart at their own rates (a USB host may have changed one) from this
    // thread: a port reads only for the thread that last started it, the relay's timer.
    _passthru.port1->begin(_passthru.baud1);
    _passthru.port2->begin(_passthru.baud2);
}

void GCS::passthru_timer()
{
    WITH_SEMAPHORE(_passthru_sem);
    if (!_passthru.enabled) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    if (!_passthru.ports_started) {
        if (now - _passthru.start_ms < PASSTHRU_SETTLE_MS) {
            // Let the status text go out before the ports change hands.
            return;
        }
        // Set before the ports are opened, so this start runs once for each time the relay is
        // enabled.
        _passthru.ports_started = true;
        _passthru.port1->begin_locked(_passthru.baud1, 0, 0, PASSTHRU_LOCK_KEY);
        _passthru.port2->begin_locked(_passthru.baud2, 0, 0, PASSTHRU_LOCK_KEY);
    }
    _passthru.port1->lock_port(PASSTHRU_LOCK_KEY, PASSTHRU_LOCK_KEY);
    _passthru.port2->lock_port(PASSTHRU_LOCK_KEY, PASSTHRU_LOCK_KEY);

    // A USB host that changes its line coding sets the rate of the far port.
    const uint32_t usb1 = _passthru.port1->get_usb_baud();
    // Compared with the last rate seen, so the far port restarts once per change and not on every
    // call. A rate of 0 is ignored.
    if (usb1 != 0 && usb1 != _passthru.usb_baud1) {
        _passthru.usb_baud1 = usb1;
        _passthru.port2->begin_locked(usb1, 0, 0, PASSTHRU_LOCK_KEY);
    }
    const uint32_t usb2 = _passthru.port2->get_usb_baud();
    if (usb2 != 0 && usb2 != _passthru.usb_baud2) {
        _passthru.usb_baud2 = usb2;
        _passthru.port1->begin_locked(usb2, 0, 0, PASSTHRU_LOCK_KEY);
    }

    uint8_t buf[PASSTHRU_CHUNK];
    // Reading is limited to what the other port can take, so bytes are not read only to be
    // dropped. With room for 20, at most 20 are read and the rest wait in port 1.
    uint32_t room = _passthru.port2->txspace();
    ssize_t n = _passthru.port1->read_locked(buf, room < sizeof(buf) ? room : sizeof(buf), PASSTHRU_LOCK_KEY);
    if (n > 0) {
        // Only this direction refreshes the idle time.
        _passthru.last_port1_data_ms = now;
        _passthru.port2->write_locked(buf, size_t(n), PASSTHRU_LOCK_KEY);
    }
    room = _passthru.port1->txspace();
    n = _passthru.port2->read_locked(buf, room < sizeof(buf) ? room : sizeof(buf), PASSTHRU_LOCK_KEY);
    if (n > 0) {
        _passthru.port1->write_locked(buf, size_t(n), PASSTHRU_LOCK_KEY);
    }
}

// Sends this link's share of the queue. GCS::service_statustext() calls it with the queue
// semaphore held, which keeps indexes and pointers valid through the loop.
void GCS_MAVLINK::service_statustext()
{
    GCS::StatusTextQueue &queue = gcs()._statustext_queue;
    const uint8_t chan_bit = uint8_t(1U << chan);
    for (uint16_t idx = 0; idx < queue.available();) {
        WITH_SEMAPHORE(comm_chan_lock(chan));
        // Without room for a whole message the link stops here. Its bits stay set, so the same
        // entries are tried again on a later pass.
        if (txspace() < unsigned(packet_overhead()) + MAVLINK_MSG_ID_STATUSTEXT_LEN) {
            break;
        }
        GCS::statustext_t *st = queue[idx];
        if (st == nullptr) {
            INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
            break;
        }
        if (st->bitmask & chan_bit) {
            mavlink_msg_statustext_send(chan, st->severity, st->text, st->id, st->chunk_seq);
            // Clearing only this link's bit leaves the entry for the others.
            st->bitmask &= uint8_t(~chan_bit);
        }
        if (st->bitmask == 0) {
            // The index stays put after a removal because the next entry has moved into this
            // position; advancing would skip it.
            queue.remove(idx);
        } else {
            idx++;
        }
    }
}
