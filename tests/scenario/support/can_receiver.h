// DroneCAN nodes for the scenarios: an RC receiver and a GNSS receiver's fix.
#pragma once

#include <math.h>
#include <stdint.h>

#include "sim/can/DroneCANPeer.h"
#include "sim/world/Earth.h"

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

// A 3-D fix with 14 satellites at `at`.
inline dsdl::uavcan_equipment_gnss_Fix2 fix_at(const zavik::world::Geo &at)
{
    dsdl::uavcan_equipment_gnss_Fix2 f = {};
    f.latitude_deg_1e8 = int64_t(llround(at.lat_deg * 1e8));
    f.longitude_deg_1e8 = int64_t(llround(at.lon_deg * 1e8));
    f.height_msl_mm = int32_t(at.alt_m * 1000.0);
    f.height_ellipsoid_mm = f.height_msl_mm;
    f.sats_used = 14;
    f.status = 3;
    f.pdop = 1.2f;
    return f;
}

// The dilutions and satellites that go with fix_at.
inline dsdl::uavcan_equipment_gnss_Auxiliary good_aux()
{
    dsdl::uavcan_equipment_gnss_Auxiliary a = {};
    a.hdop = 0.7f;
    a.vdop = 1.1f;
    a.sats_used = 14;
    return a;
}
} // namespace scenario
