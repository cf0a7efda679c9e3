/*
 * Builds one battery reading out of the telemetry of the speed controllers. read() averages their
 * voltages and temperatures, since they measure the same supply, and adds up their currents and
 * consumption. Resetting the remaining charge leaves their counters alone and instead shifts the
 * total by _delta_mah, which each later read() applies.
 */
#include "sensors/battery/ZV_BattMonitor_ESC.h"

#include "sensors/esc/ZV_ESC_Telem.h"

void ZV_BattMonitor_ESC::read()
{
    uint8_t voltage_escs = 0;
    uint8_t temperature_escs = 0;
    float voltage_sum = 0.0f;
    float current_sum = 0.0f;
    float consumed_sum = 0.0f;
    float temperature_sum = 0.0f;
    uint32_t newest_us = 0;

    const ZV_ESC_Telem *telem = ZV::esc_telem();
    for (uint8_t i = 0; telem != nullptr && i < NUM_ESCS; i++) {
        float value;
        int16_t temperature_cdeg;
        // Voltage and temperature are counted separately, so a controller that lacks one of them
        // does not pull down its average.
        if (telem->get_voltage(i, value)) {
            voltage_sum += value;
            voltage_escs++;
        }
        if (telem->get_current(i, value)) {
            current_sum += value;
        }
        if (telem->get_consumption_mah(i, value)) {
            consumed_sum += value;
        }
        if (telem->get_temperature(i, temperature_cdeg)) {
            temperature_sum += float(temperature_cdeg) * 0.01f;
            temperature_escs++;
        }
        const uint32_t last_us = telem->get_last_update_us(i);
        // Wrap-safe: the newest of the stamps.
        if (last_us != 0 && (newest_us == 0 || int32_t(last_us - newest_us) > 0)) {
            newest_us = last_us;
        }
    }

    _state.consumed_mah = _delta_mah + consumed_sum;
    _state.voltage = voltage_escs > 0 ? voltage_sum / float(voltage_escs) : 0.0f;
    _state.healthy = voltage_escs > 0;
    _state.current_amps = current_sum;
    // Latched: once a current has been seen, a later zero means idle, not a missing sensor.
    _have_current = _have_current || current_sum > 0.0f;
    _have_temperature = temperature_escs > 0;
    _state.temperature = temperature_escs > 0 ? temperature_sum / float(temperature_escs) : 0.0f;
    _state.last_time_micros = newest_us;
}

bool ZV_BattMonitor_ESC::reset_remaining(float percentage)
{
    // Cleared so that read() yields the bare sum of the counters. With 1500 mAh counted and a
    // reset to 100 percent, the target is 0 and the shift becomes -1500.
    _delta_mah = 0.0f;
    read();
    const float esc_mah = _state.consumed_mah;
    ZV_BattMonitor_Backend::reset_remaining(percentage);
    _delta_mah = _state.consumed_mah - esc_mah;
    return true;
}
