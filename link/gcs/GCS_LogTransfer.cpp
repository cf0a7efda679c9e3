// A link as log download uses it.
#include "link/gcs/GCS.h"

namespace {

constexpr uint32_t HEARTBEAT_FRESH_MS = 3000;
constexpr uint16_t PACKETS_PER_STEP_USB = 250;
constexpr uint16_t PACKETS_PER_STEP_FLOW_CONTROL = 10;

} // namespace

bool GCS_MAVLINK::log_transfer_ready(uint16_t payload_len)
{
    if (!check_payload_size(payload_len)) {
        return false;
    }
    // This is when the link last sent its own heartbeat, so log data pauses if heartbeats fail to
    // go out: an age of 3000 ms still passes, 3001 does not.
    return ZV_HAL::millis() - _last_heartbeat_time_ms <= HEARTBEAT_FRESH_MS;
}

uint16_t GCS_MAVLINK::log_transfer_packets_per_step()
{
    if (chan == MAVLINK_COMM_0 && hal.gpio->usb_connected()) {
        return PACKETS_PER_STEP_USB;
    }
    return have_flow_control() ? PACKETS_PER_STEP_FLOW_CONTROL : 1;
}

void GCS_MAVLINK::log_transfer_text(MAV_SEVERITY severity, const char *text)
{
    // Passed as an argument, so that a percent sign in the text is not taken as a format.
    send_text(severity, "%s", text);
}

void GCS_MAVLINK::send_log_entry(uint16_t id, uint16_t num_logs, uint16_t last_log_num, uint32_t time_utc,
                                 uint32_t size)
{
    // Room is not checked here; log_transfer_ready has to be asked first.
    WITH_SEMAPHORE(comm_chan_lock(chan));
    mavlink_msg_log_entry_send(chan, id, num_logs, last_log_num, time_utc, size);
}

void GCS_MAVLINK::send_log_data(uint16_t id, uint32_t ofs, uint8_t count, const uint8_t *data)
{
    WITH_SEMAPHORE(comm_chan_lock(chan));
    mavlink_msg_log_data_send(chan, id, ofs, count, data);
}
