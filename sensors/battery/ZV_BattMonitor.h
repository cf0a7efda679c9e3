/*
 * Declares the front end through which the vehicle reads its batteries, together with the state
 * record that each backend fills and the front end reads. Construct one object, set hooks if
 * wanted, call init(), then call read() regularly; the getters reflect the latest read. Backends
 * are reached through a slot index and may be absent, so results come with a bool or a neutral
 * value.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/Functor.h"
#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "sensors/battery/ZV_BattMonitor_Hooks.h"
#include "sensors/battery/ZV_BattMonitor_Params.h"

class ZV_BattMonitor_Backend;

/*
 * The battery monitor front end: nine slots, each with its parameter set and, when its
 * MONITOR parameter selects a type, a backend. Consumption, resistance, failsafes, pre-arm
 * checks and logging are common to every backend.
 */
class ZV_BattMonitor {
    friend class ZV_BattMonitor_Backend;

public:
    // A larger value also needs new BATT_SLOT entries with unused keys, or the added slots have no
    // parameters in the tree.
    static constexpr uint8_t MAX_INSTANCES = 9;
    static constexpr uint8_t MAX_CELLS = 12;
    static constexpr uint16_t CELL_UNKNOWN = 0xFFFF;
    // The largest int8_t, so the first failsafe passes the >= test whatever its priority.
    static constexpr int8_t NO_PRIORITY = 127;

    // Levels are compared as numbers, so they must stay in order of severity.
    enum class FailsafeLevel : uint8_t {
        NONE = 0,
        LOW = 1,
        CRITICAL = 2,
    };

    // MONITOR values.
    enum class Type : int8_t {
        // These numbers are saved as parameter values, so existing ones must keep their meaning.
        NONE = 0,
        ANALOG_VOLTAGE_ONLY = 3,
        ANALOG_VOLTAGE_AND_CURRENT = 4,
        SMBus_Generic = 7,
        UAVCAN_BatteryInfo = 8,
        BLHeliESC = 9,
        Sum = 10,
        SUI3 = 13,
        SUI6 = 14,
        NeoDesign = 15,
        MAXELL = 16,
        Rotoye = 19,
        Analog_Volt_Synthetic_Current = 25,
    };

    struct cells {
        uint16_t cells[MAX_CELLS];
    };

    // One slot's working data, written by its backend and read by the front end. The constructor
    // clears it with memset, so members must be plain data for which zero is a usable start.
    struct BattMonitor_State {
        cells cell_voltages;
        float voltage;
        float current_amps;
        float consumed_mah;
        float consumed_wh;
        uint32_t last_time_micros;
        uint32_t low_voltage_start_ms;
        uint32_t critical_voltage_start_ms;
        float temperature;
        uint32_t temperature_time;
        float voltage_resting_estimate;
        float resistance;
        // The worst level already acted on, not the present condition; the front end only raises
        // it.
        FailsafeLevel failsafe;
        bool healthy;
        bool is_powering_off;
        bool powerOffNotified;
        uint32_t time_remaining;
        bool has_time_remaining;
        uint8_t state_of_health_pct;
        bool has_state_of_health_pct;
        uint8_t instance;
        // The backend's own parameter table, set in its constructor; null means there is none to
        // load.
        const ZV_Param::GroupInfo *var_info;
    };

    FUNCTOR_TYPEDEF(battery_failsafe_handler_fn_t, void, const char *, const int8_t);

    // failsafe_priorities is kept as a pointer, so the array must outlive this object. It lists
    // actions from most to least urgent and ends with -1; null gives every action priority 0.
    ZV_BattMonitor(uint32_t log_battery_bit, battery_failsafe_handler_fn_t battery_failsafe_handler_fn,
                   const int8_t *failsafe_priorities);
    ~ZV_BattMonitor();
    ZV_BattMonitor(const ZV_BattMonitor &) = delete;
    ZV_BattMonitor &operator=(const ZV_BattMonitor &) = delete;

    static ZV_BattMonitor *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    void set_hooks(ZV_BattMonitor_Hooks *hooks);
    ZV_BattMonitor_Hooks &hooks() const { return *_hooks; }

