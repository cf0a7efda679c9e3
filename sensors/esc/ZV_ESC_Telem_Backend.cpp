/*
 * Gives ESC protocol drivers their way into the telemetry store: the constructor looks up the
 * ZV_ESC_Telem singleton and panics without one, so the two protected methods can forward without
 * a null check.
 */
#include "sensors/esc/ZV_ESC_Telem_Backend.h"

#include "core/hal/system.h"
#include "sensors/esc/ZV_ESC_Telem.h"

ZV_ESC_Telem_Backend::ZV_ESC_Telem_Backend() : _frontend(ZV_ESC_Telem::get_singleton())
{
    if (_frontend == nullptr) {
        ZV_HAL::panic("No ESC frontend");
    }
}

void ZV_ESC_Telem_Backend::update_rpm(uint8_t esc_index, float new_rpm, float error_rate)
{
    _frontend->update_rpm(esc_index, new_rpm, error_rate);
}

void ZV_ESC_Telem_Backend::update_telem_data(uint8_t esc_index, const TelemetryData &new_data,
                                             uint16_t data_present_mask)
{
    _frontend->update_telem_data(esc_index, new_data, data_present_mask);
}
