#pragma once

#include <stdint.h>

#include "ZV_Frsky_Backend.h"

// FrSky D: hub values pushed to the receiver at 9,600 baud, the fast group every 200 ms and
// the heading and position every second.
class ZV_Frsky_D : public ZV_Frsky_Backend {
public:
    static constexpr uint32_t BAUD = 9600;
    static constexpr uint32_t FAST_PERIOD_MS = 200;
    static constexpr uint32_t SLOW_PERIOD_MS = 1000;

    enum HubId : uint8_t {
        GPS_ALT = 0x01,
        MODE = 0x02,
        FUEL = 0x04,
        SATS_FIX = 0x05,
        GPS_ALT_CM = 0x09,
        NAV_ALT = 0x10,
        SPEED = 0x11,
        LON = 0x12,
        LAT = 0x13,
        HEADING = 0x14,
        SPEED_CM = 0x19,
        LON_FRAC = 0x1A,
        LAT_FRAC = 0x1B,
        NAV_ALT_CM = 0x21,
        LON_EW = 0x22,
        LAT_NS = 0x23,
        CURRENT = 0x28,
        VOLTAGE = 0x39,
    };

    explicit ZV_Frsky_D(ZV_HAL::UARTDriver *port) : ZV_Frsky_Backend(port) {}

    uint32_t initial_baud() const override { return BAUD; }
    void send(uint32_t now_ms) override;

private:
    void send_fast();
    void send_slow();
    void send_value(uint8_t id, uint16_t value);

    uint32_t _last_fast_ms = 0;
    uint32_t _last_slow_ms = 0;
    bool _started = false;
};
