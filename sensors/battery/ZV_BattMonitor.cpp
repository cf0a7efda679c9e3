/*
 * Runs up to nine battery slots, giving each configured slot a backend that shares the slot's
 * state and parameters. init() builds the backends and loads their settings; read() is then called
 * repeatedly, letting the backends refresh the state before resistance, logs, failsafes and
 * power-off notices are worked out from it. Failsafe levels latch per slot, while one priority
 * shared by the slots decides whether the failsafe handler runs. Getters return the stored state
 * or ask the backend, and also cope with slots that have none.
 */
#include "sensors/battery/ZV_BattMonitor.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "core/common/LogPacketHeader.h"
#include "core/hal/system.h"
#include "core/math/zv_math.h"
#include "sensors/battery/ZV_BattMonitor_Analog.h"
#include "sensors/battery/ZV_BattMonitor_Backend.h"
#include "sensors/battery/ZV_BattMonitor_DroneCAN.h"
#include "sensors/battery/ZV_BattMonitor_ESC.h"
#include "sensors/battery/ZV_BattMonitor_SMBus_Generic.h"
#include "sensors/battery/ZV_BattMonitor_SMBus_Maxell.h"
#include "sensors/battery/ZV_BattMonitor_SMBus_NeoDesign.h"
#include "sensors/battery/ZV_BattMonitor_SMBus_Rotoye.h"
#include "sensors/battery/ZV_BattMonitor_SMBus_SUI.h"
#include "sensors/battery/ZV_BattMonitor_Sum.h"
#include "sensors/battery/ZV_BattMonitor_Synthetic_Current.h"

ZV_BattMonitor *ZV_BattMonitor::_singleton;
ZV_BattMonitor_Hooks ZV_BattMonitor::_no_hooks;
const ZV_Param::GroupInfo *ZV_BattMonitor::backend_var_info[MAX_INSTANCES];

namespace {
constexpr uint8_t MAV_SEVERITY_WARNING = 4;

// MAV_BATTERY_CHARGE_STATE
constexpr uint8_t CHARGE_STATE_UNDEFINED = 0;
constexpr uint8_t CHARGE_STATE_OK = 1;
constexpr uint8_t CHARGE_STATE_LOW = 2;
constexpr uint8_t CHARGE_STATE_CRITICAL = 3;
constexpr uint8_t CHARGE_STATE_UNHEALTHY = 6;

constexpr uint8_t LOG_BAT_MSG = 86;
constexpr uint8_t LOG_BCL_MSG = 87;

struct __attribute__((packed)) log_BAT {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float voltage;
    float voltage_rest;
    float current_amps;
    float current_total;
    float consumed_wh;
    int16_t temperature;
    float resistance;
    uint8_t rem_percent;
    uint8_t health;
    uint8_t state_of_health_pct;
};

struct __attribute__((packed)) log_BCL {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float voltage;
    // Each cell is stored one higher than measured, so 3700 is written as 3701 and 0 is left to
    // mean unknown.
    uint16_t cell_voltages[ZV_BattMonitor::MAX_CELLS];
};

// The logger's "no value" quiet NaN.
float log_no_value()
{
    const uint32_t bits = 0x7fc05a56U;
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}
} // namespace

// Slot parameters and the backend's own group under the same prefix.
#define BATT_SLOT(n, prefix, params_key, backend_key)                                                        \
    {prefix, uint32_t(offsetof(ZV_BattMonitor, _params) + (n) * sizeof(ZV_BattMonitor_Params)),            \
     ZV_Param::ParamDefault(ZV_BattMonitor_Params::var_info), ZV_PARAM_FLAG_NESTED_OFFSET, params_key,       \
     ZV_PARAM_GROUP},                                                                                        \
    {prefix, uint32_t(offsetof(ZV_BattMonitor, drivers) + (n) * sizeof(ZV_BattMonitor_Backend *)),          \
     ZV_Param::ParamDefault(&backend_var_info[n]), ZV_PARAM_FLAG_POINTER | ZV_PARAM_FLAG_INFO_POINTER,        \
     backend_key, ZV_PARAM_GROUP}

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_BattMonitor::var_info[] = {
    BATT_SLOT(0, "", 1, 2),
    BATT_SLOT(1, "2", 3, 4),
    BATT_SLOT(2, "3", 5, 6),
    BATT_SLOT(3, "4", 7, 8),
    BATT_SLOT(4, "5", 9, 10),
    BATT_SLOT(5, "6", 11, 12),
    BATT_SLOT(6, "7", 13, 14),
    BATT_SLOT(7, "8", 15, 16),
    BATT_SLOT(8, "9", 17, 18),
    ZV_GROUPEND,
};

