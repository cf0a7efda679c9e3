#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "sensors/battery/ZV_BattMonitor_Backend.h"

class ZV_DroneCAN;

/*
 * A battery on the CAN bus reporting BatteryInfo. The DroneCAN node hands each message to
 * handle_battery_info from its own thread; the slot it binds to takes the readings in read().
 */
class ZV_BattMonitor_DroneCAN : public ZV_BattMonitor_Backend {
public:
    static constexpr uint8_t SOC_UNKNOWN = 127;

    ZV_BattMonitor_DroneCAN(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                            ZV_BattMonitor_Params &params, uint8_t instance);
    ~ZV_BattMonitor_DroneCAN() override;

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
    // One BatteryInfo from node_id: to the slot bound to that node, else to the first free
    // slot whose serial number matches the battery id (or is negative).
    static void handle_battery_info(ZV_DroneCAN *node, uint8_t node_id, const BatteryInfo &msg);

    void read() override;
    bool has_current() const override { return true; }
    bool has_temperature() const override { return _have_temperature; }
    bool capacity_remaining_pct(uint8_t &percentage) const override;
    bool get_temperature(float &temperature) const override;

private:
    static ZV_BattMonitor_DroneCAN *get_dronecan_backend(ZV_DroneCAN *node, uint8_t node_id, uint8_t battery_id);
    void update_interim(const BatteryInfo &msg);

    // The slots of this type, by slot number; the node's thread looks them up.
    static ZV_BattMonitor_DroneCAN *_slots[ZV_BattMonitor::MAX_INSTANCES];

    HAL_Semaphore _sem_battmon;
    ZV_DroneCAN *_node = nullptr;
    uint8_t _node_id = 0;
    uint8_t _instance;

    // Filled by the node's thread, taken by read().
    struct {
        float voltage;
        float current;
        float temperature_c;
        uint32_t last_update_us;
        bool healthy;
        uint8_t state_of_health_pct;
        bool has_state_of_health;
    } _interim = {};
    uint8_t _soc = SOC_UNKNOWN;
    float _remaining_wh = 0.0f;
    float _full_wh = 0.0f;
    bool _have_temperature = false;
    uint32_t _last_read_us = 0;
};
