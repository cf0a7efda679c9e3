#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"

/*
 * Gives each serial port a protocol and a bit rate, opens the ports with rings sized for
 * their protocol, and lets the protocol front ends find the n-th port of a protocol. It also
 * holds the serial pass-through settings that the link layer acts on.
 */
class ZV_SerialManager {
public:
    // Protocol numbers of SERIALn_PROTOCOL that this system uses by name; the start-up table
    // handles a few more by number.
    enum SerialProtocol : int8_t {
        SerialProtocol_None = -1,
        SerialProtocol_Console = 0,
        SerialProtocol_MAVLink = 1,
        SerialProtocol_MAVLink2 = 2,
        SerialProtocol_FrSky_D = 3,
        SerialProtocol_FrSky_SPort = 4,
        SerialProtocol_GPS = 5,
        SerialProtocol_GPS2 = 6,
        SerialProtocol_Rangefinder = 9,
        SerialProtocol_FrSky_SPort_Passthrough = 10,
        SerialProtocol_Sbus1 = 15,
        SerialProtocol_ESCTelemetry = 16,
        SerialProtocol_RCIN = 23,
        SerialProtocol_MAVLinkHL = 43,
    };

    static constexpr uint8_t SERIALMANAGER_NUM_PORTS = 4;
    // Option bit of SERIALn_OPTIONS: the port's MAVLink link is private (not forwarded to).
    static constexpr uint16_t OPTION_MAVLINK_NO_FORWARD = ZV_HAL::UARTDriver::OPTION_MAVLINK_NO_FORWARD;
    static constexpr uint16_t OPTION_NOSTREAMOVERRIDE = ZV_HAL::UARTDriver::OPTION_NOSTREAMOVERRIDE;

    // One port's settings; the three values are its SERIALn_ parameters.
    struct UARTState {
        ZV_Int32 baud;
        ZV_Int16 options;
        ZV_Int8 protocol;
        uint8_t uart_slot;

        SerialProtocol get_protocol() const { return SerialProtocol(protocol.get()); }
        // The port sends MAVLink 2 framing (and may sign).
        bool is_mavlink2() const
        {
            return get_protocol() == SerialProtocol_MAVLink2 || get_protocol() == SerialProtocol_MAVLinkHL;
        }
    };

    ZV_SerialManager();
    ZV_SerialManager(const ZV_SerialManager &) = delete;
    ZV_SerialManager &operator=(const ZV_SerialManager &) = delete;

    static ZV_SerialManager *get_singleton() { return _singleton; }

    // Serial 0 as the console, once.
    void init_console();
    // Opens every port for its protocol.
    void init();

    // The instance-th port (counting from 0, ports in order) whose protocol matches, with its
    // options applied; null when there is none.
    ZV_HAL::UARTDriver *find_serial(SerialProtocol protocol, uint8_t instance) const;
    bool have_serial(SerialProtocol protocol, uint8_t instance) const;
    const UARTState *find_protocol_instance(SerialProtocol protocol, uint8_t instance) const;

    // The driver of port id (0..3), else null.
    ZV_HAL::UARTDriver *get_serial_by_id(uint8_t id) const;

    // Applies SERIALn_OPTIONS (ports 0..9; ports without settings get none).
    bool set_options(uint8_t port) const;

    // The pass-through pair, when both ports are set and exist.
    bool get_passthru(ZV_HAL::UARTDriver *&port1, ZV_HAL::UARTDriver *&port2, uint8_t &timeout_s,
                      uint32_t &baud1, uint32_t &baud2) const;
    // Ends pass-through until it is set again; not saved.
    void disable_passthru();

    // Bit rate of a SERIALn_BAUD code.
    static uint32_t map_baudrate(int32_t rate);
    // Protocols of one family match each other.
    static bool protocol_match(SerialProtocol protocol1, SerialProtocol protocol2);

    const UARTState &state(uint8_t port) const { return _state[port]; }

    static const ZV_Param::GroupInfo var_info[];

private:
    static ZV_SerialManager *_singleton;

    UARTState _state[SERIALMANAGER_NUM_PORTS];
    ZV_Int8 _passthru_port1;
    ZV_Int8 _passthru_port2;
    ZV_Int8 _passthru_timeout;

    void open_port(uint8_t port);
};

namespace ZV {
ZV_SerialManager &serialmanager();
}
