/*
 * The MAVLink front end of this vehicle: the answers the link layer asks of it, and the
 * stream requests that ask the tracked vehicle for its reports.
 */
#pragma once

#include "link/gcs/GCS.h"
#include "vehicle/GCS_MAVLINK_Vanemast.h"

class GCS_Vanemast : public GCS {
public:
    uint32_t custom_mode() const override;
    MAV_TYPE frame_type() const override { return MAV_TYPE_ANTENNA_POINTING; }
    GCS_MAVLINK_Vanemast *chan(uint8_t ofs) override
    {
        return ofs < _num_gcs ? static_cast<GCS_MAVLINK_Vanemast *>(_chan[ofs]) : nullptr;
    }
    const GCS_MAVLINK_Vanemast *chan(uint8_t ofs) const override
    {
        return ofs < _num_gcs ? static_cast<const GCS_MAVLINK_Vanemast *>(_chan[ofs]) : nullptr;
    }
    uint8_t sysid_this_mav() const override;
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, ZV_HAL::UARTDriver &uart) override;
    void update_vehicle_sensor_status_flags() override;

    // Asks the system for its position stream (6) or its raw-sensor stream (1) on every active
    // link with room for the request.
    void request_datastream_position(uint8_t sysid, uint8_t compid);
    void request_datastream_airpressure(uint8_t sysid, uint8_t compid);

private:
    void request_datastream(uint8_t sysid, uint8_t compid, uint8_t stream_id);
};
