/*
 * Models the pack by the charge drawn from it. step() adds load times time to the consumed charge,
 * and the voltages are worked out from that total on each call, first along the cell curve and
 * then less the sag under load. feed_adc() scales the result to the analog inputs.
 */
#include "sim/world/Battery.h"

#include <stddef.h>

#include "platform/mcu/sim/bus_sim.h"

namespace zavik {
namespace world {

namespace {

// Resting voltage of one cell by charge left, from a typical discharge at a low rate.
struct CurvePoint {
    double charge_pct;
    double volts;
};
constexpr CurvePoint CELL_CURVE[] = {
    {0, 3.27},  {5, 3.61},  {10, 3.69}, {20, 3.73}, {30, 3.77}, {40, 3.79},
    {50, 3.82}, {60, 3.87}, {70, 3.92}, {80, 3.97}, {90, 4.07}, {100, 4.20},
};
constexpr size_t CURVE_POINTS = sizeof(CELL_CURVE) / sizeof(CELL_CURVE[0]);

} // namespace

Battery::Battery(const BatterySettings &settings)
    : _settings(settings), _load_a(settings.load_a),
      _consumed_mah(settings.capacity_mah * (100.0 - settings.charge_pct) / 100.0)
{
}

double Battery::cell_open_circuit_voltage(double charge_pct)
{
    if (charge_pct <= CELL_CURVE[0].charge_pct) {
        return CELL_CURVE[0].volts;
    }
    for (size_t i = 1; i < CURVE_POINTS; i++) {
        const CurvePoint &a = CELL_CURVE[i - 1];
        const CurvePoint &b = CELL_CURVE[i];
        if (charge_pct <= b.charge_pct) {
            // Linear between neighbouring points: 25 % lies halfway from 3.73 to 3.77 V and gives
            // 3.75 V.
            return a.volts + (b.volts - a.volts) * (charge_pct - a.charge_pct) / (b.charge_pct - a.charge_pct);
        }
    }
    return CELL_CURVE[CURVE_POINTS - 1].volts;
}

double Battery::charge_pct() const
{
    const double pct = 100.0 * (1.0 - _consumed_mah / _settings.capacity_mah);
    // Consumption may run past the capacity; the charge then stays at 0.
    return pct < 0 ? 0 : pct;
}

double Battery::open_circuit_voltage() const
{
    return _settings.cells * cell_open_circuit_voltage(charge_pct());
}

double Battery::voltage() const
{
    const double v = open_circuit_voltage() - _load_a * _settings.internal_resistance_ohm;
    return v > 0 ? v : 0;
}

void Battery::step(double dt_s)
{
    // Ampere-seconds to mAh: 2 A for 1.8 s is 1 mAh.
    const double mah = _load_a * dt_s / 3.6;
    // Uses the voltage at the start of the step, since the charge is updated only afterwards.
    _consumed_wh += 0.001 * mah * voltage();
    _consumed_mah += mah;
}

void Battery::feed_adc() const
{
    mcu::sim::set_adc_input(_settings.voltage_channel, float(voltage() / _settings.volts_per_volt));
    mcu::sim::set_adc_input(_settings.current_channel,
                            float(_settings.amp_offset_v + _load_a / _settings.amps_per_volt));
}

} // namespace world
} // namespace zavik
