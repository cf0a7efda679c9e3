#pragma once

#include <stdint.h>

#include "lib/dronecan/generated/dsdl_types.h"
#include "lib/dronecan/object.h"

/*
 * The subscriptions of the sensors the unit only takes samples from (airspeed, range finder),
 * handed to their front ends' DroneCAN backends.
 */
class ZV_DroneCAN_OtherSensors {
public:
    explicit ZV_DroneCAN_OtherSensors(uint8_t driver_index);
    ZV_DroneCAN_OtherSensors(const ZV_DroneCAN_OtherSensors &) = delete;
    ZV_DroneCAN_OtherSensors &operator=(const ZV_DroneCAN_OtherSensors &) = delete;

private:
    static void handle_airspeed(void *ctx, const CanardRxTransfer &t,
                                const dsdl::uavcan_equipment_air_data_RawAirData &msg);
    static void handle_range(void *ctx, const CanardRxTransfer &t,
                             const dsdl::uavcan_equipment_range_sensor_Measurement &msg);

    uint8_t _driver_index;
    Canard::Subscriber<dsdl::uavcan_equipment_air_data_RawAirData> _airspeed_sub;
    Canard::Subscriber<dsdl::uavcan_equipment_range_sensor_Measurement> _measurement_sub;
};
