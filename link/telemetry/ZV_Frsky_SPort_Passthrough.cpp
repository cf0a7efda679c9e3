/*
 * Answers downlink polls with one scheduled packet each and moves MAVlite messages through two
 * ring queues. send() parses the port's bytes, queues uplink packets and lets the scheduler pick a
 * slot, which process_packet() turns into a packet. Without a port, get_telem_data() drives the
 * same scheduler and write_packet() collects the results in the caller's array. Received packets
 * wait in _rx until process_rx_queue() decodes them, and the handler's replies return through
 * queue_mavlite() into _tx, which the MAV slot empties. _queue_sem guards changes to both rings,
 * since they are filled and emptied from different threads.
 */
#include "ZV_Frsky_SPort_Passthrough.h"

#include <stdlib.h>

#include "ZV_Frsky_PassthroughPackets.h"

using namespace ZV_Frsky_Encoding;
namespace Packets = ZV_Frsky_PassthroughPackets;

namespace {

constexpr uint8_t FRAME_DATA = 0x10;
constexpr uint8_t FRAME_UPLINK = 0x30;
// The port must take the longest stuffed answer whole.
constexpr uint32_t MIN_TXSPACE = 19;
constexpr uint16_t MAX_READ = 1024;

} // namespace

ZV_Frsky_SPort_Passthrough::ZV_Frsky_SPort_Passthrough(ZV_HAL::UARTDriver *port, const SensorIds &ids)
    : ZV_Frsky_Backend(port), ZV_RCTelemetry(SLOT_COUNT), _handler(&ZV_Frsky_SPort_Passthrough::queue_mavlite, this)
{
    // The order matters: index 0 is matched against uplink packets, 1 to 3 against downlink polls,
    // and 3 alone also gates the GPS slots.
    _ids[0] = calc_sensor_id(ids.uplink);
    _ids[1] = calc_sensor_id(ids.downlink1);
    _ids[2] = calc_sensor_id(ids.downlink2);
    _ids[3] = calc_sensor_id(ids.downlink);
}

void ZV_Frsky_SPort_Passthrough::setup_wfq_scheduler()
{
    // Rows follow the Slot enum, as entries are added without naming their slot: row 13, {35, 25},
    // belongs to MAV. A new slot needs its row at the same position.
    static const uint16_t slots[SLOT_COUNT][2] = {
        {35, 28},   {50, 38},   {550, 280}, {550, 280}, {400, 250}, {700, 500}, {700, 500}, {400, 500}, {1300, 500},
        {1300, 500}, {1700, 1000}, {300, 330}, {5000, 200}, {35, 25}, {700, 500}, {700, 500}, {750, 500},
    };
    for (const auto &slot : slots) {
        add_scheduler_entry(slot[0], slot[1]);
    }
}

bool ZV_Frsky_SPort_Passthrough::is_packet_ready(uint8_t slot, bool queue_empty)
{
    switch (slot) {
    case TEXT:
        return !queue_empty;
    case GPS_LAT:
        // On a port the coordinates go out only in answer to the main downlink id; an external
        // receiver has no poll to compare.
        return use_external_data() || _parser.last_poll() == _ids[3];
    case GPS_LON:
        return _lon_pending && (use_external_data() || _parser.last_poll() == _ids[3]);
    case AP_STATUS:
        return _state.initialised;
    case BATT_2:
        return _state.num_batteries >= 2;
    case UDATA:
        return use_external_data() && external_pending();
    case WIND:
        return _state.have_airspeed;
    case RPM:
    case TERRAIN:
    case WAYPOINT:
        // no RPM sensor, terrain or mission navigation on this unit
        return false;
    case MAV:
        // Read without the lock, so this is only a hint; process_packet() checks the count again
        // under the lock.
        return tx_queue_count() > 0;
    default:
        return true;
    }
}

