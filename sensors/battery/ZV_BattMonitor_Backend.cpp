/*
 * Works out, from one slot's state, what its source does not give directly: charge used,
 * percentage left, internal resistance and failsafe level. update_consumed integrates current into
 * consumed_mah, and the percentage, the capacity failsafes and the arming checks hold that count
 * against the pack capacity. The resistance estimate yields a resting voltage, which the voltage
 * failsafes can use in place of the measured one. The methods share _state, so a source has to
 * refresh it before they run.
 */
#include "sensors/battery/ZV_BattMonitor_Backend.h"

#include <float.h>
#include <math.h>
#include <stdio.h>

#include "core/hal/system.h"
#include "core/math/zv_math.h"

namespace {
constexpr uint32_t CONSUMPTION_MAX_DT_US = 2000000;
constexpr float US_TO_HOURS_X_1000 = 2.778e-7f; // A x us -> mAh
constexpr float RESISTANCE_FILTER_TAU_S = 0.5f;
} // namespace

ZV_BattMonitor_Backend::ZV_BattMonitor_Backend(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                                               ZV_BattMonitor_Params &params)
    : _mon(mon), _state(mon_state), _params(params)
{
}

bool ZV_BattMonitor_Backend::get_temperature(float &temperature) const
{
    temperature = _state.temperature;
    return has_temperature();
}

bool ZV_BattMonitor_Backend::capacity_remaining_pct(uint8_t &percentage) const
{
    const int32_t capacity = _params._pack_capacity.get();
    // A capacity of 10 mAh or less counts as not set, which also keeps the division below away
    // from zero.
    if (capacity <= 10 || !has_current()) {
        return false;
    }
    if (!isnan(_state.consumed_mah) && capacity > 0) {
        // 1250 mAh used of 5000 gives 75. An overdrawn pack gives a negative figure, held at 0
        // because converting a negative float to uint8_t is undefined.
        const float pct = (float(capacity) - _state.consumed_mah) * 100.0f / float(capacity);
        percentage = uint8_t(constrain_float(pct, 0.0f, 255.0f));
    }
    return _state.healthy;
}

void ZV_BattMonitor_Backend::update_consumed(ZV_BattMonitor::BattMonitor_State &state, uint32_t dt_us)
{
    // The first sample has no earlier time to count from, and a gap of 2 s or more is dropped
    // whole, since one current reading cannot stand for so long.
    if (state.last_time_micros == 0 || dt_us >= CONSUMPTION_MAX_DT_US) {
        return;
    }
    // 10 A over 100000 us gives 0.278 mAh, and at 12 V about 0.0033 Wh.
    const float mah = float(dt_us) * state.current_amps * US_TO_HOURS_X_1000;
    state.consumed_mah += mah;
    state.consumed_wh += 0.001f * mah * state.voltage;
}

void ZV_BattMonitor_Backend::update_resistance_estimate()
{
    if (!has_current() || _state.current_amps < FLT_EPSILON) {
        return;
    }
    // Raised before it is used as a divisor below, so it is at least the present current and never
    // zero there.
    _current_max_amps = fmaxf(_current_max_amps, _state.current_amps);
    // Without a change in current there is nothing to learn, and the estimate would divide by
    // zero.
    if (is_equal(_state.current_amps, _current_filt_amps)) {
        return;
    }
    // The reference is the highest voltage seen under load, with the current drawn at that moment.
    if (_state.voltage > _resistance_voltage_ref) {
        _resistance_voltage_ref = _state.voltage;
        _resistance_current_ref = _state.current_amps;
    }
    const uint32_t now = ZV_HAL::millis();
    const float dt = float(now - _resistance_timer_ms) * 0.001f;
    _resistance_timer_ms = now;
    // The cap of 0.5 stops a long pause between calls from replacing the filtered values outright.
    // At dt 0.1 s the weight is 0.1 / 0.6 = 0.167.
    const float w = constrain_float(dt / (dt + RESISTANCE_FILTER_TAU_S), 0.0f, 0.5f);

    const float current_delta = _state.current_amps - _current_filt_amps;
    // Resistance is the voltage drop per ampere of rise against the filtered values: from 12.0 V
    // at 10 A to 11.8 V at 20 A gives 0.02 ohm. Voltage and current moving the same way give a
    // negative result, which is not used.
    const float estimate = -(_state.voltage - _voltage_filt) / current_delta;
    if (estimate >= FLT_EPSILON) {
        // Larger current steps count for more: a 10 A step with a 20 A peak weighs 0.05.
        const float weight = fminf(1.0f, 0.1f * fabsf(current_delta) / _current_max_amps);
        _state.resistance = _state.resistance * (1.0f - weight) + estimate * weight;
    }
    if (_resistance_voltage_ref > _state.voltage && _state.current_amps > _resistance_current_ref) {
        // The whole drop since the reference bounds the estimate: 12.6 V at 1 A against 11.6 V at
        // 21 A allows at most 0.05 ohm.
        const float limit =
            (_resistance_voltage_ref - _state.voltage) / (_state.current_amps - _resistance_current_ref);
        _state.resistance = fminf(_state.resistance, limit);
    }
    // The filters move only now, because the estimate above needs their previous values.
    _voltage_filt = _voltage_filt * (1.0f - w) + _state.voltage * w;
    _current_filt_amps = _current_filt_amps * (1.0f - w) + _state.current_amps * w;
    _state.voltage_resting_estimate = _state.voltage + _state.current_amps * _state.resistance;
}

