/*
 * Runs a poll cycle from one kernel event: each firing closes the previous poll, sends the next
 * and schedules itself a period later. Between firings on_receive decodes the answer and files it
 * under the sensor in _polled. _awaiting joins the two halves: bytes are taken only while a bare
 * poll is open.
 */
#include "sim/telemetry/SPortReceiver.h"

#include <utility>

namespace zavik {

namespace {

uint64_t now_us()
{
    return zk::host::running() ? zk::now_us64() : 0;
}

} // namespace

SPortReceiver::SPortReceiver(std::vector<uint8_t> sensors, uint32_t poll_period_us)
    : _sensors(std::move(sensors)), _period_us(poll_period_us)
{
}

SPortReceiver::~SPortReceiver()
{
    // The scheduled event carries a pointer to this object, so it must not outlive it.
    power_off();
}

void SPortReceiver::power_on()
{
    _powered = true;
    zk::host::schedule(_event, now_us(), poll_event, this);
}

void SPortReceiver::power_off()
{
    _powered = false;
    if (_event.pending) {
        zk::host::cancel(_event);
    }
}

void SPortReceiver::send_uplink(uint8_t sensor, const frsky::SPortPacket &packet)
{
    _uplinks.push_back(Uplink{sensor, packet});
}

void SPortReceiver::on_config(const mcu::SerialConfig &config)
{
    if (config.baud != 0) {
        _port_baud = config.baud;
    }
}

void SPortReceiver::on_receive(const uint8_t *data, size_t n)
{
    if (_port_baud != BAUD || !_awaiting) {
        return;
    }
    for (size_t i = 0; i < n; i++) {
        _decoder.feed(data[i]);
    }
    const uint64_t now = now_us();
    for (const frsky::SPortPacket &p : _decoder.take()) {
        _answered++;
        _answer_count++;
        if (_keep) {
            _answers.push_back(Answer{now, _polled, p});
        }
    }
}

void SPortReceiver::poll_event(void *arg)
{
    SPortReceiver &r = *static_cast<SPortReceiver *>(arg);
    if (!r._powered) {
        return;
    }
    // Must come before poll(), which overwrites _polled and _awaiting for the next sensor.
    r.finish_poll();
    r.poll();
    zk::host::schedule(r._event, now_us() + r._period_us, poll_event, &r);
}

void SPortReceiver::finish_poll()
{
    if (!_awaiting) {
        return;
    }
    _awaiting = false;
    _decoder.reset();
    _crowded += _answered > 1 ? 1 : 0;
    _answered = 0;
}

void SPortReceiver::poll()
{
    if (_sensors.empty() || _port_baud != BAUD) {
        return;
    }
    _polled = _sensors[_next];
    _next = (_next + 1) % _sensors.size();
    _polls++;
    std::vector<uint8_t> bytes = {0x7E, _polled};
    // At most one uplink goes out per poll; others for the same sensor wait for its next turns in
    // the order queued.
    for (auto it = _uplinks.begin(); it != _uplinks.end(); ++it) {
        if (it->sensor == _polled) {
            const std::vector<uint8_t> frame = frsky::sport_frame_bytes(it->packet);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
            _uplinks.erase(it);
            break;
        }
    }
    send(bytes.data(), bytes.size());
    // Two bytes are the start byte and the id alone. With an uplink attached, no answer is
    // expected and incoming bytes are ignored.
    _awaiting = bytes.size() == 2;
}

} // namespace zavik
