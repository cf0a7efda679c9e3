/*
 * Maps the serial ports to protocols and opens each with settings that suit its protocol. The
 * parameters live in one state record per port; init() starts the console, then applies the
 * options and opens the other ports that have a driver. Front ends later look up their port by
 * protocol and instance number, which follows the port order. Baud settings are stored in a short
 * form that map_baudrate() expands whenever a real rate is needed. Two further parameters name a
 * pair of ports for pass-through.
 */
#include "core/frame/ZV_SerialManager.h"

#include <stddef.h>
#include <type_traits>

ZV_SerialManager *ZV_SerialManager::_singleton;

namespace {

constexpr uint32_t CONSOLE_BAUD = 115200;

// A SERIALn_ parameter inside the state record of one port.
#define SERIAL_STATE_PARAM(name, idx, port, field, def)                                                         \
    {                                                                                                           \
        name,                                                                                                   \
            uint32_t(offsetof(ZV_SerialManager, _state) + (port) * sizeof(ZV_SerialManager::UARTState) +         \
                     offsetof(ZV_SerialManager::UARTState, field)),                                             \
            ZV_Param::ParamDefault(float(def)), 0, idx,                                                         \
            std::remove_reference<decltype(ZV_SerialManager::UARTState::field)>::type::vtype                    \
    }

} // namespace

// Each SERIAL_STATE_PARAM row points into the state array by port and field, so "2_BAUD" addresses
// _state[2].baud. The index numbers do not follow the row order, and baud defaults are in short
// form: 57 stands for 57600 and 230 for 230400.
const ZV_Param::GroupInfo ZV_SerialManager::var_info[] = {
    SERIAL_STATE_PARAM("0_BAUD", 0, 0, baud, 115),
    SERIAL_STATE_PARAM("0_PROTOCOL", 11, 0, protocol, SerialProtocol_MAVLink2),
    SERIAL_STATE_PARAM("1_PROTOCOL", 1, 1, protocol, SerialProtocol_MAVLink2),
    SERIAL_STATE_PARAM("1_BAUD", 2, 1, baud, 57),
    SERIAL_STATE_PARAM("2_PROTOCOL", 3, 2, protocol, SerialProtocol_MAVLink2),
    SERIAL_STATE_PARAM("2_BAUD", 4, 2, baud, 57),
    SERIAL_STATE_PARAM("3_PROTOCOL", 5, 3, protocol, SerialProtocol_GPS),
    SERIAL_STATE_PARAM("3_BAUD", 6, 3, baud, 230),
    SERIAL_STATE_PARAM("1_OPTIONS", 13, 1, options, 0),
    SERIAL_STATE_PARAM("2_OPTIONS", 14, 2, options, 0),
    SERIAL_STATE_PARAM("3_OPTIONS", 15, 3, options, 0),
    ZV_GROUPINFO("_PASS1", 22, ZV_SerialManager, _passthru_port1, 0),
    ZV_GROUPINFO("_PASS2", 23, ZV_SerialManager, _passthru_port2, -1),
    ZV_GROUPINFO("_PASSTIMO", 24, ZV_SerialManager, _passthru_timeout, 15),
    ZV_GROUPEND,
};

#undef SERIAL_STATE_PARAM

ZV_SerialManager::ZV_SerialManager()
{
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

// Valid only once a ZV_SerialManager has been built, because the singleton pointer is
// dereferenced.
ZV_SerialManager &ZV::serialmanager()
{
    return *ZV_SerialManager::get_singleton();
}

// Can be called ahead of init() to get the console early; the static flag turns the call inside
// init() into a no-op. The rate is fixed here and does not follow the baud parameter of port 0.
void ZV_SerialManager::init_console()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    ZV_HAL::UARTDriver *console = hal.serial(0);
    if (console != nullptr) {
        console->begin(CONSOLE_BAUD, 128, 512);
    }
}

void ZV_SerialManager::init()
{
    // Pass-through never survives a restart.
    _passthru_port2.set_and_save_ifchanged(-1);

    // Port 0 carries the console and is limited to these two protocols. Any other choice is
    // replaced through set(), without the saving variant used for pass-through above.
    if (_state[0].protocol != SerialProtocol_MAVLink && _state[0].protocol != SerialProtocol_MAVLink2) {
        _state[0].protocol.set(SerialProtocol_MAVLink2);
    }
    _state[0].uart_slot = 0;
    init_console();

    for (uint8_t i = 1; i < SERIALMANAGER_NUM_PORTS; i++) {
        // open_port() uses the driver without testing it, so ports that have none must be left out
        // here.
        if (hal.serial(i) == nullptr) {
            continue;
        }
        _state[i].uart_slot = i;
        set_options(i);
        open_port(i);
    }
}

