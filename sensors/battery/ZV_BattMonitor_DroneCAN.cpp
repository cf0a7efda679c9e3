/*
 * Turns battery and solar charger messages, which arrive on the node's thread, into readings for a
 * slot. A handler finds its slot through get_dronecan_backend, which binds a free one to the
 * sender on first contact, and stores the values in _interim_state under _sem_battmon; read()
 * later copies them into _state. Charge used is integrated from current until the pack has
 * reported both a usable state of charge and its auxiliary figures. Charger power requests go the
 * other way, and read() repeats them until the node confirms the state.
 */
#include "sensors/battery/ZV_BattMonitor_DroneCAN.h"

#include <math.h>

#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "core/hal/system.h"
#include "core/math/scalar.h"
#include "sensors/battery/ZV_BattMonitor_Params.h"

namespace {
constexpr float KELVIN_OFFSET = 273.15f;
constexpr uint32_t HEALTHY_TIMEOUT_US = 5000000;
constexpr uint32_t TEMPERATURE_TIMEOUT_MS = 5000;
constexpr uint32_t MPPT_RETRY_MS = 1000;
constexpr uint8_t MAV_SEVERITY_INFO = 6;
constexpr uint8_t CAN_LOG_INFO = 3;

// mppt.Stream fault flags and the MAVLink battery faults they stand for.
constexpr uint8_t MPPT_OV_FAULT = 1;
constexpr uint8_t MPPT_UV_FAULT = 2;
constexpr uint8_t MPPT_OC_FAULT = 4;
constexpr uint8_t MPPT_OT_FAULT = 8;
constexpr uint32_t MAV_FAULT_OVER_CURRENT = 8;
constexpr uint32_t MAV_FAULT_OVER_TEMPERATURE = 16;
constexpr uint32_t MAV_FAULT_INCOMPATIBLE_VOLTAGE = 64;

using Options = ZV_BattMonitor_Params::Options;

uint16_t cell_mv(float volts)
{
    // NaN has to be caught first, because converting it to an integer is undefined. Otherwise 3.5
    // V becomes 3500, and 70 V is held at 65534.
    if (isnan(volts)) {
        return ZV_BattMonitor::CELL_UNKNOWN;
    }
    // Within the field; 65535 stays the "unknown" mark.
    return uint16_t(constrain_float(volts * 1000.0f, 0.0f, float(ZV_BattMonitor::CELL_UNKNOWN - 1)));
}
} // namespace

// Keys are stored with the values: never renumber them. Apart from the other backends' keys,
// so that a slot changing type does not read another backend's value as its own.
const ZV_Param::GroupInfo ZV_BattMonitor_DroneCAN::var_info[] = {
    ZV_GROUPINFO("_CURR_MULT", 30, ZV_BattMonitor_DroneCAN, _curr_mult, 1.0f),
    ZV_GROUPEND,
};

ZV_BattMonitor_DroneCAN *ZV_BattMonitor_DroneCAN::_slots[ZV_BattMonitor::MAX_INSTANCES];

ZV_BattMonitor_DroneCAN::ZV_BattMonitor_DroneCAN(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                                 ZV_BattMonitor_Params &params, uint8_t instance)
    : ZV_BattMonitor_Backend(mon, mon_state, params), _instance(instance)
{
    ZV_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
    // Cells that are never reported must read as unknown, not as 0 mV.
    for (uint16_t &c : _interim_state.cell_voltages.cells) {
        c = ZV_BattMonitor::CELL_UNKNOWN;
    }
    // Published last and with release order, so that the node's thread, loading the pointer with
    // acquire, finds the members set up. An instance out of range is not entered and so gets no
    // messages.
    if (instance < ZV_BattMonitor::MAX_INSTANCES) {
        __atomic_store_n(&_slots[instance], this, __ATOMIC_RELEASE);
    }
}

ZV_BattMonitor_DroneCAN::~ZV_BattMonitor_DroneCAN()
{
    if (_instance < ZV_BattMonitor::MAX_INSTANCES) {
        __atomic_store_n(&_slots[_instance], nullptr, __ATOMIC_RELEASE);
    }
}

