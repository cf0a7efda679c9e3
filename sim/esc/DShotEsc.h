/*
 * An ESC on a servo output that reads DShot: it decodes the frames of the timer's update DMA
 * bursts on its pad, checks their bit timing against its protocol rate and their checksum,
 * and spins its motor to the throttle. Commands (values 1..47 with the telemetry bit) are
 * recorded as they arrive. On a wire of its own it answers telemetry requests.
 */
#pragma once

#include <stdint.h>

#include <vector>

#include "platform/mcu/sim/SerialDevice.h"

namespace zavik {
namespace esc {

class DShotEsc {
public:
    static constexpr uint16_t MIN_THROTTLE = 48;
    static constexpr uint16_t MAX_VALUE = 2047;
    static constexpr double MAX_RPM = 20000;

    // output counts from 1, as on the case; bitrate 150,000 .. 1,200,000.
    DShotEsc(uint8_t output, uint32_t bitrate);
    ~DShotEsc();
    DShotEsc(const DShotEsc &) = delete;
    DShotEsc &operator=(const DShotEsc &) = delete;

    uint32_t frames() const { return _frames; }
    uint32_t bad_checksums() const { return _bad_checksums; }
    uint32_t bad_timing() const { return _bad_timing; }
    uint16_t last_value() const { return _last_value; }
    // Throttle values (48..2047) and commands (1..47) in the order they came.
    const std::vector<uint16_t> &throttles() const { return _throttles; }
    const std::vector<uint8_t> &commands() const { return _commands; }
    // Spins with the last throttle; a stop or a command lets it stop.
    double rpm() const;

    // What the ESC reports on its telemetry wire, 10-byte packets at 115,200 bit/s, each in
    // answer to a frame with the telemetry bit set; the RPM is the motor's, on 14 poles.
    struct Telemetry {
        uint8_t temperature_deg;
        uint16_t voltage_cv;
        uint16_t current_ca;
        uint16_t consumption_mah;
    };
    static constexpr uint8_t POLES = 14;
    void answer_telemetry(mcu::sim::SerialDevice *wire, const Telemetry &t)
    {
        _telem_wire = wire;
        _telem = t;
    }
    uint32_t telemetry_requests() const { return _telemetry_requests; }
    static std::vector<uint8_t> telemetry_packet(const Telemetry &t, uint16_t erpm_hundreds);

    // A burst on the timer: decodes this ESC's channel when it is wired there.
    void on_burst(uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t counter_hz, uint32_t period_ticks);

private:
    uint8_t _output;
    uint32_t _bitrate;
    uint8_t _timer = 0;
    uint8_t _channel = 0;
    uint32_t _frames = 0;
    uint32_t _bad_checksums = 0;
    uint32_t _bad_timing = 0;
    uint16_t _last_value = 0;
    std::vector<uint16_t> _throttles;
    std::vector<uint8_t> _commands;
    mcu::sim::SerialDevice *_telem_wire = nullptr;
    Telemetry _telem {};
    uint32_t _telemetry_requests = 0;

    bool decode(const uint32_t *words, uint16_t slots, uint32_t period_ticks, uint16_t &frame) const;
};

} // namespace esc
} // namespace zavik
