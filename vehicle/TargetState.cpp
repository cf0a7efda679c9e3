/*
 * Keeps the target's last report in this program's units and projects it along its velocity until
 * it grows too old.
 */
#include "vehicle/TargetState.h"

#include <math.h>

void TargetState::take_report(const mavlink_global_position_int_t &report, uint64_t now_us, uint32_t now_ms)
{
    _reported_location.lat = report.lat;
    _reported_location.lng = report.lon;
    // Reports give altitude in millimetres: 12340 becomes 1234 cm.
    _reported_location.alt = report.alt / 10;
    _relative_alt_cm = report.relative_alt / 10;
    _velocity_ned = Vector3f(float(report.vx) * 0.01f, float(report.vy) * 0.01f, float(report.vz) * 0.01f);
    _report_time_us = now_us;
    _report_time_ms = now_ms;
    _has_report = true;
}

bool TargetState::recently_reported(uint64_t now_us) const
{
    // The flag matters just after boot, when a zero report time would pass as recent for five
    // seconds.
    return _has_report && now_us - _report_time_us < ESTIMATE_WINDOW_US;
}

void TargetState::update_estimate(uint64_t now_us)
{
    // Before the first report there is nothing to point at, whatever the clock says.
    if (!recently_reported(now_us)) {
        _estimate_valid = false;
        return;
    }
    const float dt = float(now_us - _report_time_us) * 1.0e-6f;
    _estimated_location = _reported_location;
    _estimated_location.offset(_velocity_ned.x * dt, _velocity_ned.y * dt);
    // NED z points down, so climbing at 2 m/s (z = -2) for 1.5 s adds 300 cm.
    _estimated_location.alt = int32_t(float(_reported_location.alt) - _velocity_ned.z * 100.0f * dt);
    _estimate_valid = true;
}
