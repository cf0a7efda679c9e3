/*
 * Each subscription is set up with this object as its context, so the static handlers can cast the
 * context back to reach the driver index. A decoded message is cut down to the fields its backend
 * takes and passed on in the same call, together with the driver index and the sender's node id.
 * No sample is kept here.
 */
#include "core/can/ZV_DroneCAN_OtherSensors.h"

#include "sensors/other/RangeFinder.h"
#include "sensors/other/ZV_Airspeed_DroneCAN.h"
#include "sensors/other/ZV_RangeFinder_DroneCAN.h"

ZV_DroneCAN_OtherSensors::ZV_DroneCAN_OtherSensors(uint8_t driver_index)
    : _driver_index(driver_index), _airspeed_sub(driver_index, handle_airspeed, this),
      _measurement_sub(driver_index, handle_range, this)
{
}

void ZV_DroneCAN_OtherSensors::handle_airspeed(void *ctx, const CanardRxTransfer &t,
                                               const dsdl::uavcan_equipment_air_data_RawAirData &msg)
{
    const ZV_DroneCAN_OtherSensors *self = static_cast<const ZV_DroneCAN_OtherSensors *>(ctx);
    const ZV_Airspeed_DroneCAN::RawAirData data{msg.differential_pressure, msg.static_air_temperature};
    ZV_Airspeed_DroneCAN::handle_airspeed(self->_driver_index, t.source_node_id, data);
}

void ZV_DroneCAN_OtherSensors::handle_range(void *ctx, const CanardRxTransfer &t,
                                            const dsdl::uavcan_equipment_range_sensor_Measurement &msg)
{
    // The range finder is looked up for every message, and a measurement that arrives while there
    // is none is dropped.
    RangeFinder *rangefinder = ZV::rangefinder();
    if (rangefinder == nullptr) {
        return;
    }
    const ZV_DroneCAN_OtherSensors *self = static_cast<const ZV_DroneCAN_OtherSensors *>(ctx);
    const ZV_RangeFinder_DroneCAN::Measurement m{msg.sensor_id, msg.sensor_type, msg.reading_type, msg.range};
    ZV_RangeFinder_DroneCAN::handle_measurement(*rangefinder, self->_driver_index, t.source_node_id, m);
}
