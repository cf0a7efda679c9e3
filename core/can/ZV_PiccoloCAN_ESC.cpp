/*
 * A frame is offered to one decoder after another until one accepts it, and its content replaces
 * the stored copy of that packet. Speed, voltage, current and temperatures also go to telemetry
 * under the ESC's index, if there is a telemetry object. An accepted frame of whatever kind
 * refreshes the presence time; a rejected one changes nothing there.
 */
#include "core/can/ZV_PiccoloCAN_ESC.h"

#include "core/can/CanEscTelem.h"

bool ZV_PiccoloCAN_ESC::handle_can_frame(const piccolo::Packet &frame)
{
    // Address 0 names no single ESC, so such a frame must not count as this one being heard.
    if (piccolo::address_of(frame.id) == 0) {
        return false;
    }
    if (decode(frame, status_a)) {
        if (_telem != nullptr) {
            _telem->update_rpm(_index, float(status_a.rpm), 0.0f);
        }
    } else if (decode(frame, status_b)) {
        if (_telem != nullptr) {
            // Voltage and current come in tenths of volts and amperes.
            ZV_ESC_Telem_Backend::TelemetryData t = {};
            // A raw voltage of 222 becomes 22.2 V.
            t.voltage = float(status_b.voltage) * 0.1f;
            t.current = float(status_b.current) * 0.1f;
            t.motor_temp_cdeg = int16_t(status_b.motor_temperature * 100);
            // Two status packets each carry a temperature, and the hotter is reported, so a cooler
            // reading in one can't hide the other.
            const int16_t temp = status_b.esc_temperature > status_c.temperature_c() ? status_b.esc_temperature
                                                                                      : status_c.temperature_c();
            t.temperature_cdeg = int16_t(temp * 100);
            _telem->update_telem_data(_index, t,
                                      ZV_ESC_Telem_Backend::VOLTAGE | ZV_ESC_Telem_Backend::CURRENT |
                                          ZV_ESC_Telem_Backend::TEMPERATURE |
                                          ZV_ESC_Telem_Backend::MOTOR_TEMPERATURE);
        }
    } else if (decode(frame, status_c)) {
        report_temperatures();
    } else if (!decode_raw(frame, piccolo::ESC_WARNINGS_ERRORS, warnings_errors) &&
               !decode_raw(frame, piccolo::ESC_FIRMWARE, firmware) &&
               !decode_raw(frame, piccolo::ESC_ADDRESS, address) &&
               !decode_raw(frame, piccolo::ESC_SETTINGS, settings)) {
        return false;
    }
    mark_heard();
    return true;
}

void ZV_PiccoloCAN_ESC::report_temperatures()
{
    if (_telem == nullptr) {
        return;
    }
    ZV_ESC_Telem_Backend::TelemetryData t = {};
    const int16_t temp = status_b.esc_temperature > status_c.temperature_c() ? status_b.esc_temperature
                                                                              : status_c.temperature_c();
    // Telemetry takes hundredths of a degree, so 45 becomes 4500. The mask names this value alone,
    // as the other fields of t are just zeros.
    t.temperature_cdeg = int16_t(temp * 100);
    _telem->update_telem_data(_index, t, ZV_ESC_Telem_Backend::TEMPERATURE);
}

bool ZV_PiccoloCAN_ESC::is_enabled() const
{
    return !status_a.hw_inhibit() && !status_a.sw_inhibit();
}
