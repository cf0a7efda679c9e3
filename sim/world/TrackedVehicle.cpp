/*
 * Plays a vehicle that flies a set pattern and talks MAVLink over a serial line, driven by kernel
 * events. A heartbeat goes out every second from `start` on, while position and pressure stay
 * silent until a received request sets their rate. Incoming bytes pass from `on_receive` through
 * the wire decoder to `handle`, which may switch those streams; outgoing messages all leave
 * through `transmit`, which counts them. Position and velocity are computed from the time alone,
 * so what is sent and what a test asks for at the same instant agree.
 */
#include "sim/world/TrackedVehicle.h"

#include <math.h>

#include <algorithm>

namespace zavik {
namespace world {

namespace {

constexpr uint64_t HEARTBEAT_US = 1000000;

uint64_t now_us()
{
    return zk::now_us64();
}

// Saturates instead of wrapping: 400 m/s would be 40000 and is sent as 32767.
int16_t cm_per_s(double v)
{
    const double cm = lround(v * 100.0);
    return int16_t(cm > 32767 ? 32767 : (cm < -32768 ? -32768 : cm));
}

} // namespace

// A kernel event passes back one pointer, so each stream carries its owner and the method that
// sends its message. These pointers refer to this very object, which must therefore stay at its
// address.
TrackedVehicle::TrackedVehicle(const Settings &settings) : _s(settings), _wire(settings.sysid, settings.compid)
{
    _position.send = &TrackedVehicle::send_position;
    _position.owner = this;
    _pressure.send = &TrackedVehicle::send_pressure;
    _pressure.owner = this;
}

// Pending events hold pointers into this object and would fire on freed memory if left scheduled.
TrackedVehicle::~TrackedVehicle()
{
    zk::host::cancel(_heartbeat);
    zk::host::cancel(_position.event);
    zk::host::cancel(_pressure.event);
}

void TrackedVehicle::start()
{
    // Between kernel runs the next run's start.
    zk::host::schedule(_heartbeat, zk::host::running() ? now_us() : 0, heartbeat_event, this);
}

Geo TrackedVehicle::position(uint64_t t_us) const
{
    Vec3 ned, vel;
    _s.pattern.at(double(t_us) * 1e-6, ned, vel);
    return offset_by(_s.centre, ned);
}

Vec3 TrackedVehicle::velocity(uint64_t t_us) const
{
    Vec3 ned, vel;
    _s.pattern.at(double(t_us) * 1e-6, ned, vel);
    return vel;
}

uint32_t TrackedVehicle::sent(uint32_t msgid) const
{
    const auto it = _sent.find(msgid);
    return it == _sent.end() ? 0 : it->second;
}

uint32_t TrackedVehicle::heard(uint32_t msgid) const
{
    const auto it = _heard.find(msgid);
    return it == _heard.end() ? 0 : it->second;
}

void TrackedVehicle::heartbeat_event(void *arg)
{
    TrackedVehicle *v = static_cast<TrackedVehicle *>(arg);
    v->send_heartbeat();
    // Counted from the time this event was due, not from the present, so that delays do not add up
    // into drift.
    zk::host::schedule(v->_heartbeat, v->_heartbeat.at_us + HEARTBEAT_US, heartbeat_event, v);
}

void TrackedVehicle::stream_event(void *arg)
{
    Stream *s = static_cast<Stream *>(arg);
    // Ends the chain, and also keeps the division below from meeting a zero rate.
    if (s->rate_hz == 0) {
        return;
    }
    (s->owner->*(s->send))();
    // Whole microseconds: 50 Hz gives 20000, 3 Hz gives 333333.
    zk::host::schedule(s->event, s->event.at_us + 1000000 / s->rate_hz, stream_event, s);
}

// Starts, stops or retunes a stream. The rate is capped first, so a cap of 0 keeps the stream off
// whatever is requested.
void TrackedVehicle::set_rate(Stream &s, uint16_t rate_hz)
{
    rate_hz = std::min(rate_hz, _s.max_rate_hz);
    const bool was_on = s.rate_hz != 0;
    s.rate_hz = rate_hz;
    if (rate_hz == 0) {
        zk::host::cancel(s.event);
    } else if (!was_on) {
        // The first message is due at once. A stream already running is not scheduled again, so
        // repeated requests neither double it nor shift its next message.
        zk::host::schedule(s.event, now_us(), stream_event, &s);
    }
    // A running stream takes its new period from its next message on.
}

void TrackedVehicle::on_receive(const uint8_t *data, size_t n)
{
    // The decoder appends, so frames left from the last call would be handled twice.
    _frames.clear();
    _wire.feed(data, n, _frames);
    for (const mavlink_message_t &m : _frames) {
        handle(m);
    }
}

void TrackedVehicle::handle(const mavlink_message_t &msg)
{
    // Counted before any filtering, so requests meant for other systems are included.
    _heard[msg.msgid]++;
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_HEARTBEAT: {
        // A heartbeat with the vehicle's own system id is not taken for another party.
        if (msg.sysid == _s.sysid) {
            return;
        }
        _heartbeat_heard.sysid = msg.sysid;
        _heartbeat_heard.compid = msg.compid;
        mavlink_msg_heartbeat_decode(&msg, &_heartbeat_heard.msg);
        _heartbeat_heard.at_us = now_us();
        // A system heard for the first time gets a heartbeat straight away instead of waiting up
        // to a second for the next one.
        if (std::find(_systems_heard.begin(), _systems_heard.end(), msg.sysid) == _systems_heard.end()) {
            _systems_heard.push_back(msg.sysid);
            send_heartbeat();
        }
        return;
    }
    case MAVLINK_MSG_ID_REQUEST_DATA_STREAM: {
        mavlink_request_data_stream_t r;
        mavlink_msg_request_data_stream_decode(&msg, &r);
        // Target 0 addresses every system.
        if (r.target_system != 0 && r.target_system != _s.sysid) {
            return;
        }
        // Kept as received, before the rate is capped.
        _requests.push_back(r);
        const uint16_t rate = r.start_stop != 0 ? r.req_message_rate : 0;
        if (r.req_stream_id == STREAM_POSITION || r.req_stream_id == STREAM_ALL) {
            set_rate(_position, rate);
        }
        if (r.req_stream_id == STREAM_RAW_SENSORS || r.req_stream_id == STREAM_ALL) {
            set_rate(_pressure, rate);
        }
        return;
    }
    default:
        return;
    }
}

void TrackedVehicle::transmit(uint32_t msgid, const std::vector<uint8_t> &bytes)
{
    send(bytes.data(), bytes.size());
    _sent[msgid]++;
}

void TrackedVehicle::send_heartbeat()
{
    mavlink_heartbeat_t hb{};
    hb.type = _s.mav_type;
    hb.autopilot = MAV_AUTOPILOT_GENERIC;
    hb.base_mode = MAV_MODE_FLAG_SAFETY_ARMED;
    hb.system_status = MAV_STATE_ACTIVE;
    hb.mavlink_version = MAVLINK_VERSION;
    transmit(MAVLINK_MSG_ID_HEARTBEAT, _wire.frame(mavlink_msg_heartbeat_encode_status, hb));
}

void TrackedVehicle::send_position()
{
    // One time for both position and velocity, so the message describes a single instant.
    const uint64_t t = now_us();
    const Geo g = position(t);
    const Vec3 v = velocity(t);
    mavlink_global_position_int_t p{};
    p.time_boot_ms = uint32_t(t / 1000);
    // Degrees times 1e7: a latitude of -35.36 is sent as -353600000.
    p.lat = int32_t(lround(g.lat_deg * 1e7));
    p.lon = int32_t(lround(g.lon_deg * 1e7));
    p.alt = int32_t(lround(g.alt_m * 1000.0));
    p.relative_alt = int32_t(lround((g.alt_m - _s.centre.alt_m) * 1000.0));
    p.vx = cm_per_s(v.x);
    p.vy = cm_per_s(v.y);
    p.vz = cm_per_s(v.z);
    // Hundredths of a degree, from the direction of travel. The remainder turns 359.996, which
    // rounds to 36000, into 0; with no horizontal motion there is no direction, and UINT16_MAX
    // says unknown.
    p.hdg = (v.x == 0.0 && v.y == 0.0) ? UINT16_MAX : uint16_t(lround(wrap_360(atan2(v.y, v.x) / DEG) * 100.0) % 36000);
    transmit(MAVLINK_MSG_ID_GLOBAL_POSITION_INT, _wire.frame(mavlink_msg_global_position_int_encode_status, p));
}

void TrackedVehicle::send_pressure()
{
    const uint64_t t = now_us();
    const Geo g = position(t);
    mavlink_scaled_pressure_t p{};
    p.time_boot_ms = uint32_t(t / 1000);
    // Pascals to hectopascals: 101325 becomes 1013.25. The same offset goes into pressure and
    // temperature, so both belong to one atmosphere.
    p.press_abs = float(air_pressure_pa(g.alt_m, _s.temperature_offset_c) * 0.01);
    p.press_diff = 0.0f;
    p.temperature = int16_t(lround(air_temperature_c(g.alt_m, _s.temperature_offset_c) * 100.0));
    transmit(MAVLINK_MSG_ID_SCALED_PRESSURE, _wire.frame(mavlink_msg_scaled_pressure_encode_status, p));
}

} // namespace world
} // namespace zavik
