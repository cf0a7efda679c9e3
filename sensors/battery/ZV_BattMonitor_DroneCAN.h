#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"
#include "sensors/battery/ZV_BattMonitor_Backend.h"

/*
 * The DroneCAN node a bus battery is heard on, as its backend sees it: one per node, so its
 * address tells the buses apart, and the one request a battery makes of it.
 */
class ZV_BattMonitor_DroneCAN_Bus {
public:
    virtual uint8_t bus_index() const = 0;
    // mppt.OutputEnable to node_id; false when it could not be queued.
    virtual bool request_mppt_output(uint8_t node_id, bool on) = 0;

protected:
    ~ZV_BattMonitor_DroneCAN_Bus() {}
};

/*
 * A battery on the CAN bus reporting BatteryInfo, its auxiliary figures (cells, cycles) and,
 * for a solar charger, the MPPT stream. The DroneCAN node hands each message to the handlers
 * from its own thread; the slot it binds to takes the readings in read().
 */
class ZV_BattMonitor_DroneCAN : public ZV_BattMonitor_Backend {
public:
    static constexpr uint8_t SOC_UNKNOWN = 127;

    ZV_BattMonitor_DroneCAN(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                            ZV_BattMonitor_Params &params, uint8_t instance);
    ~ZV_BattMonitor_DroneCAN() override;

    static const ZV_Param::GroupInfo var_info[];

    struct BatteryInfo {
        float temperature_k;
        float voltage;
        float current;
        float remaining_wh;
        float full_wh;
        uint8_t state_of_health_pct;
        uint8_t state_of_charge_pct;
        uint8_t battery_id;
    };
    struct BatteryInfoAux {
        const float *voltage_cell;
        uint8_t num_cells;
        uint16_t cycle_count;
        float nominal_voltage;
        bool is_powering_off;
        uint8_t battery_id;
    };
    struct MpptStream {
        uint8_t fault_flags;
        int8_t temperature_c;
        float input_voltage;
        float input_current;
        float output_voltage;
        float output_current;
    };
    // From the node's thread. A message goes to the slot bound to that node, else to the
    // first free slot whose serial number matches the battery id (or is negative).
    static void handle_battery_info(ZV_BattMonitor_DroneCAN_Bus *bus, uint8_t node_id, const BatteryInfo &msg);
    static void handle_battery_info_aux(ZV_BattMonitor_DroneCAN_Bus *bus, uint8_t node_id,
                                        const BatteryInfoAux &msg);
    static void handle_mppt_stream(ZV_BattMonitor_DroneCAN_Bus *bus, uint8_t node_id, const MpptStream &msg);
    static void handle_mppt_output_response(ZV_BattMonitor_DroneCAN_Bus *bus, uint8_t node_id, bool enabled);

    void read() override;
    bool has_current() const override { return true; }
    bool has_consumed_energy() const override { return true; }
    bool has_time_remaining() const override { return _state.has_time_remaining; }
    bool has_cell_voltages() const override { return _has_cell_voltages; }
    bool has_temperature() const override { return _have_temperature; }
    bool get_temperature(float &temperature) const override;
    bool capacity_remaining_pct(uint8_t &percentage) const override;
    bool get_cycle_count(uint16_t &cycles) const override;
    bool reset_remaining(float percentage) override;
    uint32_t get_mavlink_fault_bitmask() const override;
    void mppt_set_powered_state(bool power_on) override;

private:
    static ZV_BattMonitor_DroneCAN *get_dronecan_backend(ZV_BattMonitor_DroneCAN_Bus *bus, uint8_t node_id,
                                                         uint8_t battery_id);
    static ZV_BattMonitor_DroneCAN *split_aux_slot(uint8_t battery_id);
    void update_interim_state(float voltage, float current, float temperature_k, uint8_t soc, uint8_t soh);
    void update_aux(const BatteryInfoAux &msg);
    void update_mppt(const MpptStream &msg);
    void check_mppt_power_state();
    bool use_CAN_SoC() const;

    // The slots of this type, by slot number; the node's thread looks them up.
    static ZV_BattMonitor_DroneCAN *_slots[ZV_BattMonitor::MAX_INSTANCES];

    ZV_Float _curr_mult;

    mutable HAL_Semaphore _sem_battmon;
    ZV_BattMonitor_DroneCAN_Bus *_bus = nullptr;
    uint8_t _node_id = 0;
    uint8_t _instance;

    // Filled by the node's thread, copied into the slot by read().
    ZV_BattMonitor::BattMonitor_State _interim_state = {};
    uint8_t _soc = SOC_UNKNOWN;
    uint16_t _cycle_count = 0;
    float _remaining_wh = 0.0f;
    float _full_wh = 0.0f;
    bool _interim_has_cells = false;
    bool _interim_has_time_remaining = false;
    bool _has_battery_info_aux = false;
    // The main thread's copy of what read() took in.
    bool _has_cell_voltages = false;
    bool _have_temperature = false;

    struct {
        bool is_detected;
        uint8_t fault_flags;
        bool powered_state;
        bool request_pending;
        bool requested_state;
        uint32_t request_ms;
        bool was_armed;
    } _mppt = {};
};
