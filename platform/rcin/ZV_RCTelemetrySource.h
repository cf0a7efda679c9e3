#pragma once

#include <stdint.h>

/*
 * What the telemetry producers give the decoders that answer their receiver: FrSky SPort
 * packets for FPort and FPort2 (and the MAVlite packets coming up from the ground), and GHST
 * telemetry frames. Without a producer FPort answers with empty packets and GHST stays quiet.
 */
class ZV_RCTelemetrySource {
public:
    virtual ~ZV_RCTelemetrySource() {}

    // The next SPort packet to send; false when there is none.
    virtual bool get_telem_data(uint8_t &frame, uint16_t &appid, uint32_t &data) { return false; }
    // An SPort packet from the ground (prim 0x30 or 0x31).
    virtual void process_rx_data(uint8_t prim, uint16_t appid, uint32_t data) {}

    // True when a GHST frame of this type opens a telemetry slot.
    virtual bool ghst_slot(uint8_t frame_type) { return false; }
    // The GHST frame for the slot (type and payload); fresh asks for new figures.
    virtual bool ghst_frame(bool fresh, uint8_t &type, uint8_t *payload, uint8_t &len) { return false; }
};
