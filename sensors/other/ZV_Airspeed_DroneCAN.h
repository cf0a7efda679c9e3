#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"

/*
 * Airspeed sensors on DroneCAN. No driver object is ever built in this system: the handler
 * of uavcan.equipment.air_data.RawAirData only notes the nodes that report.
 */
class ZV_Airspeed_DroneCAN {
public:
    static constexpr uint16_t RAW_AIR_DATA_ID = 1027;
    static constexpr uint8_t MAX_NODES = 2;

    // The fields of RawAirData used.
    struct RawAirData {
        float differential_pressure;    // Pa
        float static_air_temperature;   // K
    };

    // The subscription's handler, from the DroneCAN thread.
    static void handle_airspeed(uint8_t iface, uint8_t node_id, const RawAirData &msg);

    // For the registry's users and tests: the node in entry i, false when the entry is free.
    static bool registered_node(uint8_t i, uint8_t &iface, uint8_t &node_id);
    static void clear_registry();

    bool get_differential_pressure(float &pressure) const;
    bool get_temperature(float &temperature) const;

private:
    struct DetectedModule {
        bool used;
        uint8_t iface;
        uint8_t node_id;
        ZV_Airspeed_DroneCAN *driver;
    };

    static DetectedModule _detected_modules[MAX_NODES];
    static HAL_Semaphore _registry_sem;

    float _pressure = 0.0f;
    float _temperature = 0.0f;
    bool _have_temperature = false;
    uint32_t _last_sample_time_ms = 0;
};