ZV_BattMonitor_DroneCAN *ZV_BattMonitor_DroneCAN::get_dronecan_backend(ZV_BattMonitor_DroneCAN_Bus *bus,
                                                                       uint8_t node_id, uint8_t battery_id)
{
    ZV_BattMonitor_DroneCAN *free_slot = nullptr;
    for (uint8_t i = 0; i < ZV_BattMonitor::MAX_INSTANCES; i++) {
        ZV_BattMonitor_DroneCAN *b = __atomic_load_n(&_slots[i], __ATOMIC_ACQUIRE);
        if (b == nullptr) {
            continue;
        }
        const int32_t serial = b->_params._serial_number.get();
        // Tested before the binding, so one node can feed several slots: serial numbers 1 and 2
        // each pick their own battery id. A negative number accepts any id.
        if (serial >= 0 && serial != int32_t(battery_id)) {
            continue;
        }
        WITH_SEMAPHORE(b->_sem_battmon);
        if (b->_bus == bus && b->_node_id == node_id) {
            return b;
        }
        // Only remembered for now, since a later slot may already be bound to this node and that
        // one has to win.
        if (b->_bus == nullptr && free_slot == nullptr) {
            free_slot = b;
        }
    }
    // The binding lasts as long as the backend does. When no slot fits, the result is null and the
    // callers drop the message.
    if (free_slot != nullptr) {
        {
            WITH_SEMAPHORE(free_slot->_sem_battmon);
            free_slot->_bus = bus;
            free_slot->_node_id = node_id;
        }
        free_slot->init();
        char text[48];
        ZV_HAL::Util::snprintf(text, sizeof(text), "Registered BattMonitor Node %d on Bus %d\n", int(node_id),
                               int(bus->bus_index()));
        free_slot->_mon.hooks().can_log_text(CAN_LOG_INFO, "BattMon", text);
    }
    return free_slot;
}

// A pack that sends its auxiliary figures from another node: the slot that asks for that
// battery id by its serial number takes them.
ZV_BattMonitor_DroneCAN *ZV_BattMonitor_DroneCAN::split_aux_slot(uint8_t battery_id)
{
    for (uint8_t i = 0; i < ZV_BattMonitor::MAX_INSTANCES; i++) {
        ZV_BattMonitor_DroneCAN *b = __atomic_load_n(&_slots[i], __ATOMIC_ACQUIRE);
        // The serial number must equal the battery id here; a negative one, which matches any id
        // in get_dronecan_backend, does not qualify.
        if (b != nullptr && b->_params.option_is_set(Options::AllowSplitAuxInfo) &&
            b->_params._type.get() == int8_t(ZV_BattMonitor::Type::UAVCAN_BatteryInfo) &&
            b->_params._serial_number.get() == int32_t(battery_id)) {
            return b;
        }
    }
    return nullptr;
}

void ZV_BattMonitor_DroneCAN::handle_battery_info(ZV_BattMonitor_DroneCAN_Bus *bus, uint8_t node_id,
                                                  const BatteryInfo &msg)
{
    ZV_BattMonitor_DroneCAN *b = get_dronecan_backend(bus, node_id, msg.battery_id);
    if (b == nullptr) {
        return;
    }
    b->update_interim_state(msg.voltage, msg.current, msg.temperature_k, msg.state_of_charge_pct,
                            msg.state_of_health_pct);
    WITH_SEMAPHORE(b->_sem_battmon);
    // The energies are only kept here. update_aux turns them into charge once a message brings the
    // nominal voltage.
    b->_remaining_wh = msg.remaining_wh;
    b->_full_wh = msg.full_wh;
}

void ZV_BattMonitor_DroneCAN::handle_battery_info_aux(ZV_BattMonitor_DroneCAN_Bus *bus, uint8_t node_id,
                                                      const BatteryInfoAux &msg)
{
    // Tried first, because get_dronecan_backend would bind a second free slot to the node that
    // sends only the auxiliary figures.
    ZV_BattMonitor_DroneCAN *b = split_aux_slot(msg.battery_id);
    if (b == nullptr) {
        b = get_dronecan_backend(bus, node_id, msg.battery_id);
    }
    if (b == nullptr) {
        return;
    }
    b->update_aux(msg);
}

