/*
 * The tracked vehicle as its position reports describe it: the last report, and the position
 * dead-reckoned from it for a few seconds.
 */
#pragma once

#include <stdint.h>

#include "core/math/Location.h"
#include "core/math/vector3.h"
#include "lib/mavlink/mavlink.h"

class TargetState {
public:
    // How long a report carries the estimate.
    static constexpr uint64_t ESTIMATE_WINDOW_US = 5000000;

    // A GLOBAL_POSITION_INT from the target, received at now.
    void take_report(const mavlink_global_position_int_t &report, uint64_t now_us, uint32_t now_ms);
    // Moves the estimate to now; it stays valid while the last report is younger than the window.
    void update_estimate(uint64_t now_us);
    // A report has arrived within the estimate window before now.
    bool recently_reported(uint64_t now_us) const;

    bool has_report() const { return _has_report; }
    bool estimate_valid() const { return _estimate_valid; }
    const Location &estimated_location() const { return _estimated_location; }
    const Location &reported_location() const { return _reported_location; }
    const Vector3f &velocity_ned() const { return _velocity_ned; }
    int32_t relative_alt_cm() const { return _relative_alt_cm; }
    uint32_t report_time_ms() const { return _report_time_ms; }

private:
    Location _reported_location;
    Vector3f _velocity_ned;
    // 64-bit, so that a report from long ago never looks recent again.
    uint64_t _report_time_us = 0;
    uint32_t _report_time_ms = 0;
    bool _has_report = false;
    bool _estimate_valid = false;
    Location _estimated_location;
    int32_t _relative_alt_cm = 0;
};
