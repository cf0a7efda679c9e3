/*
 * A FrSky D receiver listening to the unit's hub values at 9,600 baud: it decodes each value
 * with its stuffing and keeps it with the time it arrived.
 */
#pragma once

#include <stdint.h>

#include <vector>

#include "platform/mcu/sim/SerialDevice.h"
#include "sim/telemetry/FrskyWire.h"

namespace zavik {

class HubListener : public mcu::sim::SerialDevice {
public:
    static constexpr uint32_t BAUD = 9600;

    struct Heard {
        uint64_t time_us;
        frsky::HubValue value;
    };

    const std::vector<Heard> &heard() const { return _heard; }
    // Every value is kept unless told otherwise; then only the latest of each id (a long run).
    void keep_history(bool keep) { _keep = keep; }
    uint32_t heard_count() const { return _heard_count; }
    // The last value heard for id; false when none was.
    bool last(uint8_t id, uint16_t &value) const;
    uint32_t stray_bytes() const { return _decoder.stray_bytes(); }
    uint32_t stuffed_bytes() const { return _decoder.stuffed_bytes(); }
    uint32_t port_baud() const { return _port_baud; }

    void on_receive(const uint8_t *data, size_t n) override;
    void on_config(const mcu::SerialConfig &config) override;

private:
    void keep(const Heard &h);

    uint32_t _port_baud = 0;
    frsky::HubDecoder _decoder;
    std::vector<Heard> _heard;
    bool _keep = true;
    uint32_t _heard_count = 0;
};

} // namespace zavik