void ZV_BattMonitor_DroneCAN::handle_mppt_stream(ZV_BattMonitor_DroneCAN_Bus *bus, uint8_t node_id,
                                                 const MpptStream &msg)
{
    // A charger has no battery id of its own: its node id stands for it.
    ZV_BattMonitor_DroneCAN *b = get_dronecan_backend(bus, node_id, node_id);
    if (b != nullptr) {
        b->update_mppt(msg);
    }
}

void ZV_BattMonitor_DroneCAN::handle_mppt_output_response(ZV_BattMonitor_DroneCAN_Bus *bus, uint8_t node_id,
                                                          bool enabled)
{
    // Runs through all slots instead of stopping at a match, as more than one can be bound to the
    // same node.
    for (uint8_t i = 0; i < ZV_BattMonitor::MAX_INSTANCES; i++) {
        ZV_BattMonitor_DroneCAN *b = __atomic_load_n(&_slots[i], __ATOMIC_ACQUIRE);
        if (b == nullptr) {
            continue;
        }
        WITH_SEMAPHORE(b->_sem_battmon);
        if (b->_bus != bus || b->_node_id != node_id) {
            continue;
        }
        b->_mppt.powered_state = enabled;
        // Pending until the node reports the state asked for.
        if (b->_mppt.request_pending && enabled == b->_mppt.requested_state) {
            b->_mppt.request_pending = false;
        }
    }
}

void ZV_BattMonitor_DroneCAN::update_interim_state(float voltage, float current, float temperature_k, uint8_t soc,
                                                   uint8_t soh)
{
    WITH_SEMAPHORE(_sem_battmon);
    const uint32_t now_us = ZV_HAL::micros();
    ZV_BattMonitor::BattMonitor_State &st = _interim_state;
    st.voltage = voltage;
    // Scaled before the consumption is counted, so the multiplier corrects the used charge as
    // well.
    st.current_amps = _curr_mult.get() * current;
    _soc = soc;
    // A temperature of zero or NaN counts as not given. The last reading then stays and ages until
    // read() declares it stale.
    if (temperature_k > 0.0f) {
        st.temperature = temperature_k - KELVIN_OFFSET;
        st.temperature_time = ZV_HAL::millis();
    }
    if (soh != SOC_UNKNOWN) {
        st.state_of_health_pct = soh;
        st.has_state_of_health_pct = true;
    }
    // A pack that reports its charge and its energies keeps its own count.
    if (!(_has_battery_info_aux && use_CAN_SoC())) {
        // The interval runs from the previous message, so last_time_micros may move on only
        // afterwards. On the first message it is still 0 and nothing is added.
        update_consumed(st, st.last_time_micros != 0 ? now_us - st.last_time_micros : 0);
    }
    st.last_time_micros = now_us;
    st.healthy = true;
}

void ZV_BattMonitor_DroneCAN::update_aux(const BatteryInfoAux &msg)
{
    WITH_SEMAPHORE(_sem_battmon);
    ZV_BattMonitor::BattMonitor_State &st = _interim_state;
    _cycle_count = msg.cycle_count;
    // The count comes from the message and is held to the size of the array. Cells beyond it keep
    // what they had.
    const uint8_t n = msg.num_cells < ZV_BattMonitor::MAX_CELLS ? msg.num_cells : ZV_BattMonitor::MAX_CELLS;
    for (uint8_t i = 0; i < n; i++) {
        st.cell_voltages.cells[i] = cell_mv(msg.voltage_cell[i]);
    }
    st.is_powering_off = msg.is_powering_off;
    if (msg.nominal_voltage > 0.0f) {
        const float nominal = msg.nominal_voltage;
        // With 100 Wh full, 60 Wh remaining and 20 V nominal, 5 Ah less 3 Ah makes 2000 mAh used,
        // and 40 Wh. This replaces the count integrated from current.
        st.consumed_mah = (_full_wh / nominal - _remaining_wh / nominal) * 1000.0f;
        st.consumed_wh = _full_wh - _remaining_wh;
        // Only a discharging pack runs out; a charging one has no time remaining to give.
        st.time_remaining = st.current_amps > 0.0f
                                ? uint32_t(constrain_float(_remaining_wh / nominal / st.current_amps * 3600.0f, 0.0f,
                                                           float(UINT32_MAX / 2)))
                                : 0;
        _interim_has_time_remaining = true;
    }
    _interim_has_cells = true;
    _has_battery_info_aux = true;
}

