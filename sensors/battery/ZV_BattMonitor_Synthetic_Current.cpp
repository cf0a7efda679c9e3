/*
 * Estimates battery current from throttle and voltage where no current is measured. It relies on
 * the analog backend for the voltage and for the scale and offset parameters, and feeds the
 * estimate into the consumed energy on each read.
 */
#include "sensors/battery/ZV_BattMonitor_Synthetic_Current.h"

#include "core/hal/system.h"

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_BattMonitor_Synthetic_Current::var_info[] = {
    ZV_SUBGROUPEXTENSION("", 1, ZV_BattMonitor_Analog, var_info),
    ZV_GROUPINFO("_MAX_VOLT", 2, ZV_BattMonitor_Synthetic_Current, _max_voltage, 12.6f),
    ZV_GROUPEND,
};

ZV_BattMonitor_Synthetic_Current::ZV_BattMonitor_Synthetic_Current(ZV_BattMonitor &mon,
                                                                   ZV_BattMonitor::BattMonitor_State &mon_state,
                                                                   ZV_BattMonitor_Params &params)
    : ZV_BattMonitor_Analog(mon, mon_state, params)
{
    // Runs after the analog constructor, so the slot ends up with this table, which takes in the
    // analog one.
    ZV_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
}

void ZV_BattMonitor_Synthetic_Current::read()
{
    const bool voltage_ok = read_voltage();
    // Both pins must be accepted even though only the voltage is measured.
    const bool current_ok =
        _curr_pin_analog_source != nullptr && _curr_pin_analog_source->set_pin(uint8_t(_curr_pin.get()));
    _state.healthy = voltage_ok && current_ok;

    const uint32_t now = ZV_HAL::micros();
    const uint32_t dt = now - _state.last_time_micros;
    const float throttle = _mon.hooks().throttle_pct() * 0.01f;
    // A maximum voltage of zero or less would break the division; the ratio is then 0 and only the
    // offset remains.
    const float sag = _max_voltage > 0.0f ? _state.voltage / _max_voltage : 0.0f;
    // At 50 % throttle, 11.34 V of 12.6 V and a scale of 40, this gives 0.25 * 0.9 * 40 = 9 A plus
    // the offset.
    _state.current_amps = throttle * throttle * sag * _curr_amp_per_volt + _curr_amp_offset;
    update_consumed(_state, dt);
    _state.last_time_micros = now;
}
