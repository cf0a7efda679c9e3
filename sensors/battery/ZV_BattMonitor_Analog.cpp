/*
 * Measures a battery through analog pins, turning averaged pin voltages into pack voltage and, for
 * the type with current, into amps and consumption. The constructor sets defaults and opens the
 * channels; each read() then selects the pins again, updates the shared state and integrates the
 * current.
 */
#include "sensors/battery/ZV_BattMonitor_Analog.h"

#include "core/hal/system.h"

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_BattMonitor_Analog::var_info[] = {
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("_VOLT_PIN", 1, ZV_BattMonitor_Analog, _volt_pin, _volt_pin_default),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("_CURR_PIN", 2, ZV_BattMonitor_Analog, _curr_pin, _curr_pin_default),
    ZV_GROUPINFO("_VOLT_MULT", 3, ZV_BattMonitor_Analog, _volt_multiplier, 1.0f),
    ZV_GROUPINFO("_AMP_PERVLT", 4, ZV_BattMonitor_Analog, _curr_amp_per_volt, 1.0f),
    ZV_GROUPINFO("_AMP_OFFSET", 5, ZV_BattMonitor_Analog, _curr_amp_offset, 0.0f),
    ZV_GROUPINFO("_VLT_OFFSET", 6, ZV_BattMonitor_Analog, _volt_offset, 0.0f),
    ZV_GROUPEND,
};

// The pin defaults are members because they depend on the slot: 12 and 11 for the second, 10 and
// 15 for the others. They must be set before setup_object_defaults() reads them.
ZV_BattMonitor_Analog::ZV_BattMonitor_Analog(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                             ZV_BattMonitor_Params &params)
    : ZV_BattMonitor_Backend(mon, mon_state, params),
      _volt_pin_default(mon_state.instance == 1 ? 12.0f : 10.0f),
      _curr_pin_default(mon_state.instance == 1 ? 11.0f : 15.0f)
{
    ZV_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
    if (hal.analogin != nullptr) {
        _volt_pin_analog_source = hal.analogin->channel(_volt_pin.get());
        _curr_pin_analog_source = hal.analogin->channel(_curr_pin.get());
    }
}

bool ZV_BattMonitor_Analog::has_current() const
{
    return _params._type.get() == int8_t(ZV_BattMonitor::Type::ANALOG_VOLTAGE_AND_CURRENT);
}

bool ZV_BattMonitor_Analog::read_voltage()
{
    // The channel was opened with the default pin, before saved values were loaded, so the
    // configured pin is applied on each read.
    if (_volt_pin_analog_source == nullptr || !_volt_pin_analog_source->set_pin(uint8_t(_volt_pin.get()))) {
        return false;
    }
    // The offset is in pin volts and comes off before scaling: (1.5 - 0.1) * 10 gives 14 V.
    _state.voltage = (_volt_pin_analog_source->voltage_average() - _volt_offset) * _volt_multiplier;
    return true;
}

void ZV_BattMonitor_Analog::read()
{
    _state.healthy = read_voltage();
    if (!has_current()) {
        return;
    }
    const uint32_t now = ZV_HAL::micros();
    // Unsigned subtraction stays correct when the microsecond counter wraps.
    const uint32_t dt = now - _state.last_time_micros;
    const bool current_ok =
        _curr_pin_analog_source != nullptr && _curr_pin_analog_source->set_pin(uint8_t(_curr_pin.get()));
    _state.healthy &= current_ok;
    if (current_ok) {
        _state.current_amps = (_curr_pin_analog_source->voltage_average() - _curr_amp_offset) * _curr_amp_per_volt;
    }
    update_consumed(_state, dt);
    _state.last_time_micros = now;
}
