/*
 * Plays the ground side of mission transfers and reports what the unit answered. Exchanges follow
 * one path: note the length of the peer's receive log, send an opening message, then alternate
 * between scanning the log from that mark and letting the firmware run for 20 ms. The mark is
 * taken before sending, so a reply logged during the send still counts. upload and partial_upload
 * hand over to serve once their opening message is out, while download fetches its items through
 * request_item. Nothing here removes frames from the log, so the marks alone separate one exchange
 * from the next.
 */
#include "tests/mission/support/mission_client.h"

namespace {

constexpr uint32_t STEP_MS = 20;

} // namespace

// Target and mission type stay zero here; serve fills them in when the item goes out, so one list
// can be used for different mission types. For global frames x and y are degrees times 1e7.
mavlink_mission_item_int_t MissionClient::item(uint16_t seq, uint16_t command, float p1, float p2, float p3, float p4,
                                               int32_t x, int32_t y, float z, uint8_t frame)
{
    mavlink_mission_item_int_t it{};
    it.seq = seq;
    it.command = command;
    it.param1 = p1;
    it.param2 = p2;
    it.param3 = p3;
    it.param4 = p4;
    it.x = x;
    it.y = y;
    it.z = z;
    it.frame = frame;
    it.autocontinue = 1;
    return it;
}

// Looks before it waits, so a timeout of 0 still checks what has already arrived. Time counts in
// whole steps: 50 ms gives looks at 0, 20, 40 and 60 before null is returned. The result points
// into the peer's log, so read it before running the clock further.
const Received *MissionClient::wait_for(uint32_t msgid, size_t from, uint32_t timeout_ms)
{
    for (uint32_t waited = 0;; waited += STEP_MS) {
        for (size_t i = from; i < _peer.received.size(); i++) {
            if (_peer.received[i].msg.msgid == msgid) {
                return &_peer.received[i];
            }
        }
        if (waited >= timeout_ms) {
            return nullptr;
        }
        _run(STEP_MS);
    }
}

int MissionClient::wait_ack(size_t from, uint32_t timeout_ms)
{
    const Received *r = wait_for(MAVLINK_MSG_ID_MISSION_ACK, from, timeout_ms);
    // The ack type is an unsigned byte, so -1 cannot be confused with a real answer.
    return r == nullptr ? -1 : mavlink_msg_mission_ack_get_type(&r->msg);
}

bool MissionClient::saw_text(const std::string &text) const
{
    return _peer.saw_text(text);
}

// The unit drives the exchange: items go out in the order it requests them, whatever their order
// in the list. The timeout covers the whole transfer, not each item. An ack ends it at once; if
// time runs out, ack stays -1 and requested still shows how far the unit got.
MissionClient::Upload MissionClient::serve(const std::vector<mavlink_mission_item_int_t> &items, size_t from,
                                           size_t answer_limit, uint32_t timeout_ms)
{
    Upload up;
    size_t next = from;
    size_t answered = 0;
    for (uint32_t waited = 0; waited <= timeout_ms; waited += STEP_MS) {
        // The index lives outside the time loop, so each frame is handled once and a repeated
        // request counts as a new one.
        for (; next < _peer.received.size(); next++) {
            const mavlink_message_t &m = _peer.received[next].msg;
            if (m.msgid == MAVLINK_MSG_ID_MISSION_ACK) {
                up.ack = mavlink_msg_mission_ack_get_type(&m);
                return up;
            }
            if (m.msgid != MAVLINK_MSG_ID_MISSION_REQUEST && m.msgid != MAVLINK_MSG_ID_MISSION_REQUEST_INT) {
                continue;
            }
            const uint16_t seq = m.msgid == MAVLINK_MSG_ID_MISSION_REQUEST ? mavlink_msg_mission_request_get_seq(&m)
                                                                            : mavlink_msg_mission_request_int_get_seq(&m);
            up.requested.push_back(seq);
            // Past the limit requests are still recorded but get no item. With a limit of 2, the
            // third request appears in requested, and an ack sent by the unit afterwards is still
            // picked up.
            if (answered >= answer_limit) {
                continue;
            }
            // The first item with a matching seq wins. A seq that is not in the list is left
            // unanswered and does not use up the limit.
            for (const mavlink_mission_item_int_t &it : items) {
                if (it.seq == seq) {
                    mavlink_mission_item_int_t out = it;
                    out.target_system = _target;
                    out.target_component = 1;
                    // The type is echoed from the request, so the item belongs to the transfer the
                    // unit is asking about.
                    out.mission_type = m.msgid == MAVLINK_MSG_ID_MISSION_REQUEST
                                           ? mavlink_msg_mission_request_get_mission_type(&m)
                                           : mavlink_msg_mission_request_int_get_mission_type(&m);
                    _peer.send(mavlink_msg_mission_item_int_encode_status, out);
                    answered++;
                    break;
                }
            }
        }
        _run(STEP_MS);
    }
    return up;
}