// Not every case calls begin(): some only rewrite the baud setting or leave the port alone. Where
// the setting is rewritten first, map_baudrate() sees the new value and the user's choice has no
// effect on the line.
void ZV_SerialManager::open_port(uint8_t port)
{
    UARTState &s = _state[port];
    ZV_HAL::UARTDriver *uart = hal.serial(port);
    switch (s.protocol.get()) {
    case SerialProtocol_None:
        uart->disable_rxtx();
        break;
    case SerialProtocol_Console:
    case SerialProtocol_MAVLink:
    case SerialProtocol_MAVLink2:
    case SerialProtocol_MAVLinkHL:
        uart->begin(map_baudrate(s.baud), 128, 256);
        break;
    case SerialProtocol_FrSky_D:
        // Fixed rates: the setting is rewritten so that it shows what the line runs at.
        s.baud.set_and_default(9);
        break;
    case SerialProtocol_FrSky_SPort:
    case SerialProtocol_FrSky_SPort_Passthrough:
        s.baud.set_and_default(57);
        break;
    case SerialProtocol_GPS:
    case SerialProtocol_GPS2:
        uart->begin(map_baudrate(s.baud), 256, 16);
        break;
    case 7:
        s.baud.set_and_default(115);
        uart->begin(115200, 128, 128);
        break;
    case 8:
        s.baud.set_and_default(115);
        uart->begin(map_baudrate(s.baud), 128, 128);
        break;
    case 12:
        // Retired number: the same device now runs as protocol 9.
        s.protocol.set_and_save(SerialProtocol_Rangefinder);
        break;
    case 14:
        s.baud.set_and_default(115);
        uart->begin(map_baudrate(s.baud), 128, 128);
        uart->set_unbuffered_writes(true);
        uart->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case SerialProtocol_Sbus1:
        // SBUS is a 100000 baud line with even parity and two stop bits, so the rate is forced and
        // the framing is set explicitly.
        s.baud.set_and_default(100);
        uart->begin(map_baudrate(s.baud), 16, 32);
        uart->configure_parity(2);
        uart->set_stop_bits(2);
        uart->set_unbuffered_writes(true);
        uart->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case SerialProtocol_ESCTelemetry:
        s.baud.set_and_default(115);
        uart->begin(map_baudrate(s.baud), 30, 30);
        uart->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case 19:
        uart->begin(map_baudrate(s.baud), 128, 128);
        uart->set_unbuffered_writes(true);
        uart->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case 22:
        uart->begin(map_baudrate(s.baud), 128, 128);
        break;
    case SerialProtocol_RCIN:
        // The RC input front end takes the port itself when it has none yet.
        break;
    case 24:
        s.baud.set_default(115);
        uart->begin(map_baudrate(s.baud), 512, 16);
        uart->set_flow_control(ZV_HAL::UARTDriver::FLOW_CONTROL_DISABLE);
        break;
    case 30:
        break;
    default:
        // Protocols without a case of their own use the configured rate and the one-argument form
        // of begin(), which leaves the rest to the driver.
        uart->begin(map_baudrate(s.baud));
        break;
    }
}

// Protocols of one family count as equal, so a search for MAVLink2 also finds a port set to
// MAVLink or MAVLinkHL, and GPS also finds GPS2.
bool ZV_SerialManager::protocol_match(SerialProtocol protocol1, SerialProtocol protocol2)
{
    if (protocol1 == protocol2) {
        return true;
    }
    const auto is_mavlink = [](SerialProtocol p) {
        return p == SerialProtocol_MAVLink || p == SerialProtocol_MAVLink2 || p == SerialProtocol_MAVLinkHL;
    };
    const auto is_gps = [](SerialProtocol p) { return p == SerialProtocol_GPS || p == SerialProtocol_GPS2; };
    return (is_mavlink(protocol1) && is_mavlink(protocol2)) || (is_gps(protocol1) && is_gps(protocol2));
}