    void init();
    void read();

    uint8_t num_instances() const { return _num_instances; }

    bool healthy(uint8_t instance) const;
    bool healthy() const;
    float voltage(uint8_t instance) const;
    float voltage_resting_estimate(uint8_t instance) const;
    float gcs_voltage(uint8_t instance) const;
    bool current_amps(float &current, uint8_t instance) const;
    bool consumed_mah(float &mah, uint8_t instance) const;
    bool consumed_wh(float &wh, uint8_t instance) const;
    bool time_remaining(uint32_t &seconds, uint8_t instance) const;
    int32_t pack_capacity_mah(uint8_t instance) const;
    bool has_cell_voltages(uint8_t instance) const;
    const cells &get_cell_voltages(uint8_t instance) const;
    bool get_temperature(float &temperature, uint8_t instance) const;
    bool capacity_remaining_pct(uint8_t &percentage, uint8_t instance) const;
    bool get_cycle_count(uint8_t instance, uint16_t &cycles) const;
    uint32_t get_mavlink_fault_bitmask(uint8_t instance) const;
    float get_resistance(uint8_t instance) const;
    // MAV_BATTERY_CHARGE_STATE.
    uint8_t get_mavlink_charge_state(uint8_t instance) const;
    FailsafeLevel failsafe_level(uint8_t instance) const;
    // Stays true after the first failsafe; reset_remaining_mask() doesn't clear it.
    bool has_failsafed() const { return _has_triggered_failsafe; }
    int8_t get_highest_failsafe_priority() const { return _highest_failsafe_priority; }

    bool reset_remaining_mask(uint16_t battery_mask, float percentage);
    void MPPT_set_powered_state(uint8_t instance, bool power_on);
    void MPPT_set_powered_state_to_all(bool power_on);

    bool arming_checks(size_t buflen, char *buffer) const;

    // For the backends: the state and parameters of another slot.
    const BattMonitor_State &state(uint8_t instance) const { return _state[instance]; }
    // Like state(), this has no bounds check: the index must be below MAX_INSTANCES.
    const ZV_BattMonitor_Params &params(uint8_t instance) const { return _params[instance]; }
    ZV_BattMonitor_Params &params(uint8_t instance) { return _params[instance]; }
    // False for a slot while its backend is still in init(), as _num_instances is raised
    // afterwards.
    bool has_backend(uint8_t instance) const { return instance < _num_instances && drivers[instance] != nullptr; }
    ZV_BattMonitor_Backend *backend(uint8_t instance) const { return instance < MAX_INSTANCES ? drivers[instance] : nullptr; }

private:
    ZV_BattMonitor_Backend *create_backend(uint8_t instance);
    void convert_dynamic_param_groups(uint8_t instance);
    void check_failsafes();
    void checkPoweringOff();
    void write_logs(uint8_t instance, uint64_t time_us);

    static ZV_BattMonitor *_singleton;
    static ZV_BattMonitor_Hooks _no_hooks;
    // Never null, since set_hooks() turns null into _no_hooks, so calls need no check.
    ZV_BattMonitor_Hooks *_hooks = &_no_hooks;

    ZV_BattMonitor_Params _params[MAX_INSTANCES];
    BattMonitor_State _state[MAX_INSTANCES];
    // Owned; null marks a slot without a backend, and gaps between used slots are normal.
    ZV_BattMonitor_Backend *drivers[MAX_INSTANCES] = {};
    uint8_t _num_instances = 0;
    // Priority of the most urgent action taken so far; lower numbers are more urgent.
    int8_t _highest_failsafe_priority = NO_PRIORITY;
    bool _has_triggered_failsafe = false;
    uint32_t _log_battery_bit;
    battery_failsafe_handler_fn_t _battery_failsafe_handler_fn;
    const int8_t *_failsafe_priorities;

    // The parameter tree reaches each backend's table through these.
    static const ZV_Param::GroupInfo *backend_var_info[MAX_INSTANCES];
};

namespace ZV {
ZV_BattMonitor &battery();
}