void ZV_Frsky_SPort_Passthrough::adjust_packet_weight(bool queue_empty)
{
    // A lower weight gives a slot a stronger claim to be sent. Empty queues are pushed back to
    // 5000, and attitude gives way, from 45 to 80, while text or MAVlite is waiting.
    const bool mav_empty = tx_queue_count() == 0;
    set_scheduler_entry_weight(MAV, mav_empty ? 5000 : 30);
    set_scheduler_entry_weight(TEXT, queue_empty ? 5000 : 45);
    set_scheduler_entry_weight(ATTITUDE, queue_empty && mav_empty ? 45 : 80);
    set_scheduler_entry_weight(UDATA, external_pending() ? 250 : 5000);
}

uint32_t ZV_Frsky_SPort_Passthrough::velocity_and_yaw()
{
    bool airspeed = _state.have_airspeed;
    bool marked = false;
    // With the option set the flag flips on each call, so the first packet carries airspeed if
    // there is one. Without the option, airspeed is preferred whenever available and goes out
    // unmarked.
    if ((_options & 1) != 0) {
        // airspeed and ground speed take turns, the airspeed ones marked
        _send_airspeed = !_send_airspeed;
        airspeed = airspeed && _send_airspeed;
        marked = airspeed;
    }
    const float speed = airspeed ? _state.airspeed_mps : _state.ground_speed_mps;
    return Packets::velocity_and_yaw(_state.climb_mps, speed, _state.yaw_deg, marked);
}

uint32_t ZV_Frsky_SPort_Passthrough::next_param()
{
    static const uint8_t order[] = {1, 4, 5, 6};
    uint8_t id = order[_param_index];
    _param_index = uint8_t((_param_index + 1) % sizeof(order));
    // With one battery the round is 1, 4, 6: id 5 is replaced at once by the next entry, so the
    // call still yields a packet.
    if (id == 5 && _state.num_batteries < 2) {
        id = order[_param_index];
        _param_index = uint8_t((_param_index + 1) % sizeof(order));
    }
    uint32_t value = 0;
    switch (id) {
    case 1:
        value = _state.mav_type;
        break;
    case 4:
    case 5:
        // Limited to 24 bits because the id takes the top byte of the packet.
        value = saturate_unsigned(_state.battery[id - 4].capacity_mah, 24);
        break;
    default:
        value = 1;
        break;
    }
    // The very first packet goes out under id 0 while carrying the value of id 1, the vehicle
    // type; id 1 itself appears from the second round on.
    const uint32_t packet = (uint32_t(_first_param ? 0 : id) << 24) | value;
    _first_param = false;
    return packet;
}

