// A DroneCAN receiver node for the RC input scenarios.
#pragma once

#include <stdint.h>

#include "sim/can/DroneCANPeer.h"

namespace scenario {
// Sends 8 channels as RCInput at 50 Hz from start_us; channel i is base + 10 i. After
// `messages_before_change` messages the status becomes `later_status`.
inline void feed_receiver(zavik::can::DroneCANPeer &node, uint16_t base, uint16_t status, uint8_t quality,
                          uint64_t start_us, uint32_t messages_before_change = UINT32_MAX,
                          uint16_t later_status = 0)
{
    uint32_t sent = 0;
    node.feed(
        [base, status, quality, sent, messages_before_change, later_status](zavik::can::DroneCANPeer &n) mutable {
            dsdl::dronecan_sensors_rc_RCInput m = {};
            m.status = sent++ < messages_before_change ? status : later_status;
            m.quality = quality;
            m.rcin.len = 8;
            for (uint8_t i = 0; i < 8; i++) {
                m.rcin.data[i] = uint16_t(base + 10 * i);
            }
            n.broadcast(m);
        },
        20000, start_us);
}
} // namespace scenario
