// The chip's serial peripherals and their host bindings.
#include "platform/mcu/sim/DeviceEndpoint.h"
#include "platform/mcu/sim/SerialUrl.h"
#include "platform/mcu/sim/SimSerialPort.h"
#include "platform/mcu/sim/StdioEndpoint.h"
#include "platform/mcu/sim/TcpEndpoint.h"
#include "platform/mcu/sim/UdpEndpoint.h"
#include "platform/mcu/sim/chip_internal.h"
#include "platform/mcu/sim/mcu_sim.h"

namespace mcu {
namespace sim {

namespace {

// The ports are built on first use and live until the program ends. Only the first entry is built
// as USB; an id out of range also selects that entry.
SimSerialPort &port(SerialId id)
{
    static SimSerialPort ports[SERIAL_ID_COUNT] = {
        SimSerialPort(true),  SimSerialPort(false), SimSerialPort(false), SimSerialPort(false),
        SimSerialPort(false), SimSerialPort(false), SimSerialPort(false),
    };
    unsigned i = unsigned(id);
    return ports[i < SERIAL_ID_COUNT ? i : 0];
}

// A null result is not a failure in itself, since it is also the answer for an unbound port. The
// caller has to look at error to tell the two apart.
std::unique_ptr<Endpoint> make_endpoint(const SerialUrl &url, std::string &error)
{
    switch (url.kind) {
    case SerialUrl::Kind::NONE:
        return nullptr;
    case SerialUrl::Kind::STDIO:
        return StdioEndpoint::create();
    case SerialUrl::Kind::TCP_LISTEN:
        return TcpEndpoint::listen(url, error);
    case SerialUrl::Kind::TCP_CONNECT:
        return TcpEndpoint::connect(url);
    case SerialUrl::Kind::UDP_LISTEN:
    case SerialUrl::Kind::UDP_CONNECT:
        return UdpEndpoint::create(url, error);
    }
    return nullptr;
}

} // namespace

void serial_power_up()
{
    for (unsigned i = 0; i < SERIAL_ID_COUNT; i++) {
        port(SerialId(i)).power_up();
    }
}

bool bind_serial(SerialId id, const std::string &url, std::string &error)
{
    SerialUrl parsed;
    if (!SerialUrl::parse(url, parsed, error)) {
        return false;
    }
    // Any text in error after make_endpoint counts as failure, so text left from before must not
    // survive to that test.
    error.clear();
    std::unique_ptr<Endpoint> endpoint = make_endpoint(parsed, error);
    if (!error.empty()) {
        return false;
    }
    // Reached only when everything succeeded; a bad URL or a failed endpoint leaves the earlier
    // binding in place.
    port(id).bind(std::move(endpoint));
    return true;
}

// The port owns the endpoint wrapped around the device. Passing null unbinds the port.
void attach_serial_device(SerialId id, SerialDevice *device)
{
    port(id).bind(device != nullptr ? std::unique_ptr<Endpoint>(new DeviceEndpoint(device)) : nullptr);
}

bool serial_connected(SerialId id)
{
    return port(id).far_end_connected();
}

void set_usb_line_coding(uint32_t baud)
{
    port(SerialId::USB_OTG1).set_line_coding(baud);
}

} // namespace sim

SerialPort &serial_port(SerialId id)
{
    return sim::port(id);
}

// The same object that serial_port returns for this id, seen through the wider interface.
UsbSerial &usb_serial()
{
    return sim::port(SerialId::USB_OTG1);
}

} // namespace mcu
