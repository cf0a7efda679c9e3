#pragma once

#include <stdint.h>

#include "sensors/compass/ZV_Compass_Backend.h"

class ZV_DroneCAN;

/*
 * Magnetometers on the CAN bus. The DroneCAN node subscribes to MagneticFieldStrength
 * (1001) and MagneticFieldStrength2 (1002) and hands every message to handle_magnetic_field
 * from its own thread; modules seen there become drivers when the front end probes them.
 */
class ZV_Compass_DroneCAN : public ZV_Compass_Backend {
public:
    static constexpr uint8_t MAX_MODULES = 3;
    static constexpr uint16_t MAGNETIC_FIELD_STRENGTH_ID = 1001;
    static constexpr uint16_t MAGNETIC_FIELD_STRENGTH2_ID = 1002;

    // A driver for module index when it has been heard and has none yet.
    static ZV_Compass_Backend *probe(uint8_t index);

    // One message: sensor id 0 for MagneticFieldStrength; field in gauss.
    static void handle_magnetic_field(ZV_DroneCAN *node, uint8_t driver_index, uint8_t node_id, uint8_t sensor_id,
                                      const Vector3f &field_ga);

    // The detected modules, for the replacement logic of the front end.
    static uint32_t module_dev_id(uint8_t index);
    static bool module_has_driver(uint8_t index);
    // Forgets every module (a new start of the node, and tests).
    static void reset_registry();

    void read() override;

private:
    explicit ZV_Compass_DroneCAN(uint32_t dev_id) : _devid(dev_id) {}
    void handle_sample(const Vector3f &field_mgauss);

    struct Module {
        ZV_DroneCAN *node;
        uint8_t node_id;
        uint8_t sensor_id;
        ZV_Compass_DroneCAN *driver;
        uint32_t devid;
    };
    static Module _modules[MAX_MODULES];
    static HAL_Semaphore &registry_sem();

    uint32_t _devid;
    uint8_t _instance = 0;
};
