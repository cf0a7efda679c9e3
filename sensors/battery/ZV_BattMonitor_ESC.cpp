#include "sensors/battery/ZV_BattMonitor_ESC.h"

void ZV_BattMonitor_ESC::read()
{
    uint8_t voltage_escs = 0;
    uint8_t temperature_escs = 0;
    float voltage_sum = 0.0f;
    float current_sum = 0.0f;
    float consumed_sum = 0.0f;
    float temperature_sum = 0.0f;
    uint32_t newest_us = 0;

    for (uint8_t i = 0; i < NUM_ESCS; i++) {
        ZV_BattMonitor_Hooks::EscData d{};
        if (!_mon.hooks().esc_data(i, d)) {
            continue;
        }
        if (d.has_voltage) {
            voltage_sum += d.voltage;
            voltage_escs++;
        }
        if (d.has_current) {
            current_sum += d.current;
        }
        if (d.has_consumption) {
            consumed_sum += d.consumption_mah;
        }
        if (d.has_temperature) {
            temperature_sum += float(d.temperature_cdeg) * 0.01f;
            temperature_escs++;
        }
        // Wrap-safe: the newest of the stamps.
        if (newest_us == 0 || int32_t(d.last_update_us - newest_us) > 0) {
            newest_us = d.last_update_us;
        }
    }

    _state.consumed_mah = _delta_mah + consumed_sum;
    _state.voltage = voltage_escs > 0 ? voltage_sum / float(voltage_escs) : 0.0f;
    _state.healthy = voltage_escs > 0;
    _state.current_amps = current_sum;
    _have_current = _have_current || current_sum > 0.0f;
    _have_temperature = temperature_escs > 0;
    _state.temperature = temperature_escs > 0 ? temperature_sum / float(temperature_escs) : 0.0f;
    _state.last_time_micros = newest_us;
}

bool ZV_BattMonitor_ESC::reset_remaining(float percentage)
{
    _delta_mah = 0.0f;
    read();
    const float esc_mah = _state.consumed_mah;
    ZV_BattMonitor_Backend::reset_remaining(percentage);
    _delta_mah = _state.consumed_mah - esc_mah;
    return true;
}
