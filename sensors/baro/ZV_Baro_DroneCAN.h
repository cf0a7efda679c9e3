#pragma once

#include <stdint.h>

#include "sensors/baro/ZV_Baro_Backend.h"

class ZV_DroneCAN;

/*
 * Barometers on the CAN bus. The DroneCAN node subscribes to StaticPressure (1028) and
 * StaticTemperature (1029) and hands each message to the handlers from its own thread;
 * nodes heard there become drivers when the front end probes at start-up.
 */
class ZV_Baro_DroneCAN : public ZV_Baro_Backend {
public:
    static constexpr uint8_t MAX_NODES = 3;
    static constexpr uint16_t STATIC_PRESSURE_ID = 1028;
    static constexpr uint16_t STATIC_TEMPERATURE_ID = 1029;

    static ZV_Baro_Backend *probe(ZV_Baro &baro);
    static void handle_pressure(ZV_DroneCAN *node, uint8_t driver_index, uint8_t node_id, float pressure_pa);
    static void handle_temperature(ZV_DroneCAN *node, uint8_t node_id, float temperature_k);
    static void reset_registry();

    void update() override;

private:
    explicit ZV_Baro_DroneCAN(ZV_Baro &baro) : ZV_Baro_Backend(baro) {}

    struct Entry {
        ZV_DroneCAN *node;
        uint8_t driver_index;
        uint8_t node_id;
        ZV_Baro_DroneCAN *driver;
    };
    static Entry _registry[MAX_NODES];
    static HAL_Semaphore &registry_sem();
    static ZV_Baro_DroneCAN *find_driver(ZV_DroneCAN *node, uint8_t node_id, bool create, uint8_t driver_index);

    uint8_t _instance = 0;
    float _pressure_sum = 0.0f;
    uint32_t _pressure_count = 0;
    float _temperature = 0.0f;
    bool _new_data = false;
};
