#pragma once

#include "link/telemetry/ZV_Frsky_Telem.h"
#include "platform/rcin/ZV_RCTelemetrySource.h"

// Hands the FPort/FPort2 decoders FrSky passthrough packets and takes their uplink packets.
class FrskyRCTelemetry : public ZV_RCTelemetrySource {
public:
    // Everything every FrSky backend shows of the unit: attitude, climb, speeds, wind,
    // position and home, the GPS fix, both batteries, IMU temperature, mode, arming and the
    // radio failsafe.
    static void fill_state(ZV_Frsky_State &state);

    bool get_telem_data(uint8_t &frame, uint16_t &appid, uint32_t &data) override
    {
        ZV_Frsky_Encoding::sport_packet_t packet{};
        uint8_t count = 0;
        if (!ZV_Frsky_Telem::get_telem_data(&packet, count, 1) || count == 0) {
            return false;
        }
        frame = packet.frame;
        appid = packet.appid;
        data = packet.data;
        return true;
    }

    void process_rx_data(uint8_t prim, uint16_t appid, uint32_t data) override
    {
        ZV_Frsky_Telem::set_telem_data(prim, appid, data);
    }
};
