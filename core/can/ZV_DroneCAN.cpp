/*
 * Runs one DroneCAN node: it publishes commands and status and passes what other nodes send to the
 * sensor, telemetry and log code. The manager constructs it, attaches interfaces and calls init(),
 * which prepares the pool, the id server and the publishers before starting the thread that runs
 * loop(). Servo pushes leave pulses and masks in state guarded by _output_sem; ESC commands go out
 * directly from the push, servo commands later from loop(). Static handlers get the driver back
 * from their context pointer. Remote parameter reads and saves have one request slot each, filled
 * by a caller and sent by loop().
 */
#include "core/can/ZV_DroneCAN.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/can/CanEscTelem.h"
#include "core/frame/ZV_BoardConfig.h"
#include "core/hal/HAL.h"
#include "core/hal/RCOutput.h"
#include "core/hal/Scheduler.h"
#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "core/hal/system.h"
#include "core/math/scalar.h"
#include "core/servo/SRV_Channels.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "link/gcs/GCS.h"
#include "link/logger/ZV_Logger.h"
#include "platform/notify/DroneCAN_RGB_LED.h"
#include "platform/notify/MMLPlayer.h"
#include "platform/notify/ZV_Notify.h"
#include "platform/peripherals/ZV_Relay.h"
#include "platform/rcin/ZV_RCProtocol_DroneCAN.h"
#include "sensors/baro/ZV_Baro_DroneCAN.h"
#include "sensors/compass/ZV_Compass_DroneCAN.h"
#include "sensors/gps/ZV_GPS_DroneCAN.h"

// ESC status of the bus's ESCs into the telemetry front end.
class ZV_DroneCAN_EscTelem : public CanEscTelem {
public:
    // Reports speed and error count from each message, but the other values only when they are not
    // NaN, which stands for a value the ESC does not measure. The bits in present tell which
    // fields are filled. Temperature comes in kelvin and is stored in hundredths of a degree
    // Celsius: 300 K gives 2685.
    void report(uint8_t esc_index, const dsdl::uavcan_equipment_esc_Status &msg)
    {
        update_rpm(esc_index, float(msg.rpm), float(msg.error_count));
        TelemetryData t = {};
        uint16_t present = 0;
        if (!isnan(msg.temperature)) {
            t.temperature_cdeg = int16_t((msg.temperature - 273.15f) * 100.0f);
            present |= TEMPERATURE;
        }
        if (!isnan(msg.voltage)) {
            t.voltage = msg.voltage;
            present |= VOLTAGE;
        }
        if (!isnan(msg.current)) {
            t.current = msg.current;
            present |= CURRENT;
        }
        update_telem_data(esc_index, t, present);
    }
};

namespace {
constexpr uint32_t NODE_STATUS_PERIOD_MS = 1000;
constexpr uint32_t SAFETY_PERIOD_MS = 500;
constexpr uint32_t STATS_LOG_PERIOD_MS = 1000;
constexpr uint32_t PARAM_TIMEOUT_MS = 100;
constexpr uint32_t THREAD_STACK = 4096;
constexpr uint8_t MAX_ESC_OFFSET = 16;
constexpr uint8_t STARTUP_ROUNDS = 5;
constexpr uint8_t NODE_ID_MIN = 1;
constexpr uint8_t NODE_ID_MAX = 125;
// The union tag of uavcan.protocol.param.Value's integer_value.
constexpr uint8_t PARAM_VALUE_INTEGER = 1;

// The offset is a signed parameter: -3 becomes 0 and 20 becomes 16, so it can serve as a loop
// start and be added to an ESC index.
uint8_t clamp_esc_offset(int8_t offset)
{
    return offset < 0 ? 0 : (offset > MAX_ESC_OFFSET ? MAX_ESC_OFFSET : uint8_t(offset));
}

// DroneCAN strings carry a length and no terminator, so only the characters are copied. A name
// longer than max is cut. dst must hold max bytes, and max must fit the 8-bit length.
void set_name(uint8_t *dst, uint8_t &len, const char *name, size_t max)
{
    size_t n = 0;
    while (n < max && name[n] != '\0') {
        n++;
    }
    memcpy(dst, name, n);
    len = uint8_t(n);
}
}

// What a CAN receiver's configuration asks of the node that heard it.
const ZV_GPS_DroneCAN::NodeAccess gps_node_access = {
    [](ZV_DroneCAN *d, uint8_t node_id, const char *name, ZV_GPS_DroneCAN::ParamCb cb) {
        return d->get_parameter_on_node(node_id, name, cb);
    },
    [](ZV_DroneCAN *d, uint8_t node_id, ZV_GPS_DroneCAN::SaveCb cb) { return d->save_parameters_on_node(node_id, cb); },
    [](ZV_DroneCAN *d, uint8_t node_id) { d->send_reboot_request(node_id); },
};

// With the defaults both output masks and the relay rate are 0, so a new node sends no servo, ESC
// or periodic relay commands until they are set. The servo rate of 50 Hz means one round every 20
// ms.
const ZV_Param::GroupInfo ZV_DroneCAN::var_info[] = {
    ZV_GROUPINFO("NODE", 1, ZV_DroneCAN, _dronecan_node, 10),
    ZV_GROUPINFO("SRV_BM", 2, ZV_DroneCAN, _servo_bm, 0),
    ZV_GROUPINFO("ESC_BM", 3, ZV_DroneCAN, _esc_bm, 0),
    ZV_GROUPINFO("SRV_RT", 4, ZV_DroneCAN, _servo_rate_hz, 50),
    ZV_GROUPINFO("OPTION", 5, ZV_DroneCAN, _options, 0),
    ZV_GROUPINFO("NTF_RT", 6, ZV_DroneCAN, _notify_state_hz, 20),
    ZV_GROUPINFO("ESC_OF", 7, ZV_DroneCAN, _esc_offset, 0),
    ZV_GROUPINFO("POOL", 8, ZV_DroneCAN, _pool_size, 8192),
    ZV_GROUPINFO("ESC_RV", 9, ZV_DroneCAN, _esc_rv, 0),
    ZV_GROUPINFO("RLY_RT", 23, ZV_DroneCAN, _relay_rate_hz, 0),
    ZV_GROUPEND,
};

