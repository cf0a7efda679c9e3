/*
 * Joins a serial port to a simulated device. What the port sends goes straight to the device's
 * on_receive, while what the device sends waits in a queue until the port collects it with
 * receive. Device and endpoint hold plain pointers to each other, and whichever is destroyed first
 * clears the other's, so the survivor drops its traffic.
 */
#include "platform/mcu/sim/DeviceEndpoint.h"

#include <algorithm>

#include "platform/mcu/sim/Critical.h"

namespace mcu {
namespace sim {

DeviceEndpoint::DeviceEndpoint(SerialDevice *device) : _device(device)
{
    _device->_endpoint = this;
}

DeviceEndpoint::~DeviceEndpoint()
{
    if (_device != nullptr) {
        _device->_endpoint = nullptr;
    }
}

void DeviceEndpoint::close()
{
    // Only the notifications stop here. _pending is kept, so bytes queued before a close can still
    // be received afterwards.
    _listener = nullptr;
    _want_read = false;
}

void DeviceEndpoint::configure(const SerialConfig &config)
{
    if (_device != nullptr) {
        _device->on_config(config);
    }
}

size_t DeviceEndpoint::send(const uint8_t *data, size_t n)
{
    if (_device != nullptr) {
        _device->on_receive(data, n);
    }
    return n;
}

size_t DeviceEndpoint::receive(uint8_t *buf, size_t n)
{
    size_t k = std::min(n, _pending.size());
    std::copy_n(_pending.begin(), k, buf);
    _pending.erase(_pending.begin(), _pending.begin() + long(k));
    return k;
}

void DeviceEndpoint::push(const uint8_t *data, size_t n)
{
    Critical lock;
    _pending.insert(_pending.end(), data, data + n);
    if (_want_read && _listener != nullptr && n > 0) {
        _listener->endpoint_readable();
    }
}

SerialDevice::~SerialDevice()
{
    if (_endpoint != nullptr) {
        _endpoint->device_gone();
    }
}

void SerialDevice::send(const uint8_t *data, size_t n)
{
    if (_endpoint != nullptr) {
        _endpoint->push(data, n);
    }
}

size_t SerialDevice::send_pending() const
{
    Critical lock;
    return _endpoint != nullptr ? _endpoint->pending() : 0;
}

} // namespace sim
} // namespace mcu