ZV_BattMonitor::ZV_BattMonitor(uint32_t log_battery_bit, battery_failsafe_handler_fn_t battery_failsafe_handler_fn,
                               const int8_t *failsafe_priorities)
    : _log_battery_bit(log_battery_bit), _battery_failsafe_handler_fn(battery_failsafe_handler_fn),
      _failsafe_priorities(failsafe_priorities)
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("ZV_BattMonitor must be singleton");
    }
    _singleton = this;
    // Zero bytes give every slot failsafe NONE, unhealthy and no var_info; this works only while
    // the state struct stays plain data.
    memset(_state, 0, sizeof(_state));
}

ZV_BattMonitor::~ZV_BattMonitor()
{
    // The backends are owned here. The static table pointer is cleared with each one, so the
    // parameter tree keeps no entry for a deleted backend.
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        delete drivers[i];
        drivers[i] = nullptr;
        backend_var_info[i] = nullptr;
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void ZV_BattMonitor::set_hooks(ZV_BattMonitor_Hooks *hooks)
{
    _hooks = hooks != nullptr ? hooks : &_no_hooks;
}

// Picks the class from the slot's type parameter and returns a heap object that the caller must
// own. NONE and unlisted values give nullptr, which leaves the slot empty. Both analog types share
// one class, which tells them apart through the same parameter.
ZV_BattMonitor_Backend *ZV_BattMonitor::create_backend(uint8_t i)
{
    BattMonitor_State &st = _state[i];
    ZV_BattMonitor_Params &p = _params[i];
    switch (Type(p._type.get())) {
    case Type::ANALOG_VOLTAGE_ONLY:
    case Type::ANALOG_VOLTAGE_AND_CURRENT:
        return new ZV_BattMonitor_Analog(*this, st, p);
    case Type::Analog_Volt_Synthetic_Current:
        return new ZV_BattMonitor_Synthetic_Current(*this, st, p);
    case Type::SMBus_Generic:
        return new ZV_BattMonitor_SMBus_Generic(*this, st, p);
    case Type::MAXELL:
        return new ZV_BattMonitor_SMBus_Maxell(*this, st, p);
    case Type::Rotoye:
        return new ZV_BattMonitor_SMBus_Rotoye(*this, st, p);
    case Type::SUI3:
        return new ZV_BattMonitor_SMBus_SUI(*this, st, p, 3);
    case Type::SUI6:
        return new ZV_BattMonitor_SMBus_SUI(*this, st, p, 6);
    case Type::NeoDesign:
        return new ZV_BattMonitor_SMBus_NeoDesign(*this, st, p);
    case Type::BLHeliESC:
        return new ZV_BattMonitor_ESC(*this, st, p);
    case Type::Sum:
        return new ZV_BattMonitor_Sum(*this, st, p, i);
    case Type::UAVCAN_BatteryInfo:
        return new ZV_BattMonitor_DroneCAN(*this, st, p, i);
    case Type::NONE:
    default:
        return nullptr;
    }
}

// Works once: after a backend exists, _num_instances is non-zero and later calls return at once.
// If no slot gets a backend it stays 0, and a later call tries again.
void ZV_BattMonitor::init()
{
    if (_num_instances != 0) {
        return;
    }
    _highest_failsafe_priority = NO_PRIORITY;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        BattMonitor_State &st = _state[i];
        // The constructor zeroed the cells, but 0 could pass for a measurement, so they are marked
        // unknown.
        for (uint16_t &c : st.cell_voltages.cells) {
            c = CELL_UNKNOWN;
        }
        // Must precede create_backend(), because a backend constructor may read the slot number,
        // as the analog one does to choose default pins.
        st.instance = i;
        drivers[i] = create_backend(i);
        if (drivers[i] == nullptr) {
            continue;
        }
        // Set by the backend's constructor if it has parameters of its own. The table pointer is
        // stored first so that the tree can reach the new group, then saved values replace the
        // defaults, and the cached parameter count is dropped because the tree has grown.
        if (st.var_info != nullptr) {
            backend_var_info[i] = st.var_info;
            ZV_Param::load_object_from_eeprom(drivers[i], st.var_info);
            ZV_Param::invalidate_count();
            // The backend's names exist only now; its bus and pins must be in place before init.
            convert_dynamic_param_groups(i);
        }
        drivers[i]->init();
        // Highest used slot plus one, not a count of backends: with only slots 0 and 3 in use it
        // is 4, so loops must skip the null drivers at 1 and 2.
        _num_instances = uint8_t(i + 1);
    }
}

