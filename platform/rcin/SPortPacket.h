#pragma once

#include <stdint.h>

#include "platform/rcin/ZV_RCTelemetrySource.h"

// One FrSky SPort packet waiting for the receiver's next telemetry request.
struct SPortPacket {
    bool available = false;
    uint8_t frame = 0;
    uint16_t appid = 0;
    uint32_t data = 0;

    // Takes the producer's next packet, an empty one when it has none (or there is none).
    void prepare(ZV_RCTelemetrySource *telemetry)
    {
        frame = 0;
        appid = 0;
        data = 0;
        if (telemetry == nullptr || !telemetry->get_telem_data(frame, appid, data)) {
            frame = 0;
            appid = 0;
            data = 0;
        }
        available = true;
    }

    // Frame byte, application id and data, little-endian: 7 bytes.
    void put(uint8_t *out) const
    {
        out[0] = frame;
        out[1] = uint8_t(appid);
        out[2] = uint8_t(appid >> 8);
        for (uint8_t i = 0; i < 4; i++) {
            out[3 + i] = uint8_t(data >> (8 * i));
        }
    }
};
