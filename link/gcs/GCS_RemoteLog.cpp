// A link as log streaming uses it: blocks go out between the link's other packets, never
// inside one, and signed when the link signs.
#include "link/gcs/GCS.h"

namespace {

constexpr uint16_t REMOTE_LOG_TXSPACE = 500;

} // namespace

bool GCS_MAVLINK::send_remote_log_block(uint8_t compid, uint8_t seq, const mavlink_remote_log_data_block_t &pkt)
{
    WITH_SEMAPHORE(comm_chan_lock(chan));
    if (locked() || _port == nullptr || txspace() < REMOTE_LOG_TXSPACE) {
        return false;
    }
    // The link's framing and signing, with the stream's own sequence number.
    mavlink_status_t status = *mavlink_get_channel_status(chan);
    status.current_tx_seq = seq;
    mavlink_message_t msg;
    mavlink_msg_remote_log_data_block_encode_status(mavlink_system.sysid, compid, &status, &msg, &pkt);
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    const uint16_t len = mavlink_msg_to_send_buffer(buf, &msg);
    _port->write(buf, len);
    return true;
}