void ZV_BattMonitor_DroneCAN::update_mppt(const MpptStream &msg)
{
    const bool use_input = _params.option_is_set(Options::MPPT_Use_Input_Value);
    // The temperature is raised to kelvin because the shared update expects that. Even -128 C
    // stays above zero, so it passes the check there.
    update_interim_state(use_input ? msg.input_voltage : msg.output_voltage,
                         use_input ? msg.input_current : msg.output_current, float(msg.temperature_c) + KELVIN_OFFSET,
                         SOC_UNKNOWN, SOC_UNKNOWN);
    bool first;
    {
        WITH_SEMAPHORE(_sem_battmon);
        first = !_mppt.is_detected;
        // Set before any request below, since mppt_set_powered_state() does nothing for a charger
        // not yet detected.
        _mppt.is_detected = true;
        _mppt.fault_flags = msg.fault_flags;
    }
    if (!first) {
        return;
    }
    // Acts only on the first stream message. With both options set, switching on wins.
    if (_params.option_is_set(Options::MPPT_Power_On_At_Boot)) {
        mppt_set_powered_state(true);
    } else if (_params.option_is_set(Options::MPPT_Power_Off_At_Boot)) {
        mppt_set_powered_state(false);
    }
}

void ZV_BattMonitor_DroneCAN::read()
{
    {
        WITH_SEMAPHORE(_sem_battmon);
        const uint32_t now_us = ZV_HAL::micros();
        // Before the first message, or more than 5 s after the last, the slot is unhealthy. The
        // old readings are still copied.
        if (_interim_state.last_time_micros == 0 || now_us - _interim_state.last_time_micros > HEALTHY_TIMEOUT_US) {
            _interim_state.healthy = false;
        }
        const ZV_BattMonitor::BattMonitor_State &in = _interim_state;
        // Copied field by field, because the resistance, failsafe level and voltage timers live
        // only in _state and a copy of the whole struct would wipe them.
        _state.temperature = in.temperature;
        _state.temperature_time = in.temperature_time;
        _state.voltage = in.voltage;
        _state.current_amps = in.current_amps;
        _state.consumed_mah = in.consumed_mah;
        _state.consumed_wh = in.consumed_wh;
        _state.last_time_micros = in.last_time_micros;
        _state.healthy = in.healthy;
        _state.time_remaining = in.time_remaining;
        _state.has_time_remaining = _interim_has_time_remaining;
        _has_cell_voltages = _interim_has_cells;
        _state.is_powering_off = in.is_powering_off;
        _state.state_of_health_pct = in.state_of_health_pct;
        _state.has_state_of_health_pct = in.has_state_of_health_pct;
        _state.cell_voltages = in.cell_voltages;
        _have_temperature =
            in.temperature_time != 0 && ZV_HAL::millis() - in.temperature_time <= TEMPERATURE_TIMEOUT_MS;
    }
    check_mppt_power_state();
}

void ZV_BattMonitor_DroneCAN::check_mppt_power_state()
{
    bool detected;
    bool retry;
    bool requested;
    {
        WITH_SEMAPHORE(_sem_battmon);
        detected = _mppt.is_detected;
        // Each attempt restarts request_ms, so repeats are at least 1 s apart.
        retry = _mppt.request_pending && ZV_HAL::millis() - _mppt.request_ms >= MPPT_RETRY_MS;
        requested = _mppt.requested_state;
    }
    if (!detected) {
        return;
    }
    if (retry) {
        mppt_set_powered_state(requested);
    }
    const bool armed = hal.util != nullptr && hal.util->get_soft_armed();
    // Only a change of arming state sends a request. was_armed starts false, so a charger first
    // seen while armed is treated as just armed.
    if (armed == _mppt.was_armed) {
        return;
    }
    _mppt.was_armed = armed;
    if (!armed && _params.option_is_set(Options::MPPT_Power_Off_At_Disarm)) {
        mppt_set_powered_state(false);
    } else if (armed && _params.option_is_set(Options::MPPT_Power_On_At_Arm)) {
        mppt_set_powered_state(true);
    }
}