// Ties the publishers and clients to canard_iface and the subscribers to the driver index; each
// handler gets this as its context. Parameters hold only defaults here, because the manager loads
// the stored values after construction, so nothing that depends on them may be set up before
// init().
ZV_DroneCAN::ZV_DroneCAN(uint8_t driver_index)
    : _driver_index(driver_index), canard_iface(driver_index), _dna_server(*this), act_out_array(canard_iface),
      esc_raw(canard_iface), node_status_pub(canard_iface), protocol_stats_pub(canard_iface),
      can_stats_pub(canard_iface), safety_state_pub(canard_iface), arming_status_pub(canard_iface),
      notify_state_pub(canard_iface), lights_pub(canard_iface), beep_pub(canard_iface),
      relay_hardpoint_pub(canard_iface), node_info_server(canard_iface, handle_node_info_request, this),
      param_get_set_client(canard_iface, handle_param_get_set_response, this),
      param_save_client(canard_iface, handle_param_save_response, this),
      restart_node_client(canard_iface, handle_restart_response, this),
      button_sub(driver_index, handle_button, this), traffic_sub(driver_index, handle_traffic_report, this),
      actuator_status_sub(driver_index, handle_actuator_status, this),
      esc_status_sub(driver_index, handle_esc_status, this), log_message_sub(driver_index, handle_log_message, this),
      mag_sub(driver_index, handle_mag, this), mag2_sub(driver_index, handle_mag2, this),
      pressure_sub(driver_index, handle_static_pressure, this),
      temperature_sub(driver_index, handle_static_temperature, this),
      _battery(canard_iface, driver_index), _other_sensors(driver_index),
      fix2_sub(driver_index, handle_fix2, this),
      gnss_aux_sub(driver_index, handle_gnss_aux, this), gnss_heading_sub(driver_index, handle_gnss_heading, this),
      gnss_status_sub(driver_index, handle_gnss_status, this),
      gnss_relposheading_sub(driver_index, handle_gnss_relposheading, this),
      gnss_moving_baseline_sub(driver_index, handle_gnss_moving_baseline, this), rtcm_stream_pub(canard_iface),
      rcinput_sub(driver_index, handle_rcinput, this)
{
    ZV_Param::setup_object_defaults(this, var_info);
    ZV_CANManager *mgr = ZV_CANManager::get_singleton();
    if (mgr != nullptr) {
        mgr->log_text(ZV_CANManager::LOG_INFO, "DroneCAN", "ZV_DroneCAN constructed\n\r");
    }
}

ZV_DroneCAN::~ZV_DroneCAN()
{
    delete _esc_telem;
    free(_pool);
}

// The type check makes the static_cast valid, since the same slot can hold a PiccoloCAN driver. It
// uses the type the driver was created with, not the parameter's current value. Null also comes
// back before the manager has counted the driver.
ZV_DroneCAN *ZV_DroneCAN::get_dronecan(uint8_t driver_index)
{
    ZV_CANManager &mgr = ZV::can();
    if (driver_index >= mgr.get_num_drivers() || mgr.get_driver_type(driver_index) != ZV_CANManager::Driver_Type_DroneCAN) {
        return nullptr;
    }
    return static_cast<ZV_DroneCAN *>(mgr.get_driver(driver_index));
}