// Carries values saved when pins, multipliers and the I2C bus belonged to the slot's own group
// over to the backend's group. It works through full parameter names, so it returns without
// converting if the object isn't registered under the BATT prefix.
void ZV_BattMonitor::convert_dynamic_param_groups(uint8_t instance)
{
    char prefix[8];
    if (instance == 0) {
        snprintf(prefix, sizeof(prefix), "BATT");
    } else {
        snprintf(prefix, sizeof(prefix), "BATT%X", unsigned(instance + 1));
    }
    char name[ZV_MAX_NAME_SIZE + 1];
    snprintf(name, sizeof(name), "%s_%s", prefix, "MONITOR");
    zv_var_type ptype;
    if (ZV_Param::find(name, &ptype) == nullptr) {
        return;
    }
    uint16_t key;
    if (!ZV_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    // The slot's parameter group is element 2n+1 of this object's table.
    const uint32_t group = uint32_t(var_info[instance * 2].idx);
    const struct {
        uint8_t old_idx;
        zv_var_type type;
        const char *name;
    } moves[] = {
        {ZV_BattMonitor_Params::OLD_VOLT_PIN_IDX, ZV_PARAM_INT8, "VOLT_PIN"},
        {ZV_BattMonitor_Params::OLD_CURR_PIN_IDX, ZV_PARAM_INT8, "CURR_PIN"},
        {ZV_BattMonitor_Params::OLD_VOLT_MULT_IDX, ZV_PARAM_FLOAT, "VOLT_MULT"},
        {ZV_BattMonitor_Params::OLD_AMP_PERVLT_IDX, ZV_PARAM_FLOAT, "AMP_PERVLT"},
        {ZV_BattMonitor_Params::OLD_AMP_OFFSET_IDX, ZV_PARAM_FLOAT, "AMP_OFFSET"},
        {ZV_BattMonitor_Params::OLD_I2C_BUS_IDX, ZV_PARAM_INT8, "I2C_BUS"},
    };
    for (const auto &m : moves) {
        char new_name[ZV_MAX_NAME_SIZE + 1];
        snprintf(new_name, sizeof(new_name), "%s_%s", prefix, m.name);
        // The old location packs the field's index above six bits of group number. For instance 2
        // the group is 5, so an old index of 3 would give (3 << 6) | 5 = 197.
        const ZV_Param::ConversionInfo info{key, (uint32_t(m.old_idx) << 6) | group, m.type, new_name};
        ZV_Param::convert_old_parameter(&info, 1.0f);
    }
}

// Order matters: the resistance estimate and the log use values just read, and the failsafe and
// power-off checks run after the slots are refreshed.
void ZV_BattMonitor::read()
{
    if (_hooks->should_log(_log_battery_bit)) {
        _hooks->write_power_record();
    }
    for (uint8_t i = 0; i < _num_instances; i++) {
        // The type is tested again because the parameter may become NONE at run time while the
        // backend still exists.
        if (drivers[i] == nullptr || _params[i]._type.get() == int8_t(Type::NONE)) {
            continue;
        }
        drivers[i]->read();
        drivers[i]->update_resistance_estimate();
        if (_hooks->should_log(_log_battery_bit)) {
            write_logs(i, ZV_HAL::micros64());
        }
    }
    check_failsafes();
    checkPoweringOff();
}

void ZV_BattMonitor::write_logs(uint8_t i, uint64_t time_us)
{
    const ZV_BattMonitor_Backend &b = *drivers[i];
    const BattMonitor_State &st = _state[i];
    const bool has_curr = b.has_current();
    float temperature = 0.0f;
    const bool has_temp = b.get_temperature(temperature);
    uint8_t pct = 255;
    if (!b.capacity_remaining_pct(pct)) {
        pct = 255;
    }
    // Without a current sensor, current, charge and energy become NaN, so a log reader can tell a
    // missing sensor from a true zero. Temperature is clamped before the cast because converting
    // an out-of-range float to int16_t is undefined: 400 degrees gives 40000 and is stored as
    // 32767.
    const log_BAT bat{LOG_PACKET_HEADER_INIT(LOG_BAT_MSG),
                      time_us,
                      i,
                      st.voltage,
                      b.voltage_resting_estimate(),
                      has_curr ? st.current_amps : log_no_value(),
                      has_curr ? st.consumed_mah : log_no_value(),
                      has_curr ? st.consumed_wh : log_no_value(),
                      has_temp ? int16_t(constrain_float(temperature * 100.0f, -32767.0f, 32767.0f)) : int16_t(0),
                      st.resistance,
                      pct,
                      uint8_t(st.healthy ? 1 : 0),
                      st.has_state_of_health_pct ? st.state_of_health_pct : uint8_t(0)};
    _hooks->write_log_record(&bat, sizeof(bat));
    if (!b.has_cell_voltages()) {
        return;
    }
    log_BCL bcl{LOG_PACKET_HEADER_INIT(LOG_BCL_MSG), time_us, i, st.voltage, {}};
    for (uint8_t c = 0; c < MAX_CELLS; c++) {
        // An unknown cell (65535) wraps to 0.
        bcl.cell_voltages[c] = uint16_t(st.cell_voltages.cells[c] + 1U);
    }
    _hooks->write_log_record(&bcl, sizeof(bcl));
}

// Acts only when a slot's level rises: it warns, latches the new level, and calls the handler if
// the action ranks high enough against those already taken. While disarmed nothing is evaluated
// and latched levels stay.
void ZV_BattMonitor::check_failsafes()
{
    if (!hal.util->get_soft_armed()) {
        return;
    }
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (drivers[i] == nullptr) {
            continue;
        }
        const FailsafeLevel level = drivers[i]->update_failsafes();
        // Equal or lower levels are ignored, so the warning isn't repeated on every read. LOW then
        // CRITICAL acts twice; CRITICAL then LOW acts once.
        if (uint8_t(level) <= uint8_t(_state[i].failsafe)) {
            continue;
        }
        int8_t action = 0;
        const char *name = "";
        if (level == FailsafeLevel::LOW) {
            action = _params[i]._failsafe_low_action.get();
            name = "low";
        } else {
            action = _params[i]._failsafe_critical_action.get();
            name = "critical";
        }
        ZV_HAL::send_status_text(MAV_SEVERITY_WARNING, "Battery %d is %s %.2fV used %.0f mAh", i + 1, name,
                                 (double)_state[i].voltage, (double)_state[i].consumed_mah);
        _has_triggered_failsafe = true;
        _state[i].failsafe = level;
        _hooks->set_notify_battery_failsafe(true);

        int8_t priority = 0;
        if (_failsafe_priorities != nullptr) {
            // A smaller index is more urgent. With the list {5, 2, -1}, action 2 gets priority 1,
            // and an unlisted action stops at the terminator with priority 2. The -1 is required,
            // as nothing else bounds this loop.
            while (_failsafe_priorities[priority] != -1 && _failsafe_priorities[priority] != action) {
                priority++;
            }
        }
        // Equal priority passes, so a second battery with the same action calls the handler again.
        // After priority 1 was taken, 0 and 1 still run but 2 only warns.
        if (_highest_failsafe_priority >= priority) {
            if (_battery_failsafe_handler_fn) {
                _battery_failsafe_handler_fn(name, action);
            }
            _highest_failsafe_priority = priority;
        }
    }
}

