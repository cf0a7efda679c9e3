#pragma once

#include <stdint.h>

#include "ZV_Frsky_Backend.h"

// FrSky SPort: answers the receiver's polls of a few sensor ids, each id going through its
// figures in turn; other ids get a producer's waiting packet.
class ZV_Frsky_SPort : public ZV_Frsky_Backend {
public:
    // Sensor id bytes polled (physical ids 0, 2, 3, 6 and 4).
    enum Sensor : uint8_t { ALTITUDE = 0x00, BATTERY = 0x22, GPS = 0x83, STATUS = 0xC6, RPM = 0xE4 };

    explicit ZV_Frsky_SPort(ZV_HAL::UARTDriver *port) : ZV_Frsky_Backend(port) {}

    void send(uint32_t now_ms) override;

private:
    void answer(uint8_t sensor);
    void answer_gps();

    bool _poll_next = false;
    uint8_t _altitude_call = 0;
    uint8_t _battery_call = 0;
    uint8_t _gps_call = 0;
    uint8_t _status_call = 0;
    bool _alt_used = true;
    bool _gps_used = true;
};
