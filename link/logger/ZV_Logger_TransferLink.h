#pragma once

#include <stdint.h>

#include "lib/mavlink/mavlink.h"

/*
 * A ground-station link as log download sees it. The link layer's links implement it, so
 * that the logger needs nothing else of that layer.
 */
class ZV_Logger_TransferLink {
public:
    virtual ~ZV_Logger_TransferLink() {}
    // Room for one packet of the payload length (counted as out of space when not) and a
    // ground station that has seen this link's HEARTBEAT lately.
    virtual bool log_transfer_ready(uint16_t payload_len) = 0;
    // LOG_DATA packets one download step may send on this link.
    virtual uint16_t log_transfer_packets_per_step() = 0;
    virtual void log_transfer_text(MAV_SEVERITY severity, const char *text) = 0;
    virtual void send_log_entry(uint16_t id, uint16_t num_logs, uint16_t last_log_num, uint32_t time_utc,
                                uint32_t size) = 0;
    virtual void send_log_data(uint16_t id, uint32_t ofs, uint8_t count, const uint8_t *data) = 0;
    // A REMOTE_LOG_DATA_BLOCK from the given component with the stream's own packet sequence
    // number (the link's stays as it is), framed and written under the link's send lock; false
    // when serial control holds the port or it lacks 500 bytes of room.
    virtual bool send_remote_log_block(uint8_t compid, uint8_t seq, const mavlink_remote_log_data_block_t &pkt)
    {
        return false;
    }
};