float ZV_BattMonitor_Backend::voltage_resting_estimate() const
{
    return fmaxf(_state.voltage, _state.voltage_resting_estimate);
}

ZV_BattMonitor_Backend::FailsafeConditions ZV_BattMonitor_Backend::check_failsafe_types() const
{
    // The chosen source is what the thresholds are held against, so FS_VOLTSRC takes effect.
    const float fs_voltage =
        _params._failsafe_voltage_source.get() == 1 ? voltage_resting_estimate() : _state.voltage;
    const float remaining = float(_params._pack_capacity.get()) - _state.consumed_mah;
    FailsafeConditions c;
    // A threshold of 0 switches its check off, and a voltage of 0 counts as no reading rather than
    // as an empty pack.
    c.critical_voltage = fs_voltage > 0.0f && _params._critical_voltage > 0.0f && fs_voltage < _params._critical_voltage;
    c.critical_capacity = has_current() && _params._critical_capacity > 0.0f && _params._critical_capacity > remaining;
    c.low_voltage = fs_voltage > 0.0f && _params._low_voltage > 0.0f && fs_voltage < _params._low_voltage;
    c.low_capacity = has_current() && _params._low_capacity > 0.0f && _params._low_capacity > remaining;
    return c;
}

namespace {
// The start time is stamped on first sight and cleared when the condition goes.
bool voltage_timer_expired(bool condition, uint32_t &start_ms, int8_t timeout_s, uint32_t now)
{
    if (!condition) {
        start_ms = 0;
        return false;
    }
    if (start_ms == 0) {
        start_ms = now;
    }
    // A timeout of 0 or less keeps the voltage failsafes from firing. With 10, the condition must
    // hold without a break for more than 10000 ms; the unsigned difference survives a wrap of the
    // clock.
    return timeout_s > 0 && now - start_ms > uint32_t(timeout_s) * 1000U;
}
} // namespace

ZV_BattMonitor::FailsafeLevel ZV_BattMonitor_Backend::update_failsafes()
{
    const FailsafeConditions c = check_failsafe_types();
    const uint32_t now = ZV_HAL::millis();
    const int8_t timeout = _params._low_voltage_timeout.get();
    const bool critical_voltage = voltage_timer_expired(c.critical_voltage, _state.critical_voltage_start_ms, timeout, now);
    // Capacity acts at once, while voltage has to outlast the timeout because it can sag briefly
    // under load.
    if (critical_voltage || c.critical_capacity) {
        return ZV_BattMonitor::FailsafeLevel::CRITICAL;
    }
    const bool low_voltage = voltage_timer_expired(c.low_voltage, _state.low_voltage_start_ms, timeout, now);
    if (low_voltage || c.low_capacity) {
        return ZV_BattMonitor::FailsafeLevel::LOW;
    }
    return ZV_BattMonitor::FailsafeLevel::NONE;
}

bool ZV_BattMonitor_Backend::reset_remaining(float percentage)
{
    percentage = constrain_float(percentage, 0.0f, 100.0f);
    // Setting 80 percent on a 5000 mAh pack makes the count 1000 mAh.
    _state.consumed_mah = float(_params._pack_capacity.get()) * (100.0f - percentage) * 0.01f;
    _state.consumed_wh = _state.consumed_mah * 0.001f * _state.voltage;
    // Evaluated again at once, so that the slot does not keep a level based on the old count.
    _state.failsafe = update_failsafes();
    return true;
}

bool ZV_BattMonitor_Backend::arming_checks(char *buffer, size_t buflen) const
{
    // These are the untimed conditions, so a low voltage refuses arming without waiting for the
    // failsafe timeout.
    const FailsafeConditions c = check_failsafe_types();
    const float remaining = float(_params._pack_capacity.get()) - _state.consumed_mah;
    const bool below_arm_voltage = _params._arming_minimum_voltage >= FLT_EPSILON &&
                                   _state.voltage < _params._arming_minimum_voltage;
    const bool below_arm_capacity = _params._arming_minimum_capacity >= 1 &&
                                    remaining < float(_params._arming_minimum_capacity.get());
    const bool capacity_order = _params._critical_capacity >= FLT_EPSILON && _params._low_capacity >= FLT_EPSILON &&
                                !(_params._critical_capacity < _params._low_capacity);
    const bool voltage_order = _params._critical_voltage >= FLT_EPSILON && _params._low_voltage >= FLT_EPSILON &&
                               !(_params._critical_voltage < _params._low_voltage);

    const struct {
        bool failed;
        const char *reason;
    } checks[] = {
        {!_state.healthy, "unhealthy"},
        {below_arm_voltage, "below minimum arming voltage"},
        {below_arm_capacity, "below minimum arming capacity"},
        {c.low_voltage, "low voltage failsafe"},
        {c.low_capacity, "low capacity failsafe"},
        {c.critical_voltage, "critical voltage failsafe"},
        {c.critical_capacity, "critical capacity failsafe"},
        {capacity_order, "capacity failsafe critical >= low"},
        {voltage_order, "voltage failsafe critical >= low"},
    };
    // The order of the table decides which reason is reported when several checks fail.
    for (const auto &check : checks) {
        if (check.failed) {
            snprintf(buffer, buflen, "%s", check.reason);
            return false;
        }
    }
    return true;
}
