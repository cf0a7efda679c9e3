/*
 * The far end of a serial port: a host socket, standard I/O or a simulated device. The port
 * paces the bytes; the endpoint only moves them and says when it can move more.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mcu/SerialPort.h"

namespace mcu {
namespace sim {

// Notifications from an endpoint, in interrupt context.
class EndpointListener {
public:
    virtual void endpoint_readable() = 0;
    virtual void endpoint_writable() = 0;
    virtual void endpoint_link_changed() = 0;

protected:
    ~EndpointListener() = default;
};

class Endpoint {
public:
    virtual ~Endpoint() = default;

    // Starts serving the listener (watching descriptors); close stops that. The binding
    // itself (a listening socket, an established connection) outlives a close.
    virtual void open(EndpointListener *listener) = 0;
    virtual void close() = 0;
    virtual void configure(const SerialConfig &) {}

    virtual bool connected() const = 0;
    // Hands bytes to the far end; returns how many it took. With no peer they are all taken
    // and lost; fewer means the peer is full, and endpoint_writable follows once
    // want_write(true) was asked.
    virtual size_t send(const uint8_t *data, size_t n) = 0;
    // Bytes the far end has for us now; after 0, want_read(true) makes endpoint_readable follow.
    virtual size_t receive(uint8_t *buf, size_t n) = 0;
    virtual void want_read(bool on) = 0;
    virtual void want_write(bool on) = 0;
};

} // namespace sim
} // namespace mcu
