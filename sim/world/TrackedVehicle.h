/*
 * The vehicle the unit tracks, on a serial port of the chip: it flies its pattern about the
 * unit and speaks MAVLink. It sends HEARTBEAT once a second (and at once to a system it hears
 * for the first time), and GLOBAL_POSITION_INT and SCALED_PRESSURE at the rates a
 * REQUEST_DATA_STREAM asks for (position stream 6, raw-sensor stream 1, or all streams 0; a
 * stop or a rate of 0 ends a stream). Pressure comes from the standard atmosphere at its
 * altitude. What it hears is kept for tests.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/SerialDevice.h"
#include "sim/world/Earth.h"
#include "sim/world/MavlinkWire.h"
#include "sim/world/VehiclePattern.h"

namespace zavik {
namespace world {

class TrackedVehicle : public mcu::sim::SerialDevice {
public:
    struct Settings {
        uint8_t sysid = 1;
        uint8_t compid = 1;
        uint8_t mav_type = 1;  // fixed wing
        VehiclePattern pattern;
        // The pattern's centre (the unit's place); the vehicle's home is there too, so its
        // relative altitude is its height above the unit.
        Geo centre;
        double temperature_offset_c = 0;
        uint16_t max_rate_hz = 50;
    };

    struct HeardHeartbeat {
        uint8_t sysid = 0;
        uint8_t compid = 0;
        mavlink_heartbeat_t msg{};
        uint64_t at_us = 0;
    };

    static constexpr uint8_t STREAM_ALL = 0;
    static constexpr uint8_t STREAM_RAW_SENSORS = 1;
    static constexpr uint8_t STREAM_POSITION = 6;

    explicit TrackedVehicle(const Settings &settings);
    ~TrackedVehicle() override;
    TrackedVehicle(const TrackedVehicle &) = delete;
    TrackedVehicle &operator=(const TrackedVehicle &) = delete;

    // Starts its heartbeat at kernel time now (before or inside a run).
    void start();

    // Where it is and how it moves at a kernel time.
    Geo position(uint64_t now_us) const;
    Vec3 velocity(uint64_t now_us) const;

    // Rates being sent (0: off).
    uint16_t position_rate_hz() const { return _position.rate_hz; }
    uint16_t pressure_rate_hz() const { return _pressure.rate_hz; }
    // Messages sent and heard, by id.
    uint32_t sent(uint32_t msgid) const;
    uint32_t heard(uint32_t msgid) const;
    const std::vector<mavlink_request_data_stream_t> &stream_requests() const { return _requests; }
    // The last HEARTBEAT heard from another system (sysid 0 before any).
    const HeardHeartbeat &last_heartbeat() const { return _heartbeat_heard; }

    const Settings &settings() const { return _s; }

    void on_receive(const uint8_t *data, size_t n) override;

private:
    struct Stream {
        uint16_t rate_hz = 0;
        zk::host::Event event;
        void (TrackedVehicle::*send)() = nullptr;
        TrackedVehicle *owner = nullptr;
    };

    static void heartbeat_event(void *arg);
    static void stream_event(void *arg);
    void set_rate(Stream &s, uint16_t rate_hz);
    void handle(const mavlink_message_t &msg);

    void send_heartbeat();
    void send_position();
    void send_pressure();
    void transmit(uint32_t msgid, const std::vector<uint8_t> &bytes);

    Settings _s;
    MavlinkWire _wire;
    zk::host::Event _heartbeat;
    Stream _position;
    Stream _pressure;
    std::map<uint32_t, uint32_t> _sent;
    std::map<uint32_t, uint32_t> _heard;
    std::vector<mavlink_request_data_stream_t> _requests;
    std::vector<uint8_t> _systems_heard;
    HeardHeartbeat _heartbeat_heard;
    std::vector<mavlink_message_t> _frames;
};

} // namespace world
} // namespace zavik
