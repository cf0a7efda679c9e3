/*
 * Answers the link layer from the vehicle's state: mode number, system id, new link objects and
 * SYS_STATUS bits. The stream requests go the other way, towards the tracked vehicle: the two
 * public calls differ only in the stream id, and share one loop that sends REQUEST_DATA_STREAM on
 * the active links at the rate held in the parameters.
 */
#include "vehicle/GCS_Vanemast.h"

#include "vehicle/Vanemast.h"

namespace {

// SYS_STATUS sensor bits: angular-rate control, attitude stabilisation, yaw position.
constexpr uint32_t POINTING_SENSOR_BITS = 0x400 | 0x800 | 0x1000;

// REQUEST_DATA_STREAM ids.
constexpr uint8_t STREAM_RAW_SENSORS_ID = 1;
constexpr uint8_t STREAM_POSITION_ID = 6;
// Payload bytes: a two-byte rate plus one byte each for target system, target component, stream id
// and start/stop.
constexpr uint8_t REQUEST_DATA_STREAM_LEN = 6;

} // namespace

uint32_t GCS_Vanemast::custom_mode() const
{
    return vanemast.get_mode();
}

uint8_t GCS_Vanemast::sysid_this_mav() const
{
    return uint8_t(vanemast.g.sysid_this_mav.get());
}

GCS_MAVLINK *GCS_Vanemast::new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, ZV_HAL::UARTDriver &uart)
{
    return new GCS_MAVLINK_Vanemast(params, uart);
}

void GCS_Vanemast::update_vehicle_sensor_status_flags()
{
    control_sensors_present |= POINTING_SENSOR_BITS;
    control_sensors_enabled |= POINTING_SENSOR_BITS;
    control_sensors_health |= POINTING_SENSOR_BITS;

    // The pre-arm bit: enabled with any check, healthy once the checks are seen to pass.
    const ZV_Arming *arming = ZV_Arming::get_singleton();
    if (arming != nullptr && arming->get_enabled_checks() != 0) {
        control_sensors_enabled |= MAV_SYS_STATUS_PREARM_CHECK;
        // Being armed counts as a pass, so the bit stays healthy in flight or tracking even when
        // the notify flag is down.
        if (hal.util->get_soft_armed() || ZV_Notify::flags.pre_arm_check) {
            control_sensors_health |= MAV_SYS_STATUS_PREARM_CHECK;
        }
    }
}

void GCS_Vanemast::request_datastream_position(uint8_t sysid, uint8_t compid)
{
    request_datastream(sysid, compid, STREAM_POSITION_ID);
}

void GCS_Vanemast::request_datastream_airpressure(uint8_t sysid, uint8_t compid)
{
    request_datastream(sysid, compid, STREAM_RAW_SENSORS_ID);
}

void GCS_Vanemast::request_datastream(uint8_t sysid, uint8_t compid, uint8_t stream_id)
{
    for (uint8_t i = 0; i < num_gcs(); i++) {
        GCS_MAVLINK_Vanemast *link = chan(i);
        if (link == nullptr || !link->is_active()) {
            continue;
        }
        // Held from the room check through the send, so another sender that takes this lock cannot
        // use up the room in between.
        WITH_SEMAPHORE(comm_chan_lock(link->get_chan()));
        if (!link->check_payload_size(REQUEST_DATA_STREAM_LEN)) {
            continue;
        }
        mavlink_msg_request_data_stream_send(link->get_chan(), sysid, compid, stream_id,
                                             uint16_t(vanemast.g.mavlink_update_rate.get()), 1);
    }
}
