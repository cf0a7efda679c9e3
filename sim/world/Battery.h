/*
 * The unit's battery: a pack of lithium-polymer cells with an open-circuit voltage that
 * follows the charge left along a discharge curve, an internal resistance that makes the
 * voltage sag under load, and the load the unit draws. The board sees it through a voltage
 * divider and a current sensor on two analog inputs.
 */
#pragma once

#include <stdint.h>

namespace zavik {
namespace world {

struct BatterySettings {
    double capacity_mah = 5000;
    uint8_t cells = 4;
    double charge_pct = 100;          // at power-on
    double internal_resistance_ohm = 0.05;
    double load_a = 2;
    // The board's sensing: pack volts per input volt, amps per input volt and the sensor's
    // output at 0 A, on the inputs of the first battery's default pins.
    double volts_per_volt = 11;
    double amps_per_volt = 17;
    double amp_offset_v = 0;
    uint8_t voltage_channel = 10;
    uint8_t current_channel = 15;
};

class Battery {
public:
    explicit Battery(const BatterySettings &settings);

    // Draws the load for dt seconds.
    void step(double dt_s);
    // The analog inputs as the sensing shows the pack now.
    void feed_adc() const;

    void set_load(double amps) { _load_a = amps; }
    double load() const { return _load_a; }

    // Per cell, at the given charge (0..100 %).
    static double cell_open_circuit_voltage(double charge_pct);
    double open_circuit_voltage() const;
    // At the terminals, under the load.
    double voltage() const;
    double current() const { return _load_a; }
    double charge_pct() const;
    double consumed_mah() const { return _consumed_mah; }
    double consumed_wh() const { return _consumed_wh; }

    const BatterySettings &settings() const { return _settings; }

private:
    BatterySettings _settings;
    double _load_a;
    double _consumed_mah;
    double _consumed_wh = 0;
};

} // namespace world
} // namespace zavik