void ZV_DroneCAN::log(ZV_CANManager::LogLevel level, const char *fmt, ...)
{
    ZV_CANManager *mgr = ZV_CANManager::get_singleton();
    if (mgr == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    mgr->log_vtext(level, "DroneCAN", fmt, ap);
    va_end(ap);
}

bool ZV_DroneCAN::add_interface(ZV_HAL::CANIface *can_iface)
{
    if (!canard_iface.add_interface(can_iface)) {
        log(ZV_CANManager::LOG_ERROR, "DroneCAN: can't add DroneCAN interface\n\r");
        return false;
    }
    return true;
}

// A one-time option: reports that the bit was set and clears it in storage, so the next call
// returns false. option is a mask; with options 5, asking for 1 returns true and saves 4.
bool ZV_DroneCAN::check_and_reset_option(uint16_t option)
{
    if (!option_is_set(option)) {
        return false;
    }
    _options.set_and_save(int16_t(uint16_t(_options.get()) & ~option));
    return true;
}

bool ZV_DroneCAN::node_id_valid() const
{
    return _dronecan_node.get() >= NODE_ID_MIN && _dronecan_node.get() <= NODE_ID_MAX;
}

// Each failed step returns with _initialized still false, so no thread runs and no sender is
// registered. The order matters: the interface needs the pool and the node id, the id server needs
// the unique id, and priorities are set before the node status goes out.
void ZV_DroneCAN::init(uint8_t driver_index, bool)
{
    if (driver_index != _driver_index) {
        log(ZV_CANManager::LOG_ERROR, "DroneCAN: init called with wrong driver_index");
        return;
    }
    if (_initialized) {
        log(ZV_CANManager::LOG_ERROR, "DroneCAN: init called more than once\n\r");
        return;
    }
    // 0 is the anonymous id and 126, 127 are outside what the allocation records hold.
    if (!node_id_valid()) {
        log(ZV_CANManager::LOG_ERROR, "DroneCAN: node id %d outside 1..125\n\r", int(_dronecan_node.get()));
        return;
    }
    node_info_rsp.software_version.major = 1;
    node_info_rsp.software_version.minor = 0;
    node_info_rsp.hardware_version.major = 1;
    node_info_rsp.hardware_version.minor = 0;
    char name[81];
    snprintf(name, sizeof(name), "org.zavik:%u", unsigned(driver_index));
    set_name(node_info_rsp.name.data, node_info_rsp.name.len, name, 80);

    // A pool too small for one transfer's frames is no pool.
    const int32_t pool_param = _pool_size.get();
    // Rounds down to a multiple of 4 bytes, so 8195 becomes 8192. Zero or a negative parameter
    // gives no pool.
    const size_t pool_bytes = pool_param > 0 ? size_t(pool_param) & ~size_t(3) : 0;
    _pool = pool_bytes >= CANARD_MEM_BLOCK_SIZE * 4 ? calloc(pool_bytes, 1) : nullptr;
    if (_pool == nullptr) {
        log(ZV_CANManager::LOG_ERROR, "DroneCAN: Failed to allocate memory pool\n\r");
        return;
    }
    const uint8_t node_id = uint8_t(_dronecan_node.get());
    canard_iface.init(_pool, pool_bytes, node_id);

    uint8_t uid[ZV_DroneCAN_DNA_Server::UNIQUE_ID_LEN] = {};
    uint8_t uid_len = sizeof(uid);
    if (!hal.util->get_system_id_unformatted(uid, uid_len)) {
        return;
    }
    // A shorter board id stays zero-padded to 16 bytes; the node id goes into byte 15.
    if (uid_len < sizeof(uid)) {
        memset(&uid[uid_len], 0, sizeof(uid) - uid_len);
    }
    // The same board reports a different unique id under each node id. The sum wraps at 8 bits:
    // 250 with node id 10 gives 4.
    uid[sizeof(uid) - 1] = uint8_t(uid[sizeof(uid) - 1] + node_id);
    memcpy(node_info_rsp.hardware_version.unique_id, uid, sizeof(uid));

    if (!_dna_server.init(uid, sizeof(uid), node_id)) {
        log(ZV_CANManager::LOG_ERROR, "DroneCAN: Failed to start DNA Server\n\r");
        return;
    }
    // Telemetry is optional: without it, or when memory runs out, the node still starts and
    // handle_esc_status() ignores what arrives.
    if (CanEscTelem::available() && _esc_telem == nullptr) {
        _esc_telem = new (std::nothrow) ZV_DroneCAN_EscTelem();
    }

    // In DroneCAN a lower number wins the bus: ESC commands at 7 go ahead of servo commands at 8,
    // then come restart requests at 16, indications at 24, and status and statistics last. Output
    // commands get the shortest timeouts, 2 and 5 ms, since newer values soon replace them.
    act_out_array.set_priority(8);
    act_out_array.set_timeout_ms(5);
    esc_raw.set_priority(7);
    esc_raw.set_timeout_ms(2);
    node_status_pub.set_priority(CANARD_TRANSFER_PRIORITY_LOWEST);
    node_status_pub.set_timeout_ms(1000);
    protocol_stats_pub.set_priority(CANARD_TRANSFER_PRIORITY_LOWEST);
    protocol_stats_pub.set_timeout_ms(3000);
    can_stats_pub.set_priority(CANARD_TRANSFER_PRIORITY_LOWEST);
    can_stats_pub.set_timeout_ms(3000);
    safety_state_pub.set_priority(24);
    safety_state_pub.set_timeout_ms(20);
    arming_status_pub.set_priority(24);
    arming_status_pub.set_timeout_ms(20);
    notify_state_pub.set_priority(24);
    notify_state_pub.set_timeout_ms(20);
    lights_pub.set_priority(24);
    lights_pub.set_timeout_ms(20);
    beep_pub.set_priority(24);
    beep_pub.set_timeout_ms(20);
    relay_hardpoint_pub.set_priority(24);
    relay_hardpoint_pub.set_timeout_ms(20);
    param_get_set_client.set_priority(24);
    param_get_set_client.set_timeout_ms(20);
    param_save_client.set_priority(24);
    param_save_client.set_timeout_ms(20);
    restart_node_client.set_priority(16);
    restart_node_client.set_timeout_ms(1000);
    node_info_server.set_timeout_ms(20);
    node_status_msg.health = dsdl::uavcan_protocol_NodeStatus::HEALTH_OK;
    node_status_msg.sub_mode = 0;

    // Nodes asking for an id are answered already during these seconds.
    for (uint8_t i = 0; i < STARTUP_ROUNDS; i++) {
        send_node_status();
        canard_iface.process(1000);
    }

    snprintf(_thread_name, sizeof(_thread_name), "dronecan_%u", unsigned(driver_index));
    // Created only after the rounds above, so init() and the thread never process the bus at once.
    // The thread can start before this call returns, which is why loop() first waits for
    // _initialized.
    if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&ZV_DroneCAN::loop, void), _thread_name, THREAD_STACK,
                                      ZV_HAL::Scheduler::PRIORITY_CAN, 0)) {
        log(ZV_CANManager::LOG_ERROR, "DroneCAN: couldn't create thread\n\r");
        return;
    }
    _initialized = true;
    // The static senders look up driver 0, and send_rtcm() is given its node, so only driver 0
    // registers them.
    if (driver_index == 0) {
        DroneCAN_RGB_LED::set_sender(send_lights);
        MMLPlayer::set_beep_sender(send_beep);
        ZV_GPS_DroneCAN::set_rtcm_sender(send_rtcm);
        ZV_GPS_DroneCAN::set_node_access(&gps_node_access);
        ZV_Relay::set_hardpoint_sender(send_hardpoint);
    }
    log(ZV_CANManager::LOG_INFO, "DroneCAN: init done\n\r");
}

// The send functions are called on each pass, at least 100 microseconds apart, and each decides by
// its own timestamp or flag whether anything is due. process(1) comes first, so a reply received
// in this pass can lead to a request in the same pass.
void ZV_DroneCAN::loop()
{
    while (!_initialized) {
        hal.scheduler->delay_microseconds(1000);
    }
    for (;;) {
        hal.scheduler->delay_microseconds(100);
        canard_iface.process(1);
        send_safety_and_arming();
        send_notify_state();
        send_parameter_request();
        send_parameter_save_request();
        send_node_status();
        _dna_server.verify_nodes();
        log_statistics();
        send_actuator_commands();
        send_relay_hardpoints();
    }
}

void ZV_DroneCAN::send_node_status()
{
    const uint32_t now = ZV_HAL::millis();
    if (_last_node_status_ms != 0 && now - _last_node_status_ms < NODE_STATUS_PERIOD_MS) {
        return;
    }
    // 0 in _last_node_status_ms means never sent, so a broadcast at time 0 is stored as 1.
    _last_node_status_ms = now == 0 ? 1 : now;
    node_status_msg.uptime_sec = now / 1000;
    node_status_pub.broadcast(node_status_msg);
    if (!option_is_set(OPTION_SEND_STATS)) {
        return;
    }
    const CanardInterface::Stats &s = canard_iface.get_stats();
    dsdl::dronecan_protocol_Stats stats = {};
    stats.tx_frames = s.tx_frames;
    stats.tx_errors = s.tx_errors;
    stats.rx_frames = s.rx_frames;
    stats.rx_error_oom = s.rx_error_oom;
    stats.rx_error_internal = s.rx_error_internal;
    stats.rx_error_missed_start = s.rx_error_missed_start;
    stats.rx_error_wrong_toggle = s.rx_error_wrong_toggle;
    stats.rx_error_short_frame = s.rx_error_short_frame;
    stats.rx_error_bad_crc = s.rx_error_bad_crc;
    stats.rx_ignored_wrong_address = s.rx_ignored_wrong_address;
    stats.rx_ignored_not_wanted = s.rx_ignored_not_wanted;
    stats.rx_ignored_unexpected_tid = s.rx_ignored_unexpected_tid;
    protocol_stats_pub.broadcast(stats);
    for (uint8_t i = 0; i < canard_iface.num_interfaces(); i++) {
        const ZV_HAL::CANIface *iface = canard_iface.get_iface(i);
        const ZV_HAL::CANIface::bus_stats_t *bs = iface != nullptr ? iface->get_statistics() : nullptr;
        if (bs == nullptr) {
            continue;
        }
        dsdl::dronecan_protocol_CanStats cs = {};
        cs.interface = i;
        cs.tx_requests = bs->tx_requests;
        // The casts keep the low 16 bits, so these counters wrap for the receiver: 70000 goes out
        // as 4464.
        cs.tx_rejected = uint16_t(bs->tx_rejected);
        cs.tx_overflow = uint16_t(bs->tx_overflow);
        cs.tx_success = uint16_t(bs->tx_success);
        cs.tx_timedout = uint16_t(bs->tx_timedout);
        cs.tx_abort = uint16_t(bs->tx_abort);
        cs.rx_received = bs->rx_received;
        cs.rx_overflow = uint16_t(bs->rx_overflow);
        cs.rx_errors = uint16_t(bs->rx_errors);
        cs.busoff_errors = uint16_t(bs->num_busoff_err);
        can_stats_pub.broadcast(cs);
    }
}