void ZV_Frsky_SPort_Passthrough::process_packet(uint8_t slot)
{
    switch (slot) {
    case TEXT: {
        uint32_t chunk;
        if (_chunker.get_next_msg_chunk(*this, chunk)) {
            write_packet(FRAME_DATA, 0x5000, chunk);
        }
        break;
    }
    case ATTITUDE:
        write_packet(FRAME_DATA, 0x5006, Packets::attitude(_state.roll_deg, _state.pitch_deg, _state.range_cm));
        break;
    case GPS_LAT:
        write_packet(FRAME_DATA, 0x0800, sport_coordinate(_state.lat_e7, false));
        // the longitude of the same moment goes next
        _lon = sport_coordinate(_state.lng_e7, true);
        // run_scheduler() sends the pending longitude before a new latitude can be chosen, so _lon
        // is not overwritten while it waits.
        _lon_pending = true;
        break;
    case GPS_LON:
        write_packet(FRAME_DATA, 0x0800, _lon);
        _lon_pending = false;
        break;
    case VEL_YAW:
        write_packet(FRAME_DATA, 0x5005, velocity_and_yaw());
        break;
    case AP_STATUS:
        write_packet(FRAME_DATA, 0x5001, Packets::ap_status(_state));
        break;
    case GPS_STATUS:
        write_packet(FRAME_DATA, 0x5002,
                     Packets::gps_status(_state.num_sats, _state.gps_fix, _state.hdop, _state.gps_alt_msl_m));
        break;
    case HOME:
        write_packet(FRAME_DATA, 0x5004,
                     Packets::home(_state.home_distance_m, _state.alt_above_home_m, _state.home_bearing_deg,
                                   _state.home_set));
        break;
    case BATT_1:
    case BATT_2: {
        const ZV_Frsky_State::Battery &b = _state.battery[slot == BATT_1 ? 0 : 1];
        write_packet(FRAME_DATA, slot == BATT_1 ? 0x5003 : 0x5008,
                     Packets::battery(b.voltage, b.current, b.consumed_mah));
        break;
    }
    case PARAM:
        write_packet(FRAME_DATA, 0x5007, next_param());
        break;
    case UDATA: {
        sport_packet_t p;
        if (take_external_packet(0xFF, p)) {
            write_packet(p.frame, p.appid, p.data);
        }
        break;
    }
    case WIND:
        write_packet(FRAME_DATA, 0x500C, Packets::wind(_state.wind_dir_deg, _state.wind_speed_mps));
        break;
    case MAV: {
        sport_packet_t p;
        {
            WITH_SEMAPHORE(_queue_sem);
            // The readiness test ran without the lock, so the queue is checked again before the
            // head is read.
            if (_tx_count == 0) {
                return;
            }
            p = _tx[_tx_head];
            // an FPort receiver may miss one: it gets each packet twice
            if (!use_external_data() || ++_mav_repeats >= 2) {
                // On a port the head is removed at once. For external data the first pass raises
                // the counter to 1 and leaves the packet in place; the second reaches 2, removes
                // it and starts again from 0.
                _mav_repeats = 0;
                _tx_head = uint8_t((_tx_head + 1) % QUEUE_LEN);
                _tx_count--;
            }
        }
        write_packet(p.frame, p.appid, p.data);
        break;
    }
    default:
        break;
    }
}

void ZV_Frsky_SPort_Passthrough::write_packet(uint8_t frame, uint16_t appid, uint32_t data)
{
    // While get_telem_data() runs, packets go to its array instead of the port. An identical
    // frame, appid and data is dropped, so several runs may yield fewer packets than runs.
    if (_capture != nullptr) {
        for (uint8_t i = 0; i < _capture_count; i++) {
            const sport_packet_t &p = _capture[i];
            if (p.frame == frame && p.appid == appid && p.data == data) {
                return;
            }
        }
        if (_capture_count < _capture_max) {
            _capture[_capture_count++] = sport_packet_t{0, frame, appid, data};
        }
        return;
    }
    write_sport(frame, appid, data);
}

void ZV_Frsky_SPort_Passthrough::run_scheduler(bool with_min_period, uint32_t now_ms)
{
    // Both halves of a position share appid 0x0800, so the longitude bypasses the weights to
    // follow its latitude closely.
    if (is_packet_ready(GPS_LON, text_queue_empty())) {
        process_packet(GPS_LON);
        return;
    }
    run_wfq_scheduler(with_min_period, now_ms);
}

bool ZV_Frsky_SPort_Passthrough::is_downlink(uint8_t sensor) const
{
    // 0xFF never counts as a downlink, even if one of the configured ids has that value; it is
    // also what the parser reports before its first poll.
    return sensor != 0xFF && (sensor == _ids[1] || sensor == _ids[2] || sensor == _ids[3]);
}

void ZV_Frsky_SPort_Passthrough::push_rx(const sport_packet_t &packet)
{
    WITH_SEMAPHORE(_queue_sem);
    // A full queue gives up its oldest packet, so the newest is kept. With head 0 and count 8,
    // head becomes 1, count 7, and the new packet lands in index 0.
    if (_rx_count == QUEUE_LEN) {
        _rx_head = uint8_t((_rx_head + 1) % QUEUE_LEN);
        _rx_count--;
    }
    _rx[(_rx_head + _rx_count) % QUEUE_LEN] = packet;
    _rx_count++;
}

bool ZV_Frsky_SPort_Passthrough::set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
{
    if (frame != FRAME_UPLINK && frame != FRAME_UPLINK + 1) {
        return false;
    }
    // Stamped with the uplink id, since the caller supplies no sensor.
    push_rx(sport_packet_t{_ids[0], frame, appid, data});
    return true;
}

