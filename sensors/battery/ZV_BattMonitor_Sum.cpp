/*
 * Combines other battery slots into one: it averages their voltages, adds up their currents and
 * integrates the total into consumed energy. Unhealthy slots are left out, and the result is
 * healthy while at least one source is.
 */
#include "sensors/battery/ZV_BattMonitor_Sum.h"

#include "core/hal/system.h"

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_BattMonitor_Sum::var_info[] = {
    ZV_GROUPINFO("_SUM_MASK", 1, ZV_BattMonitor_Sum, _sum_mask, 0),
    ZV_GROUPEND,
};

ZV_BattMonitor_Sum::ZV_BattMonitor_Sum(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                       ZV_BattMonitor_Params &params, uint8_t instance)
    : ZV_BattMonitor_Backend(mon, mon_state, params), _instance(instance)
{
    ZV_Param::setup_object_defaults(this, var_info);
    _state.var_info = var_info;
}

void ZV_BattMonitor_Sum::read()
{
    // The cast to uint16_t stops a negative mask value from spreading its sign into the upper
    // bits.
    uint32_t mask = uint16_t(_sum_mask.get());
    if (mask == 0) {
        // Every slot after this one.
        mask = ~((2U << _instance) - 1U);
    }
    float voltage_sum = 0.0f;
    float current_sum = 0.0f;
    uint8_t voltage_count = 0;
    uint8_t current_count = 0;
    for (uint8_t i = 0; i < ZV_BattMonitor::MAX_INSTANCES; i++) {
        // The slot's own bit is ignored even if set, so it cannot feed its output back into
        // itself.
        if (i == _instance || (mask & (1U << i)) == 0 || !_mon.healthy(i)) {
            continue;
        }
        voltage_sum += _mon.voltage(i);
        voltage_count++;
        float current;
        if (_mon.current_amps(current, i)) {
            current_sum += current;
            current_count++;
        }
    }
    if (voltage_count > 0) {
        // Sources of 12.0 V at 5 A and 12.4 V at 7 A give 12.2 V and 12 A. With no source the last
        // values stay.
        _state.voltage = voltage_sum / float(voltage_count);
    }
    if (current_count > 0) {
        _state.current_amps = current_sum;
    }
    const uint32_t now = ZV_HAL::micros();
    _has_current = current_count > 0;
    _state.healthy = voltage_count > 0;
    if (_has_current) {
        update_consumed(_state, now - _state.last_time_micros);
    }
    if (_state.healthy) {
        _state.last_time_micros = now;
    }
}
