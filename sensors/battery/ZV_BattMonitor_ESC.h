/*
 * Declares a battery backend whose capability answers come from flags instead of constants: both
 * flags start false, so current, consumed energy and temperature count as absent until the flags
 * are set.
 */
#pragma once

#include "sensors/battery/ZV_BattMonitor_Backend.h"

// A battery seen through the telemetry of the ESCs it feeds.
class ZV_BattMonitor_ESC : public ZV_BattMonitor_Backend {
public:
    static constexpr uint8_t NUM_ESCS = 16;

    using ZV_BattMonitor_Backend::ZV_BattMonitor_Backend;

    void read() override;
    bool has_current() const override { return _have_current; }
    bool has_consumed_energy() const override { return _have_current; }
    bool has_temperature() const override { return _have_temperature; }
    bool reset_remaining(float percentage) override;

private:
    float _delta_mah = 0.0f;
    bool _have_current = false;
    bool _have_temperature = false;
};
