/*
 * Feeds the port's bytes to a hub decoder and files each finished value with its arrival time, as
 * long as the port runs at BAUD.
 */
#include "sim/telemetry/HubListener.h"

#include "platform/kernel/host/host_kernel.h"

namespace zavik {

bool HubListener::last(uint8_t id, uint16_t &value) const
{
    // New values are appended, so the search from the back meets the latest first.
    for (auto it = _heard.rbegin(); it != _heard.rend(); ++it) {
        if (it->value.id == id) {
            value = it->value.value;
            return true;
        }
    }
    return false;
}

void HubListener::keep(const Heard &h)
{
    if (!_keep) {
        // Overwrites in place, so with history off from the start the list grows only when a new
        // id appears.
        for (Heard &old : _heard) {
            if (old.value.id == h.value.id) {
                old = h;
                return;
            }
        }
    }
    _heard.push_back(h);
}

void HubListener::on_config(const mcu::SerialConfig &config)
{
    if (config.baud != 0) {
        _port_baud = config.baud;
    }
}

void HubListener::on_receive(const uint8_t *data, size_t n)
{
    // at another line rate every byte is a framing error
    if (_port_baud != BAUD) {
        return;
    }
    const uint64_t now = zk::host::running() ? zk::now_us64() : 0;
    for (size_t i = 0; i < n; i++) {
        _decoder.feed(data[i]);
    }
    for (const frsky::HubValue &v : _decoder.take()) {
        _heard_count++;
        keep(Heard{now, v});
    }
}

} // namespace zavik