// Announces a power-off once per slot; powerOffNotified is the latch and isn't cleared here if
// is_powering_off drops. Batteries are numbered from 1 in the command and the text.
void ZV_BattMonitor::checkPoweringOff()
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        BattMonitor_State &st = _state[i];
        if (!st.is_powering_off || st.powerOffNotified) {
            continue;
        }
        _hooks->set_notify_powering_off();
        _hooks->send_powering_off_command(float(i + 1));
        ZV_HAL::send_status_text(MAV_SEVERITY_WARNING, "Vehicle %d battery %d is powering off",
                                 int(_hooks->system_id()), i + 1);
        st.powerOffNotified = true;
    }
}

bool ZV_BattMonitor::healthy(uint8_t i) const
{
    return has_backend(i) && _state[i].healthy;
}

// Slots set to NONE don't count, so with no monitors the answer is true. A configured slot below
// _num_instances that has no backend counts as unhealthy.
bool ZV_BattMonitor::healthy() const
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (_params[i]._type.get() != int8_t(Type::NONE) && !healthy(i)) {
            return false;
        }
    }
    return true;
}

float ZV_BattMonitor::voltage(uint8_t i) const
{
    return has_backend(i) ? _state[i].voltage : 0.0f;
}

float ZV_BattMonitor::voltage_resting_estimate(uint8_t i) const
{
    return has_backend(i) ? drivers[i]->voltage_resting_estimate() : 0.0f;
}

