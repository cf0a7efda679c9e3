/*
 * Pushes hub values to the receiver without waiting for a poll. The backend's thread calls send,
 * which runs two timers off the clock it is given: one for status, battery and altitude, one for
 * heading and position. Both groups read _state, refresh the inherited _nav_alt or _gps from it
 * first, and hand 16-bit values to send_value, which encodes and writes them.
 */
#include "ZV_Frsky_D.h"

#include <math.h>

using namespace ZV_Frsky_Encoding;

namespace {

// A figure the hub carries in 16 unsigned bits.
uint16_t hub_u16(float value)
{
    // Negative figures and NaN become 0, and large ones stop at 65,535 instead of wrapping.
    return uint16_t(saturate_unsigned(to_int32(roundf(value)), 16));
}

} // namespace

void ZV_Frsky_D::send(uint32_t now_ms)
{
    if (!_started) {
        // the first values go out at once
        _started = true;
        // This may wrap below zero just after boot, but the unsigned difference below still comes
        // to exactly one period.
        _last_fast_ms = now_ms - FAST_PERIOD_MS;
        _last_slow_ms = now_ms - SLOW_PERIOD_MS;
    }
    if (now_ms - _last_fast_ms >= FAST_PERIOD_MS) {
        _last_fast_ms = now_ms;
        send_fast();
    }
    if (now_ms - _last_slow_ms >= SLOW_PERIOD_MS) {
        _last_slow_ms = now_ms;
        send_slow();
    }
}

void ZV_Frsky_D::send_fast()
{
    const ZV_Frsky_State::Battery &battery = _state.battery[0];
    // 12 satellites with fix 3 go out as 123.
    send_value(SATS_FIX, uint16_t(_state.num_sats * 10 + _state.gps_fix));
    send_value(MODE, _state.mode);
    send_value(FUEL, battery.remaining_pct);
    send_value(VOLTAGE, hub_u16(battery.voltage * 10.0f));
    send_value(CURRENT, battery.has_current ? hub_u16(battery.current * 10.0f) : 0);
    calc_nav_alt();
    send_value(NAV_ALT, _nav_alt.meters);
    send_value(NAV_ALT_CM, _nav_alt.cm);
}

void ZV_Frsky_D::send_slow()
{
    send_value(HEADING, heading_deg(_state));
    // Below fix 3 only the heading is sent.
    if (_state.gps_fix < 3) {
        return;
    }
    calc_gps_position();
    send_value(LAT, _gps.lat_ddmm);
    send_value(LAT_FRAC, _gps.lat_frac);
    send_value(LAT_NS, uint16_t(_gps.lat_ns));
    send_value(LON, _gps.lon_ddmm);
    send_value(LON_FRAC, _gps.lon_frac);
    send_value(LON_EW, uint16_t(_gps.lon_ew));
    send_value(SPEED, uint16_t(_gps.speed_int));
    send_value(SPEED_CM, _gps.speed_cm);
    send_value(GPS_ALT, _gps.alt_meters);
    send_value(GPS_ALT_CM, _gps.alt_cm);
}

void ZV_Frsky_D::send_value(uint8_t id, uint16_t value)
{
    if (_port == nullptr) {
        return;
    }
    uint8_t buf[8];
    const size_t n = encode_hub_value(id, value, buf);
    _port->write(buf, n);
}
