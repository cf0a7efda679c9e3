/*
 * A device of the simulated world wired to one of the chip's serial ports, in place of a
 * host binding. Both directions are paced at the port's line rate, as for a socket.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mcu/SerialPort.h"

namespace mcu {
namespace sim {

class DeviceEndpoint;

class SerialDevice {
public:
    virtual ~SerialDevice();

    // Bytes from the firmware, handed over as they finish on the line (interrupt context).
    virtual void on_receive(const uint8_t *data, size_t n) = 0;
    // The firmware started the port or changed its settings.
    virtual void on_config(const SerialConfig &) {}

    // Queues bytes towards the firmware; they arrive one frame time after another, starting
    // when the line is free. Callable from threads and interrupt context.
    void send(const uint8_t *data, size_t n);
    // Bytes queued by send that have not yet arrived.
    size_t send_pending() const;

private:
    friend class DeviceEndpoint;
    DeviceEndpoint *_endpoint = nullptr;
};

} // namespace sim
} // namespace mcu
