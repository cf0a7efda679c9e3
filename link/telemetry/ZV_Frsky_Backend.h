#pragma once

#include <stdint.h>

#include <core/hal/Semaphores.h>
#include <lib/mavlink/generated/mavlink_enums.h>

#include "core/hal/UARTDriver.h"
#include "ZV_Frsky_Encoding.h"
#include "ZV_Frsky_State.h"

// What the D, SPort and passthrough backends share: the port, the unit's state, the values
// derived from it that several answers carry, and one packet a producer wants sent.
class ZV_Frsky_Backend {
public:
    static constexpr uint32_t SPORT_BAUD = 57600;

    // Without a port the packets are fetched through get_telem_data (external data).
    explicit ZV_Frsky_Backend(ZV_HAL::UARTDriver *port) : _port(port) {}
    virtual ~ZV_Frsky_Backend() = default;
    ZV_Frsky_Backend(const ZV_Frsky_Backend &) = delete;
    ZV_Frsky_Backend &operator=(const ZV_Frsky_Backend &) = delete;

    virtual bool init() { return true; }
    // One pass of the "FrSky" thread.
    virtual void send(uint32_t now_ms) = 0;
    virtual uint32_t initial_baud() const { return SPORT_BAUD; }
    virtual void queue_text_message(MAV_SEVERITY severity, const char *text)
    {
        (void)severity;
        (void)text;
    }
    virtual bool get_telem_data(ZV_Frsky_Encoding::sport_packet_t *packets, uint8_t &count, uint8_t max,
                                uint32_t now_ms)
    {
        (void)packets;
        (void)max;
        (void)now_ms;
        count = 0;
        return false;
    }
    virtual bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
    {
        (void)frame;
        (void)appid;
        (void)data;
        return false;
    }

    void set_state(const ZV_Frsky_State &state) { _state = state; }

    // A packet to answer the next poll of its sensor id with; false while another waits.
    bool queue_external_packet(const ZV_Frsky_Encoding::sport_packet_t &packet);

    // Altitude above home in whole metres and hundredths, both 0..65,535.
    struct NavAltitude {
        uint16_t meters, cm;
    };
    // The location as the D hub and SPort answers give it.
    struct Position {
        uint16_t lat_ddmm, lat_frac; // degrees x 100 + minutes, and ten-thousandths of a minute
        char lat_ns;
        uint16_t lon_ddmm, lon_frac;
        char lon_ew;
        uint16_t alt_meters, alt_cm;
        int16_t speed_int;
        uint16_t speed_cm;
    };
    static NavAltitude nav_altitude(const ZV_Frsky_State &state);
    static Position position(const ZV_Frsky_State &state);
    // Yaw in whole degrees, 0..359.
    static uint16_t heading_deg(const ZV_Frsky_State &state);
    // Vertical speed in cm/s.
    static int32_t climb_cms(const ZV_Frsky_State &state);

protected:
    void calc_nav_alt() { _nav_alt = nav_altitude(_state); }
    void calc_gps_position() { _gps = position(_state); }

    bool external_pending();
    // Takes the waiting packet when it is for sensor (any sensor with 0xFF).
    bool take_external_packet(uint8_t sensor, ZV_Frsky_Encoding::sport_packet_t &packet);
    // Answers sensor with the packet waiting for it; false when none waits.
    bool send_external_packet(uint8_t sensor);

    void write_sport(uint8_t frame, uint16_t appid, uint32_t data);

    ZV_HAL::UARTDriver *_port;
    ZV_Frsky_State _state{};
    NavAltitude _nav_alt{};
    Position _gps{};

private:
    HAL_Semaphore _external_sem;
    ZV_Frsky_Encoding::sport_packet_t _external{};
    bool _external_pending = false;
};
