#pragma once

#include <stdint.h>

#include "lib/piccolocan/packets.h"

// One PiccoloCAN device on the bus: takes the frames addressed from it, knows when it last
// spoke.
class ZV_PiccoloCAN_Device {
public:
    virtual ~ZV_PiccoloCAN_Device() {}
    // True when the frame was a packet of this device kind; it then counts as heard.
    virtual bool handle_can_frame(const piccolo::Packet &frame) = 0;
    virtual bool is_enabled() const { return false; }
    // Heard within the last timeout_ms; every device counts as heard for the first timeout_ms
    // after start, before anything could have been.
    bool is_connected(int64_t timeout_ms) const;

protected:
    void mark_heard();

    uint64_t _last_rx_msg_timestamp = 0;
};
