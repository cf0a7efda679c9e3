// A serial port wired to a simulated device of the world.
#pragma once

#include <deque>

#include "platform/mcu/sim/Endpoint.h"
#include "platform/mcu/sim/SerialDevice.h"

namespace mcu {
namespace sim {

class DeviceEndpoint final : public Endpoint {
public:
    explicit DeviceEndpoint(SerialDevice *device);
    ~DeviceEndpoint() override;

    void open(EndpointListener *listener) override { _listener = listener; }
    void close() override;
    void configure(const SerialConfig &config) override;
    bool connected() const override { return _device != nullptr; }
    size_t send(const uint8_t *data, size_t n) override;
    size_t receive(uint8_t *buf, size_t n) override;
    void want_read(bool on) override { _want_read = on; }
    // send hands over all bytes at once, so the port never has to wait for room.
    void want_write(bool) override {}

    // From the device.
    void push(const uint8_t *data, size_t n);
    size_t pending() const { return _pending.size(); }
    void device_gone() { _device = nullptr; }

private:
    // Not owned. Null once the device is destroyed, which configure and send check before each
    // use.
    SerialDevice *_device;
    // Bytes from the device that receive has not fetched yet, oldest first; push sets no limit on
    // its length.
    std::deque<uint8_t> _pending;
    bool _want_read = false;
    EndpointListener *_listener = nullptr;
};

} // namespace sim
} // namespace mcu