MissionClient::Upload MissionClient::upload(const std::vector<mavlink_mission_item_int_t> &items, uint8_t mission_type,
                                            size_t answer_limit, uint32_t timeout_ms)
{
    mavlink_mission_count_t count{};
    count.target_system = _target;
    count.target_component = 1;
    count.count = uint16_t(items.size());
    count.mission_type = mission_type;
    const size_t from = _peer.received.size();
    _peer.send(mavlink_msg_mission_count_encode_status, count);
    return serve(items, from, answer_limit, timeout_ms);
}

// The items carry their own seq, which should lie within start to end, because the unit's requests
// are matched on seq and not on list position.
MissionClient::Upload MissionClient::partial_upload(int16_t start, int16_t end,
                                                    const std::vector<mavlink_mission_item_int_t> &items,
                                                    uint8_t mission_type)
{
    mavlink_mission_write_partial_list_t list{};
    list.target_system = _target;
    list.target_component = 1;
    list.start_index = start;
    list.end_index = end;
    list.mission_type = mission_type;
    const size_t from = _peer.received.size();
    _peer.send(mavlink_msg_mission_write_partial_list_encode_status, list);
    return serve(items, from, SIZE_MAX, 15000);
}

// Whichever comes first, item or ack, decides the result. ack is left alone on success and set to
// -1 on silence, which lets download pass its own field through every call.
bool MissionClient::request_item(uint16_t seq, mavlink_mission_item_int_t &item, int &ack, uint8_t mission_type)
{
    mavlink_mission_request_int_t req{};
    req.target_system = _target;
    req.target_component = 1;
    req.seq = seq;
    req.mission_type = mission_type;
    const size_t from = _peer.received.size();
    _peer.send(mavlink_msg_mission_request_int_encode_status, req);
    for (uint32_t waited = 0; waited <= 2000; waited += STEP_MS) {
        for (size_t i = from; i < _peer.received.size(); i++) {
            const mavlink_message_t &m = _peer.received[i].msg;
            if (m.msgid == MAVLINK_MSG_ID_MISSION_ITEM_INT) {
                mavlink_msg_mission_item_int_decode(&m, &item);
                return true;
            }
            if (m.msgid == MAVLINK_MSG_ID_MISSION_ACK) {
                ack = mavlink_msg_mission_ack_get_type(&m);
                return false;
            }
        }
        _run(STEP_MS);
    }
    ack = -1;
    return false;
}

MissionClient::Download MissionClient::download(uint8_t mission_type)
{
    Download down;
    mavlink_mission_request_list_t list{};
    list.target_system = _target;
    list.target_component = 1;
    list.mission_type = mission_type;
    const size_t from = _peer.received.size();
    _peer.send(mavlink_msg_mission_request_list_encode_status, list);
    for (uint32_t waited = 0; waited <= 2000 && down.count < 0 && down.ack < 0; waited += STEP_MS) {
        for (size_t i = from; i < _peer.received.size(); i++) {
            const mavlink_message_t &m = _peer.received[i].msg;
            if (m.msgid == MAVLINK_MSG_ID_MISSION_COUNT) {
                down.count = mavlink_msg_mission_count_get_count(&m);
                break;
            }
            if (m.msgid == MAVLINK_MSG_ID_MISSION_ACK) {
                down.ack = mavlink_msg_mission_ack_get_type(&m);
                break;
            }
        }
        // The clock is not run again once an answer is found.
        if (down.count < 0 && down.ack < 0) {
            _run(STEP_MS);
        }
    }
    // A refused or unanswered list leaves count at -1 and an empty one gives 0, so neither
    // requests an item. A failure midway keeps the items fetched so far, leaving items shorter
    // than count.
    for (int seq = 0; seq < down.count; seq++) {
        mavlink_mission_item_int_t it{};
        if (!request_item(uint16_t(seq), it, down.ack, mission_type)) {
            break;
        }
        down.items.push_back(it);
    }
    return down;
}

int MissionClient::clear(uint8_t mission_type)
{
    mavlink_mission_clear_all_t c{};
    c.target_system = _target;
    c.target_component = 1;
    c.mission_type = mission_type;
    return send_for_ack(mavlink_msg_mission_clear_all_encode_status, c);
}
