#pragma once

#include <stdint.h>

#include "sensors/other/ZV_RangeFinder_Backend.h"

/*
 * A range sensor on DroneCAN (TYPE 24), created for its instance when the first measurement
 * with its ADDR as sensor id arrives, and bound to the interface and node that sent it.
 */
class ZV_RangeFinder_DroneCAN : public ZV_RangeFinder_Backend {
public:
    // uavcan.equipment.range_sensor.Measurement (data type id 1050), the fields used.
    static constexpr uint16_t MEASUREMENT_ID = 1050;
    struct Measurement {
        uint8_t sensor_id;
        uint8_t sensor_type;   // 1 sonar, 2 lidar, 3 radar
        uint8_t reading_type;  // 1 valid range, 2 too close, 3 too far
        float range;           // m
    };

    ZV_RangeFinder_DroneCAN(RangeFinder::RangeFinder_State &state, ZV_RangeFinder_Params &params);

    void update() override;

    // The subscription's handler, from the DroneCAN thread.
    static void handle_measurement(RangeFinder &frontend, uint8_t iface, uint8_t node_id, const Measurement &msg);

protected:
    uint8_t _get_mav_distance_sensor_type() const override { return _sensor_type; }

private:
    static ZV_RangeFinder_DroneCAN *get_dronecan_backend(RangeFinder &frontend, uint8_t iface, uint8_t node_id,
                                                         uint8_t address);

    uint8_t _iface = 0;
    uint8_t _node_id = 0;
    bool _bound = false;
    uint8_t _sensor_type = 4;
    RangeFinder::Status _status = RangeFinder::Status::NoData;
    float _distance_cm = 0.0f;
    bool _new_data = false;
    uint32_t _last_reading_ms = 0;
};