float ZV_BattMonitor::gcs_voltage(uint8_t i) const
{
    if (!has_backend(i)) {
        return 0.0f;
    }
    return _params[i].option_is_set(ZV_BattMonitor_Params::Options::GCS_Resting_Voltage)
               ? voltage_resting_estimate(i)
               : _state[i].voltage;
}

bool ZV_BattMonitor::current_amps(float &current, uint8_t i) const
{
    if (!has_backend(i) || !drivers[i]->has_current()) {
        return false;
    }
    current = _state[i].current_amps;
    return true;
}

bool ZV_BattMonitor::consumed_mah(float &mah, uint8_t i) const
{
    if (!has_backend(i) || !drivers[i]->has_current() || isnan(_state[i].consumed_mah)) {
        return false;
    }
    mah = _state[i].consumed_mah;
    return true;
}

bool ZV_BattMonitor::consumed_wh(float &wh, uint8_t i) const
{
    if (!has_backend(i) || !drivers[i]->has_consumed_energy()) {
        return false;
    }
    wh = _state[i].consumed_wh;
    return true;
}

bool ZV_BattMonitor::time_remaining(uint32_t &seconds, uint8_t i) const
{
    if (!has_backend(i) || !drivers[i]->has_time_remaining()) {
        return false;
    }
    seconds = _state[i].time_remaining;
    return true;
}

bool ZV_BattMonitor::get_cycle_count(uint8_t i, uint16_t &cycles) const
{
    return has_backend(i) && drivers[i]->get_cycle_count(cycles);
}

int32_t ZV_BattMonitor::pack_capacity_mah(uint8_t i) const
{
    return i < MAX_INSTANCES ? _params[i]._pack_capacity.get() : 0;
}

bool ZV_BattMonitor::has_cell_voltages(uint8_t i) const
{
    return has_backend(i) && drivers[i]->has_cell_voltages();
}

// A reference can't signal failure, so an out-of-range slot yields slot 0's cells; check
// has_cell_voltages() first. The reference also shows later updates.
const ZV_BattMonitor::cells &ZV_BattMonitor::get_cell_voltages(uint8_t i) const
{
    return _state[i < MAX_INSTANCES ? i : 0].cell_voltages;
}