void ZV_BattMonitor_DroneCAN::mppt_set_powered_state(bool power_on)
{
    ZV_BattMonitor_DroneCAN_Bus *bus;
    uint8_t node_id;
    bool retry;
    {
        WITH_SEMAPHORE(_sem_battmon);
        if (_bus == nullptr || !_mppt.is_detected) {
            return;
        }
        // Bus and node are copied out so that the status text and the request go out without the
        // lock held.
        bus = _bus;
        node_id = _node_id;
        // Compared before the fields are overwritten. Asking again for the same pending state is a
        // retry; asking for the opposite state is a new request.
        retry = _mppt.request_pending && _mppt.requested_state == power_on;
        _mppt.requested_state = power_on;
        _mppt.request_pending = true;
        _mppt.request_ms = ZV_HAL::millis();
    }
    ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Battery %u: powering %s%s", unsigned(_instance + 1),
                             power_on ? "ON" : "OFF", retry ? " Retry" : "");
    // The result can be ignored: the request stays pending, so one that was not queued is repeated
    // by check_mppt_power_state().
    bus->request_mppt_output(node_id, power_on);
}

bool ZV_BattMonitor_DroneCAN::use_CAN_SoC() const
{
    WITH_SEMAPHORE(_sem_battmon);
    // A charger has no state of charge to offer, so once one is detected the integrated count is
    // used.
    return !_params.option_is_set(Options::Ignore_UAVCAN_SoC) && !_mppt.is_detected && _soc != SOC_UNKNOWN;
}

bool ZV_BattMonitor_DroneCAN::capacity_remaining_pct(uint8_t &percentage) const
{
    bool use_soc;
    uint8_t soc;
    {
        // One lock covers both reads, so the decision and the value belong to the same message.
        WITH_SEMAPHORE(_sem_battmon);
        use_soc = use_CAN_SoC();
        soc = _soc;
    }
    if (!use_soc) {
        return ZV_BattMonitor_Backend::capacity_remaining_pct(percentage);
    }
    percentage = soc;
    return _state.healthy;
}

bool ZV_BattMonitor_DroneCAN::reset_remaining(float percentage)
{
    // The pack keeps its own charge figure here, so a reset is refused.
    if (use_CAN_SoC()) {
        return false;
    }
    if (!ZV_BattMonitor_Backend::reset_remaining(percentage)) {
        return false;
    }
    // read() copies the interim count into the slot: it must carry the reset too.
    WITH_SEMAPHORE(_sem_battmon);
    _interim_state.consumed_mah = _state.consumed_mah;
    _interim_state.consumed_wh = _state.consumed_wh;
    return true;
}

bool ZV_BattMonitor_DroneCAN::get_cycle_count(uint16_t &cycles) const
{
    WITH_SEMAPHORE(_sem_battmon);
    // The cycle count arrives only with the auxiliary message; until then the 0 in the field means
    // nothing.
    if (!_has_battery_info_aux) {
        return false;
    }
    cycles = _cycle_count;
    return true;
}

bool ZV_BattMonitor_DroneCAN::get_temperature(float &temperature) const
{
    if (!_have_temperature) {
        return false;
    }
    temperature = _state.temperature;
    return true;
}

uint32_t ZV_BattMonitor_DroneCAN::get_mavlink_fault_bitmask() const
{
    uint8_t flags;
    {
        WITH_SEMAPHORE(_sem_battmon);
        flags = _mppt.fault_flags;
    }
    // Over- and undervoltage share one MAVLink fault. Flags 5, overvoltage and overcurrent, give
    // 64 + 8 = 72.
    uint32_t mask = 0;
    if ((flags & (MPPT_OV_FAULT | MPPT_UV_FAULT)) != 0) {
        mask |= MAV_FAULT_INCOMPATIBLE_VOLTAGE;
    }
    if ((flags & MPPT_OC_FAULT) != 0) {
        mask |= MAV_FAULT_OVER_CURRENT;
    }
    if ((flags & MPPT_OT_FAULT) != 0) {
        mask |= MAV_FAULT_OVER_TEMPERATURE;
    }
    return mask;
}