void ZV_DroneCAN::send_safety_and_arming()
{
    const uint32_t now = ZV_HAL::millis();
    if (now - _last_safety_ms < SAFETY_PERIOD_MS) {
        return;
    }
    _last_safety_ms = now;
    dsdl::zavik_indication_SafetyState safety = {};
    bool send_safety = true;
    bool masks_set;
    {
        WITH_SEMAPHORE(_output_sem);
        masks_set = _servo_mask != 0 || _esc_mask != 0;
    }
    // The masks are what remains after SRV_push_servos() applied the safety mask. With outputs
    // 0x0F, a safety mask of 0x03 and the switch disarmed, 0x03 is left: these outputs may move,
    // so the nodes are told that safety is off although the switch says otherwise.
    if (masks_set) {
        safety.safety_status = dsdl::zavik_indication_SafetyState::STATUS_SAFETY_OFF;
    } else {
        switch (hal.util->safety_switch_state()) {
        case ZV_HAL::Util::SAFETY_DISARMED:
            safety.safety_status = dsdl::zavik_indication_SafetyState::STATUS_SAFETY_ON;
            break;
        case ZV_HAL::Util::SAFETY_ARMED:
            safety.safety_status = dsdl::zavik_indication_SafetyState::STATUS_SAFETY_OFF;
            break;
        default:
            send_safety = false;
            break;
        }
    }
    if (send_safety) {
        safety_state_pub.broadcast(safety);
    }
    dsdl::uavcan_equipment_safety_ArmingStatus arming = {};
    arming.status = hal.util->get_soft_armed() ? dsdl::uavcan_equipment_safety_ArmingStatus::STATUS_FULLY_ARMED
                                               : dsdl::uavcan_equipment_safety_ArmingStatus::STATUS_DISARMED;
    arming_status_pub.broadcast(arming);
}

// Rate 20 gives a message every 50 ms, and 0 or less turns it off. Above 1000 the division gives
// 0, so each pass of loop() sends.
void ZV_DroneCAN::send_notify_state()
{
    const int16_t rate = _notify_state_hz.get();
    if (rate <= 0) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    if (now - _last_notify_ms < uint32_t(1000 / rate)) {
        return;
    }
    _last_notify_ms = now;
    const ZV_Notify::notify_flags_and_values_type &f = ZV_Notify::flags;
    // The position in this array is the bit number on the bus, so entries must keep their order:
    // armed is entry 1 and sets 0x2, ekf_bad is entry 11 and sets 0x800.
    const uint8_t bits[] = {
        f.initialising,   f.armed,          f.flying,        f.pre_arm_check,      f.pre_arm_gps_check,
        f.flag_byte_8,    f.flag_byte_9,    f.failsafe_radio, f.failsafe_battery,  f.failsafe_gcs,
        f.parachute_release, f.ekf_bad,     f.firmware_update, f.compass_cal_running, f.flag_byte_19,
        f.gps_fusion,     f.gps_glitching,  f.have_pos_abs,  f.vehicle_lost,       f.flag_byte_24,
        f.powering_off,   f.flag_byte_26,
    };
    dsdl::zavik_indication_NotifyState msg = {};
    for (uint8_t i = 0; i < sizeof(bits); i++) {
        if (bits[i] != 0) {
            msg.state_bits |= uint64_t(1) << i;
        }
    }
    // Bits 22 and 23 (landing, taking off) never apply to a ground unit.
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    const float yaw_deg = ahrs != nullptr ? degrees(ahrs->get_yaw()) : 0.0f;
    // Sends 360 minus yaw in hundredths of a degree, but cut to whole degrees first. A yaw of 90
    // gives 27000, which is 0x6978 and goes out low byte first as 0x78, 0x69; -90 gives 45000,
    // which still fits 16 bits.
    const uint16_t yaw_cd = uint16_t(uint16_t(360.0f - yaw_deg) * 100U);
    msg.aux_kind = 0;
    msg.aux_bytes.len = 2;
    msg.aux_bytes.data[0] = uint8_t(yaw_cd & 0xFF);
    msg.aux_bytes.data[1] = uint8_t(yaw_cd >> 8);
    notify_state_pub.broadcast(msg);
}

// Maps the range -1 to 1 onto the raw command. A reversible ESC has its stop at 0 and uses both
// signs; otherwise -1 is 0 and 1 is ESC_VALUE_MAX, so unity 0 is half of it. Not-a-number gives 0,
// a stop for both kinds. Fractions are cut off.
int16_t ZV_DroneCAN::scale_esc_output(float unity, bool reversible)
{
    if (isnan(unity)) {
        return 0;
    }
    float v = reversible ? unity * ESC_VALUE_MAX : (unity + 1.0f) * ESC_VALUE_MAX * 0.5f;
    // A pulse outside the ESC range must not wrap the 14-bit field to the other direction.
    const float lo = reversible ? -float(ESC_VALUE_MAX) : 0.0f;
    v = v < lo ? lo : (v > float(ESC_VALUE_MAX) ? float(ESC_VALUE_MAX) : v);
    return int16_t(v);
}