bool ZV_BattMonitor::get_temperature(float &temperature, uint8_t i) const
{
    return has_backend(i) && drivers[i]->get_temperature(temperature);
}

bool ZV_BattMonitor::capacity_remaining_pct(uint8_t &percentage, uint8_t i) const
{
    return has_backend(i) && drivers[i]->capacity_remaining_pct(percentage);
}

uint32_t ZV_BattMonitor::get_mavlink_fault_bitmask(uint8_t i) const
{
    return has_backend(i) ? drivers[i]->get_mavlink_fault_bitmask() : 0;
}

float ZV_BattMonitor::get_resistance(uint8_t i) const
{
    return has_backend(i) ? _state[i].resistance : 0.0f;
}

ZV_BattMonitor::FailsafeLevel ZV_BattMonitor::failsafe_level(uint8_t i) const
{
    return i < MAX_INSTANCES ? _state[i].failsafe : FailsafeLevel::NONE;
}

uint8_t ZV_BattMonitor::get_mavlink_charge_state(uint8_t i) const
{
    if (i >= _num_instances) {
        return CHARGE_STATE_UNDEFINED;
    }
    switch (_state[i].failsafe) {
    case FailsafeLevel::LOW:
        return CHARGE_STATE_LOW;
    case FailsafeLevel::CRITICAL:
        return CHARGE_STATE_CRITICAL;
    case FailsafeLevel::NONE:
    default:
        break;
    }
    if (get_mavlink_fault_bitmask(i) != 0 || !healthy()) {
        return CHARGE_STATE_UNHEALTHY;
    }
    return CHARGE_STATE_OK;
}

// Bit n selects slot n, so 0x5 resets slots 0 and 2. A selected slot below _num_instances without
// a backend makes the result false; higher bits are ignored.
bool ZV_BattMonitor::reset_remaining_mask(uint16_t battery_mask, float percentage)
{
    bool ret = true;
    for (uint8_t i = 0; i < _num_instances; i++) {
        if ((battery_mask & (1U << i)) == 0) {
            continue;
        }
        if (drivers[i] == nullptr) {
            ret = false;
            continue;
        }
        // There is no short-circuit here: one failure is remembered while the remaining slots are
        // still reset.
        ret &= drivers[i]->reset_remaining(percentage);
    }
    for (uint8_t i = 0; i < _num_instances; i++) {
        // The shared priority and the notification are released only when no slot holds a
        // failsafe, selected or not; otherwise a less urgent action could run while another
        // battery is still failing.
        if (_state[i].failsafe != FailsafeLevel::NONE) {
            return ret;
        }
    }
    _highest_failsafe_priority = NO_PRIORITY;
    _hooks->set_notify_battery_failsafe(false);
    return ret;
}

void ZV_BattMonitor::MPPT_set_powered_state(uint8_t i, bool power_on)
{
    if (has_backend(i)) {
        drivers[i]->mppt_set_powered_state(power_on);
    }
}

void ZV_BattMonitor::MPPT_set_powered_state_to_all(bool power_on)
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        MPPT_set_powered_state(i, power_on);
    }
}

// Stops at the first failing slot, so later faults show up only once that one is cured. The buffer
// is written only on failure.
bool ZV_BattMonitor::arming_checks(size_t buflen, char *buffer) const
{
    for (uint8_t i = 0; i < _num_instances; i++) {
        if (drivers[i] == nullptr) {
            continue;
        }
        char reason[51] = {};
        if (!drivers[i]->arming_checks(reason, sizeof(reason))) {
            snprintf(buffer, buflen, "Battery %d %s", i + 1, reason);
            return false;
        }
    }
    return true;
}

namespace ZV {
// Dereferences the singleton, so a ZV_BattMonitor must exist before the first call.
ZV_BattMonitor &battery()
{
    return *ZV_BattMonitor::get_singleton();
}
} // namespace ZV
