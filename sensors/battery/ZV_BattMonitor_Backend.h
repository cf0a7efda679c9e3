/*
 * Sets the contract between a battery slot and its source of readings. A derived class fills the
 * slot's state in read() and tells through the has_ methods which figures it can supply;
 * consumption, resistance, failsafes and arming checks are then worked out here from that state.
 * The optional queries default to "not supported".
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sensors/battery/ZV_BattMonitor.h"

// One battery slot's source of readings; the common logic lives here.
class ZV_BattMonitor_Backend {
public:
    ZV_BattMonitor_Backend(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                           ZV_BattMonitor_Params &params);
    virtual ~ZV_BattMonitor_Backend() {}
    // Copying is barred because a copy would refer to the same slot state while keeping resistance
    // filters of its own.
    ZV_BattMonitor_Backend(const ZV_BattMonitor_Backend &) = delete;
    ZV_BattMonitor_Backend &operator=(const ZV_BattMonitor_Backend &) = delete;

    virtual void init() {}
    virtual void read() = 0;
    virtual bool has_time_remaining() const { return false; }
    virtual bool has_consumed_energy() const { return false; }
    virtual bool has_current() const = 0;
    virtual bool has_cell_voltages() const { return false; }
    virtual bool has_temperature() const { return false; }
    virtual bool get_temperature(float &temperature) const;
    virtual bool capacity_remaining_pct(uint8_t &percentage) const;
    virtual bool get_cycle_count(uint16_t &cycles) const { return false; }
    void update_resistance_estimate();
    // Not const, unlike arming_checks: each call starts or clears the voltage timers held in the
    // state.
    ZV_BattMonitor::FailsafeLevel update_failsafes();
    virtual bool reset_remaining(float percentage);
    virtual uint32_t get_mavlink_fault_bitmask() const { return 0; }
    virtual void mppt_set_powered_state(bool power_on) {}

    float voltage_resting_estimate() const;
    bool arming_checks(char *buffer, size_t buflen) const;

    // Consumption over dt us at the state's current and voltage.
    static void update_consumed(ZV_BattMonitor::BattMonitor_State &state, uint32_t dt_us);

protected:
    // What holds at this instant, before any timeout is applied.
    struct FailsafeConditions {
        bool low_voltage;
        bool low_capacity;
        bool critical_voltage;
        bool critical_capacity;
    };
    FailsafeConditions check_failsafe_types() const;

    // Held by reference, so all three must outlive the backend.
    ZV_BattMonitor &_mon;
    ZV_BattMonitor::BattMonitor_State &_state;
    ZV_BattMonitor_Params &_params;

private:
    uint32_t _resistance_timer_ms = 0;
    float _voltage_filt = 0.0f;
    float _current_max_amps = 0.0f;
    float _current_filt_amps = 0.0f;
    float _resistance_voltage_ref = 0.0f;
    float _resistance_current_ref = 0.0f;
};