// Instances are numbered from 0 over the matching ports in port order. With the default parameters
// ports 0, 1 and 2 are MAVLink instances 0, 1 and 2, and port 3 is GPS instance 0. Changing the
// protocol of one port therefore renumbers the matching ports behind it.
const ZV_SerialManager::UARTState *ZV_SerialManager::find_protocol_instance(SerialProtocol protocol,
                                                                           uint8_t instance) const
{
    uint8_t found = 0;
    for (const UARTState &s : _state) {
        if (protocol_match(protocol, s.get_protocol())) {
            if (found == instance) {
                return &s;
            }
            found++;
        }
    }
    return nullptr;
}

ZV_HAL::UARTDriver *ZV_SerialManager::find_serial(SerialProtocol protocol, uint8_t instance) const
{
    const UARTState *s = find_protocol_instance(protocol, instance);
    if (s == nullptr) {
        return nullptr;
    }
    // The record's position in the array is the port number. The options are applied again before
    // the port is handed out, and the result can still be null when the port has no driver.
    const uint8_t port = uint8_t(s - _state);
    set_options(port);
    return hal.serial(port);
}

// Looks at the settings only, so it can be true for a port without a driver, where find_serial()
// returns null.
bool ZV_SerialManager::have_serial(SerialProtocol protocol, uint8_t instance) const
{
    return find_protocol_instance(protocol, instance) != nullptr;
}

ZV_HAL::UARTDriver *ZV_SerialManager::get_serial_by_id(uint8_t id) const
{
    return id < SERIALMANAGER_NUM_PORTS ? hal.serial(id) : nullptr;
}

bool ZV_SerialManager::set_options(uint8_t port) const
{
    ZV_HAL::UARTDriver *uart = hal.serial(port);
    if (uart == nullptr) {
        return false;
    }
    // A port beyond the state array has no stored options and gets 0.
    const uint16_t options = port < SERIALMANAGER_NUM_PORTS ? uint16_t(_state[port].options.get()) : 0;
    if (!uart->set_options(options)) {
        hal.console->printf("Unable to setup options for Serial%u\n", unsigned(port));
        return false;
    }
    return true;
}

// Needs two valid port numbers that both have drivers; the default of -1 for the second one keeps
// pass-through off. The rates and the timeout are written only on success, but the port pointers
// may already have changed when it returns false.
bool ZV_SerialManager::get_passthru(ZV_HAL::UARTDriver *&port1, ZV_HAL::UARTDriver *&port2, uint8_t &timeout_s,
                                    uint32_t &baud1, uint32_t &baud2) const
{
    const int8_t p1 = _passthru_port1.get();
    const int8_t p2 = _passthru_port2.get();
    if (p1 < 0 || p2 < 0 || p1 >= SERIALMANAGER_NUM_PORTS || p2 >= SERIALMANAGER_NUM_PORTS) {
        return false;
    }
    port1 = hal.serial(uint8_t(p1));
    port2 = hal.serial(uint8_t(p2));
    if (port1 == nullptr || port2 == nullptr) {
        return false;
    }
    baud1 = map_baudrate(_state[p1].baud);
    baud2 = map_baudrate(_state[p2].baud);
    timeout_s = uint8_t(_passthru_timeout.get() < 0 ? 0 : _passthru_timeout.get());
    return true;
}

// Clearing the second port is enough, since get_passthru() needs both, and the choice of the first
// port is kept.
void ZV_SerialManager::disable_passthru()
{
    _passthru_port2.set_and_notify(-1);
}

// Accepts a short code or a full rate. The table is needed for codes that drop digits, such as 57
// for 57600 or 921 for 921600; zero and negative values fall back to 57600.
uint32_t ZV_SerialManager::map_baudrate(int32_t rate)
{
    if (rate <= 0) {
        return 57600;
    }
    switch (rate) {
    case 1:
        return 1200;
    case 2:
        return 2400;
    case 4:
        return 4800;
    case 9:
        return 9600;
    case 19:
        return 19200;
    case 38:
        return 38400;
    case 57:
        return 57600;
    case 100:
        return 100000;
    case 111:
        return 111100;
    case 115:
        return 115200;
    case 230:
        return 230400;
    case 256:
        return 256000;
    case 460:
        return 460800;
    case 500:
        return 500000;
    case 921:
        return 921600;
    case 1500:
        return 1500000;
    // Without this case 2000 would fail the test below and be taken as 2000 baud.
    case 2000:
        return 2000000;
    default:
        break;
    }
    // Unlisted values below 2000 are thousands, so 400 gives 400000, and larger ones are the rate
    // itself, so 38400 stays 38400.
    return rate < 2000 ? uint32_t(rate) * 1000u : uint32_t(rate);
}