// 1000 microseconds gives -1, 1500 gives 0 and 2000 gives 1. Pulses outside are limited: 2200
// works out at 1.4 and is sent as 1, and a pulse of 0 is sent as -1.
float ZV_DroneCAN::scale_actuator_output(uint16_t pulse)
{
    const float v = (float(pulse) - 1000.0f) / 500.0f - 1.0f;
    return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

// Runs when the servo channels push their outputs, through the callback the manager registers. It
// stores each pulse with two flags, one for the ESC command sent right away and one for the servo
// command that loop() sends at its own rate.
void ZV_DroneCAN::SRV_push_servos()
{
    {
        WITH_SEMAPHORE(_output_sem);
        for (uint8_t i = 0; i < NUM_OUTPUTS; i++) {
            const SRV_Channel *c = SRV_Channels::srv_channel(i);
            if (c == nullptr || int16_t(c->get_function()) < 0) {
                continue;
            }
            _outputs[i].pulse = c->get_output_pwm();
            _outputs[i].esc_pending = true;
            _outputs[i].servo_pending = true;
        }
        // The masks are rebuilt from the parameters on each push, so parameter changes and the
        // safety switch take effect with the next one. While the switch is disarmed, only outputs
        // in the board's safety mask stay; without a board configuration none do.
        _servo_mask = uint32_t(_servo_bm.get());
        _esc_mask = uint32_t(_esc_bm.get());
        if (hal.util->safety_switch_state() == ZV_HAL::Util::SAFETY_DISARMED) {
            const ZV_BoardConfig *brd = ZV_BoardConfig::get_singleton();
            const uint32_t allowed = brd != nullptr ? (brd->get_safety_mask() & 0xFFFFU) : 0;
            _servo_mask &= allowed;
            _esc_mask &= allowed;
        }
    }
    bool send_esc;
    {
        WITH_SEMAPHORE(_output_sem);
        send_esc = _esc_mask != 0;
    }
    if (send_esc) {
        SRV_send_esc();
    }
}

// Sends the ESC values as an array in which the position is the ESC number, counted from the
// offset. Outputs below the last selected one that are not in the mask must still take a place,
// with 0: mask 0x0B gives v0, v1, 0, v3. With an offset of 4, output 4 becomes entry 0.
void ZV_DroneCAN::SRV_send_esc()
{
    dsdl::uavcan_equipment_esc_RawCommand cmd = {};
    const uint8_t start = clamp_esc_offset(_esc_offset.get());
    {
        WITH_SEMAPHORE(_output_sem);
        uint8_t end = start;
        bool pending = false;
        for (uint8_t i = start; i < NUM_OUTPUTS; i++) {
            if ((_esc_mask & (1U << i)) != 0) {
                end = uint8_t(i + 1);
                pending |= _outputs[i].esc_pending;
            }
        }
        if (!pending) {
            return;
        }
        uint16_t min_pwm = 0;
        uint16_t max_pwm = 0;
        // Without a pulse range there is no throttle to scale: the ESCs get 0.
        const bool have_range = hal.rcout->get_esc_scaling(min_pwm, max_pwm) && max_pwm > min_pwm;
        const uint32_t reversible = uint32_t(_esc_rv.get());
        for (uint8_t i = start; i < end; i++) {
            int16_t value = 0;
            if ((_esc_mask & (1U << i)) != 0 && have_range) {
                value = scale_esc_output(hal.rcout->scale_esc_to_unity(_outputs[i].pulse), (reversible & (1U << i)) != 0);
            }
            cmd.cmd.data[cmd.cmd.len++] = value;
        }
        // The flags are cleared before the broadcast, also for outputs outside the mask. A failed
        // broadcast is only counted; the next push brings new values.
        for (OutputState &o : _outputs) {
            o.esc_pending = false;
        }
    }
    if (esc_raw.broadcast(cmd)) {
        _esc_send_count++;
    } else {
        _fail_send_count++;
    }
    canard_iface.processTx(true);
}

// Sends the pulses waiting for servo outputs, split over several messages when they do not fit
// one. Rate 50 gives 20000 microseconds between rounds; a rate of 0 or less has no limit and sends
// whenever pulses wait.
void ZV_DroneCAN::send_actuator_commands()
{
    const uint64_t now = ZV_HAL::micros64();
    const int16_t rate = _servo_rate_hz.get();
    if (rate > 0 && now - _last_actuator_us < 1000000U / uint32_t(rate)) {
        return;
    }
    const bool pwm = option_is_set(OPTION_USE_ACTUATOR_PWM);
    WITH_SEMAPHORE(_output_sem);
    if (_servo_mask == 0) {
        return;
    }
    // The time moves on even when no pulse is pending, so a pulse that comes just after can wait a
    // whole period.
    _last_actuator_us = now;
    dsdl::uavcan_equipment_actuator_ArrayCommand msg = {};
    const uint8_t capacity = sizeof(msg.commands.data) / sizeof(msg.commands.data[0]);
    for (uint8_t i = 0; i < NUM_OUTPUTS; i++) {
        if (!_outputs[i].servo_pending || (_servo_mask & (1U << i)) == 0) {
            continue;
        }
        dsdl::uavcan_equipment_actuator_Command &c = msg.commands.data[msg.commands.len++];
        c.actuator_id = uint8_t(i + 1);
        if (pwm) {
            c.command_type = dsdl::uavcan_equipment_actuator_Command::COMMAND_TYPE_PWM;
            c.command_value = float(_outputs[i].pulse);
        } else {
            c.command_type = dsdl::uavcan_equipment_actuator_Command::COMMAND_TYPE_UNITLESS;
            c.command_value = scale_actuator_output(_outputs[i].pulse);
        }
        // A full message goes out at once and is filled again from the start. With room for 15
        // commands, 16 pending outputs make one message of 15 and one of 1.
        if (msg.commands.len == capacity) {
            if (act_out_array.broadcast(msg)) {
                _srv_send_count++;
            } else {
                _fail_send_count++;
            }
            msg.commands.len = 0;
        }
    }
    if (msg.commands.len > 0) {
        if (act_out_array.broadcast(msg)) {
            _srv_send_count++;
        } else {
            _fail_send_count++;
        }
    }
    // Cleared after success and failure alike: a lost command is replaced by the next push, not
    // repeated.
    for (OutputState &o : _outputs) {
        o.servo_pending = false;
    }
}

// Repeats the relay states one at a time, with _relay_index keeping the place between calls. At
// rate 10 one command goes out every 100 ms, so three relays would need 300 ms for a full round.
void ZV_DroneCAN::send_relay_hardpoints()
{
    const int16_t rate = _relay_rate_hz.get();
    const ZV_Relay *relay = ZV::relay();
    if (rate <= 0 || relay == nullptr) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    if (now - _last_relay_ms < uint32_t(1000 / rate)) {
        return;
    }
    _last_relay_ms = now;
    dsdl::uavcan_equipment_hardpoint_Command msg = {};
    uint8_t command = 0;
    if (relay->populate_next_command(_relay_index, msg.hardpoint_id, command)) {
        msg.command = command;
        relay_hardpoint_pub.broadcast(msg);
    }
}

bool ZV_DroneCAN::send_hardpoint(uint8_t hardpoint_id, uint8_t command)
{
    ZV_DroneCAN *node = get_dronecan(0);
    if (node == nullptr) {
        return false;
    }
    dsdl::uavcan_equipment_hardpoint_Command msg = {};
    msg.hardpoint_id = hardpoint_id;
    msg.command = command;
    return node->relay_hardpoint_pub.broadcast(msg);
}

void ZV_DroneCAN::log_statistics()
{
    if (_driver_index != 0) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    if (now - _last_stats_log_ms < STATS_LOG_PERIOD_MS) {
        return;
    }
    _last_stats_log_ms = now;
    ZV_Logger *logger = ZV_Logger::get_singleton();
    const ZV_HAL::CANIface *iface = canard_iface.get_iface(0);
    const ZV_HAL::CANIface::bus_stats_t *bs = iface != nullptr ? iface->get_statistics() : nullptr;
    if (logger == nullptr || bs == nullptr) {
        return;
    }
    logger->WriteStreaming("CANS", "TimeUS,I,T,Trq,Trej,Tov,Tto,Tab,R,Rov,Rer,Bo,Etx,Stx,Ftx", "s#-------------",
                           "F--------------", "QBIIIIIIIIIIIII", ZV_HAL::micros64(), _driver_index, bs->tx_success,
                           bs->tx_requests, bs->tx_rejected, bs->tx_overflow, bs->tx_timedout, bs->tx_abort,
                           bs->rx_received, bs->rx_overflow, bs->rx_errors, bs->num_busoff_err, _esc_send_count,
                           _srv_send_count, _fail_send_count);
}

bool ZV_DroneCAN::prearm_check(char *fail_msg, uint8_t fail_msg_len) const
{
    return _dna_server.prearm_check(fail_msg, fail_msg_len);
}

// Fills the one request slot; loop() sends it. A non-null _param_int_cb marks the slot as taken,
// so cb must not be null and a second caller gets false. The callback runs later from the reply
// handler, and not at all when the request times out.
bool ZV_DroneCAN::get_parameter_on_node(uint8_t node_id, const char *name, ParamGetSetIntCb cb)
{
    WITH_SEMAPHORE(_param_sem);
    if (_param_int_cb != nullptr) {
        return false;
    }
    strncpy(_param_name, name, sizeof(_param_name) - 1);
    _param_name[sizeof(_param_name) - 1] = '\0';
    // An empty value makes the request a read; a value in it would be written.
    _param_value = {};
    _param_node = node_id;
    _param_int_cb = cb;
    _param_request_ms = ZV_HAL::millis();
    _param_request_sent = false;
    return true;
}

void ZV_DroneCAN::send_parameter_request()
{
    WITH_SEMAPHORE(_param_sem);
    // After 100 ms without an answer the slot is freed without a call to the callback. Marking the
    // request as sent keeps an expired one from going out.
    if (_param_int_cb != nullptr && ZV_HAL::millis() - _param_request_ms > PARAM_TIMEOUT_MS) {
        _param_int_cb = nullptr;
        _param_request_ms = 0;
        _param_request_sent = true;
    }
    if (_param_request_sent) {
        return;
    }
    dsdl::uavcan_protocol_param_GetSet_Request req = {};
    req.index = 0;
    req.value = _param_value;
    set_name(req.name.data, req.name.len, _param_name, sizeof(req.name.data));
    param_get_set_client.request(_param_node, req);
    _param_request_sent = true;
}

// Passes an integer reply to the callback, which can change the value and return true to have it
// written. Say the node reports 3 and the callback sets 5: loop() sends 5, the node answers with 5
// and the callback is called again. It then has to return false, which frees the slot; returning
// true each time would write for ever.
void ZV_DroneCAN::handle_param_get_set_response(void *ctx, const CanardRxTransfer &t,
                                                const dsdl::uavcan_protocol_param_GetSet_Response &rsp)
{
    ZV_DroneCAN *self = static_cast<ZV_DroneCAN *>(ctx);
    WITH_SEMAPHORE(self->_param_sem);
    if (self->_param_int_cb == nullptr) {
        return;
    }
    // Only the node asked answers for the name asked; a write goes back only there.
    char name[sizeof(self->_param_name)] = {};
    memcpy(name, rsp.name.data, rsp.name.len < sizeof(name) - 1 ? rsp.name.len : sizeof(name) - 1);
    if (t.source_node_id != self->_param_node || strcmp(name, self->_param_name) != 0) {
        return;
    }
    // An empty or differently typed value, such as the answer for a name the node does not know,
    // ends the request without the callback.
    if (rsp.value.union_tag != PARAM_VALUE_INTEGER) {
        self->_param_int_cb = nullptr;
        return;
    }
    int32_t value = int32_t(rsp.value.integer_value);
    // _param_sem is held and the slot still taken during this call, so the callback cannot start
    // another read; a save has its own slot.
    if (self->_param_int_cb(self, t.source_node_id, name, value)) {
        self->_param_value = {};
        self->_param_value.union_tag = PARAM_VALUE_INTEGER;
        self->_param_value.integer_value = value;
        self->_param_request_ms = ZV_HAL::millis();
        self->_param_request_sent = false;
    } else {
        self->_param_int_cb = nullptr;
    }
}

// Same single-slot scheme as for reads: a non-null _save_cb means a save is under way, and a
// second one is refused.
bool ZV_DroneCAN::save_parameters_on_node(uint8_t node_id, ParamSaveCb cb)
{
    WITH_SEMAPHORE(_save_sem);
    if (_save_cb != nullptr) {
        return false;
    }
    _save_node = node_id;
    _save_cb = cb;
    _save_request_sent = false;
    return true;
}

void ZV_DroneCAN::send_parameter_save_request()
{
    WITH_SEMAPHORE(_save_sem);
    if (_save_request_sent) {
        return;
    }
    dsdl::uavcan_protocol_param_ExecuteOpcode_Request req = {};
    req.opcode = dsdl::uavcan_protocol_param_ExecuteOpcode_Request::OPCODE_SAVE;
    param_save_client.request(_save_node, req);
    _save_request_sent = true;
}

void ZV_DroneCAN::handle_param_save_response(void *ctx, const CanardRxTransfer &t,
                                             const dsdl::uavcan_protocol_param_ExecuteOpcode_Response &rsp)
{
    ZV_DroneCAN *self = static_cast<ZV_DroneCAN *>(ctx);
    WITH_SEMAPHORE(self->_save_sem);
    if (self->_save_cb == nullptr || t.source_node_id != self->_save_node) {
        return;
    }
    ParamSaveCb cb = self->_save_cb;
    // Emptied before the call, so the slot is already free when the callback runs.
    self->_save_cb = nullptr;
    cb(self, t.source_node_id, rsp.ok);
}

void ZV_DroneCAN::send_reboot_request(uint8_t node_id)
{
    dsdl::uavcan_protocol_RestartNode_Request req = {};
    req.magic_number = dsdl::uavcan_protocol_RestartNode_Request::MAGIC_NUMBER;
    restart_node_client.request(node_id, req);
}

void ZV_DroneCAN::handle_restart_response(void *, const CanardRxTransfer &,
                                          const dsdl::uavcan_protocol_RestartNode_Response &)
{
}

void ZV_DroneCAN::handle_traffic_report(void *, const CanardRxTransfer &,
                                        const dsdl::zavik_equipment_trafficmonitor_TrafficReport &)
{
}

void ZV_DroneCAN::handle_button(void *, const CanardRxTransfer &, const dsdl::zavik_indication_Button &msg)
{
    if (msg.button_id != dsdl::zavik_indication_Button::BUTTON_SAFETY) {
        return;
    }
    ZV_BoardConfig *brd = ZV_BoardConfig::get_singleton();
    // The board decides from the hold time whether this press counts. One that counts toggles the
    // safety: armed turns it on, and any other switch state turns it off.
    if (brd == nullptr || !brd->safety_button_handle_pressed(msg.hold_time)) {
        return;
    }
    if (hal.util->safety_switch_state() == ZV_HAL::Util::SAFETY_ARMED) {
        hal.rcout->force_safety_on();
    } else {
        hal.rcout->force_safety_off();
    }
}

void ZV_DroneCAN::handle_esc_status(void *ctx, const CanardRxTransfer &, const dsdl::uavcan_equipment_esc_Status &msg)
{
    ZV_DroneCAN *self = static_cast<ZV_DroneCAN *>(ctx);
    // Adds back the offset that SRV_send_esc() takes away: with offset 4, the ESC that calls
    // itself 0 is reported as 4. The 16-bit sum cannot wrap before the range check.
    const uint16_t index = uint16_t(msg.esc_index + clamp_esc_offset(self->_esc_offset.get()));
    if (index > MAX_ESC_OFFSET || self->_esc_telem == nullptr) {
        return;
    }
    self->_esc_telem->report(uint8_t(index), msg);
}

void ZV_DroneCAN::handle_actuator_status(void *, const CanardRxTransfer &,
                                         const dsdl::uavcan_equipment_actuator_Status &msg)
{
    ZV_Logger *logger = ZV_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    logger->Write_ServoStatus(ZV_HAL::micros64(), msg.actuator_id, msg.position, msg.force, msg.speed,
                              msg.power_rating_pct, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0);
}

void ZV_DroneCAN::handle_log_message(void *, const CanardRxTransfer &t,
                                     const dsdl::uavcan_protocol_debug_LogMessage &msg)
{
    // One byte longer than the longest text and zeroed, so the text is terminated even at full
    // length.
    char text[sizeof(msg.text.data) + 1] = {};
    memcpy(text, msg.text.data, msg.text.len);
    ZV_CANManager *mgr = ZV_CANManager::get_singleton();
    GCS *g = GCS::get_singleton();
    // With CAN logging switched on, the text goes to the ground station instead of the log, never
    // to both.
    if (mgr != nullptr && mgr->get_log_level() != 0 && g != nullptr) {
        g->send_text(MAV_SEVERITY_INFO, "CAN[%u] %s", unsigned(t.source_node_id), text);
        return;
    }
    ZV_Logger *logger = ZV_Logger::get_singleton();
    if (logger != nullptr) {
        logger->Write_MessageF("CAN[%u] %s", unsigned(t.source_node_id), text);
    }
}

void ZV_DroneCAN::handle_mag(void *ctx, const CanardRxTransfer &t,
                             const dsdl::uavcan_equipment_ahrs_MagneticFieldStrength &msg)
{
    ZV_DroneCAN *self = static_cast<ZV_DroneCAN *>(ctx);
    const Vector3f field(msg.magnetic_field_ga[0], msg.magnetic_field_ga[1], msg.magnetic_field_ga[2]);
    // This message has no sensor number, so the node's compass counts as sensor 0; handle_mag2()
    // passes on the number its message carries.
    ZV_Compass_DroneCAN::handle_magnetic_field(self, self->_driver_index, t.source_node_id, 0, field);
}

void ZV_DroneCAN::handle_mag2(void *ctx, const CanardRxTransfer &t,
                              const dsdl::uavcan_equipment_ahrs_MagneticFieldStrength2 &msg)
{
    ZV_DroneCAN *self = static_cast<ZV_DroneCAN *>(ctx);
    const Vector3f field(msg.magnetic_field_ga[0], msg.magnetic_field_ga[1], msg.magnetic_field_ga[2]);
    ZV_Compass_DroneCAN::handle_magnetic_field(self, self->_driver_index, t.source_node_id, msg.sensor_id, field);
}

void ZV_DroneCAN::handle_static_pressure(void *ctx, const CanardRxTransfer &t,
                                         const dsdl::uavcan_equipment_air_data_StaticPressure &msg)
{
    ZV_DroneCAN *self = static_cast<ZV_DroneCAN *>(ctx);
    ZV_Baro_DroneCAN::handle_pressure(self, self->_driver_index, t.source_node_id, msg.static_pressure);
}

void ZV_DroneCAN::handle_static_temperature(void *ctx, const CanardRxTransfer &t,
                                            const dsdl::uavcan_equipment_air_data_StaticTemperature &msg)
{
    ZV_Baro_DroneCAN::handle_temperature(static_cast<ZV_DroneCAN *>(ctx), t.source_node_id, msg.static_temperature);
}

// The colour is packed into 5, 6 and 5 bits, so red and blue run to 31 and green to 63; callers
// scale to that first. False means no node or a failed broadcast.
bool ZV_DroneCAN::send_lights(uint8_t red5, uint8_t green6, uint8_t blue5)
{
    ZV_DroneCAN *node = get_dronecan(0);
    if (node == nullptr) {
        return false;
    }
    dsdl::uavcan_equipment_indication_LightsCommand msg = {};
    msg.commands.len = 1;
    msg.commands.data[0].light_id = 0;
    msg.commands.data[0].color.red = red5;
    msg.commands.data[0].color.green = green6;
    msg.commands.data[0].color.blue = blue5;
    return node->lights_pub.broadcast(msg);
}

bool ZV_DroneCAN::send_beep(float frequency_hz, float duration_s)
{
    ZV_DroneCAN *node = get_dronecan(0);
    if (node == nullptr) {
        return false;
    }
    dsdl::uavcan_equipment_indication_BeepCommand msg = {};
    msg.frequency = frequency_hz;
    msg.duration = duration_s;
    return node->beep_pub.broadcast(msg);
}

void ZV_DroneCAN::handle_fix2(void *ctx, const CanardRxTransfer &t, const dsdl::uavcan_equipment_gnss_Fix2 &msg)
{
    // Filled by position, so the order here must match the members of Fix. It carries two times,
    // the node's own and the one of reception here. The covariance is passed as a pointer into
    // msg, valid only during the call.
    const ZV_GPS_DroneCAN::Fix fix{msg.timestamp.usec,
                                   t.timestamp_usec,
                                   msg.gnss_timestamp.usec,
                                   msg.gnss_time_standard,
                                   msg.longitude_deg_1e8,
                                   msg.latitude_deg_1e8,
                                   msg.height_ellipsoid_mm,
                                   msg.height_msl_mm,
                                   {msg.ned_velocity[0], msg.ned_velocity[1], msg.ned_velocity[2]},
                                   msg.sats_used,
                                   msg.status,
                                   msg.mode,
                                   msg.sub_mode,
                                   msg.covariance.len,
                                   msg.covariance.data,
                                   msg.pdop};
    ZV_GPS_DroneCAN::handle_fix2(static_cast<ZV_DroneCAN *>(ctx), t.source_node_id, fix);
}

void ZV_DroneCAN::handle_gnss_aux(void *ctx, const CanardRxTransfer &t,
                                  const dsdl::uavcan_equipment_gnss_Auxiliary &msg)
{
    ZV_GPS_DroneCAN::handle_aux(static_cast<ZV_DroneCAN *>(ctx), t.source_node_id, msg.hdop, msg.vdop);
}

void ZV_DroneCAN::handle_gnss_heading(void *ctx, const CanardRxTransfer &t, const dsdl::zavik_gnss_Heading &msg)
{
    // Heading and accuracy each have their own valid flag, since a receiver can send one without
    // the other; both are in radians.
    const ZV_GPS_DroneCAN::Heading h{msg.heading_valid, msg.heading_accuracy_valid, msg.heading_rad,
                                     msg.heading_accuracy_rad};
    ZV_GPS_DroneCAN::handle_heading(static_cast<ZV_DroneCAN *>(ctx), t.source_node_id, h);
}

void ZV_DroneCAN::handle_gnss_status(void *ctx, const CanardRxTransfer &t, const dsdl::zavik_gnss_Status &msg)
{
    const ZV_GPS_DroneCAN::Status st{msg.error_codes, msg.healthy, msg.status};
    ZV_GPS_DroneCAN::handle_status(static_cast<ZV_DroneCAN *>(ctx), t.source_node_id, st);
}

void ZV_DroneCAN::handle_gnss_relposheading(void *ctx, const CanardRxTransfer &t,
                                            const dsdl::zavik_gnss_RelPosHeading &msg)
{
    const ZV_GPS_DroneCAN::RelPosHeading r{msg.reported_heading_acc_available, msg.reported_heading_deg,
                                           msg.reported_heading_acc_deg, msg.relative_distance_m,
                                           msg.relative_down_pos_m};
    ZV_GPS_DroneCAN::handle_relposheading(static_cast<ZV_DroneCAN *>(ctx), t.source_node_id, r);
}

void ZV_DroneCAN::handle_gnss_moving_baseline(void *ctx, const CanardRxTransfer &t,
                                              const dsdl::zavik_gnss_MovingBaselineData &msg)
{
    ZV_GPS_DroneCAN::handle_moving_baseline(static_cast<ZV_DroneCAN *>(ctx), t.source_node_id, msg.data.data,
                                            msg.data.len);
}

// Is given its node by the caller instead of looking up driver 0. Data beyond the message's
// capacity is cut off and not sent, so callers have to split longer corrections: with room for 128
// bytes, 180 would lose the last 52.
bool ZV_DroneCAN::send_rtcm(ZV_DroneCAN *node, const uint8_t *data, uint8_t len)
{
    if (node == nullptr) {
        return false;
    }
    dsdl::uavcan_equipment_gnss_RTCMStream msg = {};
    msg.protocol_id = dsdl::uavcan_equipment_gnss_RTCMStream::PROTOCOL_ID_RTCM3;
    msg.data.len = len < sizeof(msg.data.data) ? len : uint8_t(sizeof(msg.data.data));
    memcpy(msg.data.data, data, msg.data.len);
    return node->rtcm_stream_pub.broadcast(msg);
}

void ZV_DroneCAN::handle_rcinput(void *ctx, const CanardRxTransfer &t, const dsdl::dronecan_sensors_rc_RCInput &msg)
{
    // Holds a pointer to the channel values in msg, so the receiver must copy what it keeps.
    const ZV_RCProtocol_DroneCAN::Message m{msg.status, msg.quality, msg.rcin.len, msg.rcin.data};
    ZV_RCProtocol_DroneCAN::handle_rcinput(ctx, t.source_node_id, m);
}

// Answers with the name, versions and unique id that init() prepared. The status is copied from
// the last broadcast, which can be a second old, so the uptime is worked out afresh.
bool ZV_DroneCAN::handle_node_info_request(void *context, const CanardRxTransfer &,
                                           const dsdl::uavcan_protocol_GetNodeInfo_Request &,
                                           dsdl::uavcan_protocol_GetNodeInfo_Response &rsp)
{
    ZV_DroneCAN *self = static_cast<ZV_DroneCAN *>(context);
    self->node_info_rsp.status = self->node_status_msg;
    self->node_info_rsp.status.uptime_sec = ZV_HAL::millis() / 1000;
    rsp = self->node_info_rsp;
    return true;
}
