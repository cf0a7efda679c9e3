/*
 * A FrSky receiver on the unit's SPort wire (half duplex, 57,600 baud): every poll period it
 * sends a start byte and the next sensor id of its list, then reads what comes back until the
 * next poll and decodes it into packets. Uplink packets queued by a test go out in place of a
 * poll of their sensor id, as a radio sends them.
 *
 * Bytes on a port the unit runs at another rate are noise: the model then sends nothing and
 * hears nothing.
 */
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/SerialDevice.h"
#include "sim/telemetry/FrskyWire.h"

namespace zavik {

class SPortReceiver : public mcu::sim::SerialDevice {
public:
    static constexpr uint32_t BAUD = 57600;
    static constexpr uint32_t POLL_PERIOD_US = 12000;

    struct Answer {
        uint64_t time_us; // when it arrived
        uint8_t sensor;   // sensor id byte polled
        frsky::SPortPacket packet;
    };

    // sensors: the sensor id bytes polled in turn, one every poll period.
    explicit SPortReceiver(std::vector<uint8_t> sensors, uint32_t poll_period_us = POLL_PERIOD_US);
    ~SPortReceiver() override;

    void power_on();
    void power_off();

    // Sent on the next poll of sensor instead of the poll alone.
    void send_uplink(uint8_t sensor, const frsky::SPortPacket &packet);

    const std::vector<Answer> &answers() const { return _answers; }
    // Every answer is kept unless told otherwise (a long run counts them only).
    void keep_answers(bool keep) { _keep = keep; }
    uint32_t answer_count() const { return _answer_count; }
    uint32_t polls() const { return _polls; }
    // Polls that got more than one frame back, and frames that failed their checksum.
    uint32_t crowded_polls() const { return _crowded; }
    uint32_t bad_frames() const { return _decoder.bad_frames(); }
    uint32_t port_baud() const { return _port_baud; }

    void on_receive(const uint8_t *data, size_t n) override;
    void on_config(const mcu::SerialConfig &config) override;

private:
    static void poll_event(void *arg);
    void finish_poll();
    void poll();

    struct Uplink {
        uint8_t sensor;
        frsky::SPortPacket packet;
    };

    const std::vector<uint8_t> _sensors;
    const uint32_t _period_us;
    size_t _next = 0;
    bool _powered = false;
    zk::host::Event _event;
    uint32_t _port_baud = 0;
    uint32_t _polls = 0;
    uint32_t _crowded = 0;
    uint8_t _polled = 0;
    uint32_t _answered = 0; // frames that answered the current poll
    bool _awaiting = false;
    frsky::SPortDecoder _decoder;
    std::vector<Answer> _answers;
    bool _keep = true;
    uint32_t _answer_count = 0;
    std::deque<Uplink> _uplinks;
};

} // namespace zavik