bool ZV_Frsky_SPort_Passthrough::get_telem_data(sport_packet_t *packets, uint8_t &count, uint8_t max, uint32_t now_ms)
{
    constexpr uint8_t MAX_RUNS = 16;
    _capture = packets;
    _capture_count = 0;
    _capture_max = max;
    // Up to 16, each run adds at most one packet, so the array cannot overfill. Above that, max is
    // at least 17, enough for one packet from each of the 17 slots.
    if (max <= MAX_RUNS) {
        for (uint8_t i = 0; i < max; i++) {
            run_scheduler(false, now_ms);
        }
    } else {
        for (uint8_t slot = 0; slot < SLOT_COUNT; slot++) {
            process_scheduler_entry(slot);
        }
    }
    count = _capture_count;
    // Must be cleared before returning, or later packets would still be written into the caller's
    // array.
    _capture = nullptr;
    return count > 0;
}

void ZV_Frsky_SPort_Passthrough::send(uint32_t now_ms)
{
    if (_port == nullptr || _port->txspace() < MIN_TXSPACE) {
        return;
    }
    bool polled = false;
    for (uint16_t i = 0; i < MAX_READ; i++) {
        uint8_t byte;
        if (!_port->read(byte)) {
            break;
        }
        switch (_parser.parse(byte)) {
        case ZV_Frsky_SPortParser::Event::POLL:
            polled = true;
            break;
        case ZV_Frsky_SPortParser::Event::PACKET:
            // A completed packet means the preceding id was the start of someone's data, not a
            // poll left open for an answer.
            polled = false;
            if (_parser.packet().sensor == _ids[0] && _parser.packet().frame == FRAME_UPLINK) {
                push_rx(_parser.packet());
            }
            break;
        case ZV_Frsky_SPortParser::Event::NONE:
            break;
        }
    }
    // a poll is answered only when it was the last thing on the line
    if (!polled) {
        return;
    }
    if (is_downlink(_parser.last_poll())) {
        run_scheduler(true, now_ms);
    } else {
        // Polls for other ids are left to packets queued by external producers.
        send_external_packet(_parser.last_poll());
    }
}

void ZV_Frsky_SPort_Passthrough::process_rx_queue()
{
    // One call takes at most seven packets and stops after the first complete message, which
    // bounds the time spent in the io thread.
    for (uint8_t i = 0; i < QUEUE_LEN - 1; i++) {
        sport_packet_t p;
        {
            // Held only while taking the packet: decoding then does not block the thread that
            // fills the queue, and a reply takes this same semaphore in queue_mavlite().
            WITH_SEMAPHORE(_queue_sem);
            if (_rx_count == 0) {
                return;
            }
            p = _rx[_rx_head];
            _rx_head = uint8_t((_rx_head + 1) % QUEUE_LEN);
            _rx_count--;
        }
        if (_decoder.process(_rx_msg, p)) {
            _handler.process_message(_rx_msg);
            return;
        }
    }
}

bool ZV_Frsky_SPort_Passthrough::queue_mavlite(void *context, const ZV_Frsky_MAVlite_Message &msg)
{
    auto *self = static_cast<ZV_Frsky_SPort_Passthrough *>(context);
    WITH_SEMAPHORE(self->_queue_sem);
    sport_packet_t packets[QUEUE_LEN];
    // The free room is passed as the limit, so with three packets waiting the message may use five
    // and nothing queued is overwritten. The lock spans both the count and the copy to keep that
    // room valid.
    const uint8_t n = ZV_Frsky_MAVlite_MAVliteToSPort::process(msg, packets, uint8_t(QUEUE_LEN - self->_tx_count));
    for (uint8_t i = 0; i < n; i++) {
        self->_tx[(self->_tx_head + self->_tx_count) % QUEUE_LEN] = packets[i];
        self->_tx_count++;
    }
    return n > 0;
}
