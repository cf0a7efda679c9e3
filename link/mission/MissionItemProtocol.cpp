/*
 * Runs both directions of the MAVLink mission item transfer over a store reached through virtual
 * methods. A download is answered request by request from the store and refused while an upload
 * runs. An upload opens with a count or a partial-list message; init_send_requests records the
 * uploader, the link and the index range, and each accepted item moves _request_i on until it
 * passes _request_last. update repeats requests that go unanswered and cancels a stalled upload.
 * Once an upload is over, end_upload releases its resources and clears the link.
 */
#include "link/mission/MissionItemProtocol.h"

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "link/gcs/GCS.h"
#include "link/mission/ZV_Mission.h"

namespace {

constexpr uint16_t MISSION_COUNT_ROOM = 5;
constexpr uint16_t MISSION_REQUEST_ROOM = 5;
constexpr uint16_t MISSION_ACK_ROOM = 4;

} // namespace

void MissionItemProtocol::send_mission_ack(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                           MAV_MISSION_RESULT result) const
{
    link.send_mission_ack(msg, mission_type(), result);
}

// Needs the upload's link, so it has to be called before end_upload clears _link.
void MissionItemProtocol::send_mission_ack(const mavlink_message_t &msg, MAV_MISSION_RESULT result) const
{
    if (_link == nullptr) {
        INTERNAL_ERROR(ZV_InternalError::error_t::gcs_bad_link);
        return;
    }
    _link->send_mission_ack(msg, mission_type(), result);
}

// MAVLink 1 cannot carry the mission type, which is a MAVLink 2 extension field, so only plain
// missions pass there. On refusal the answer has already been sent and the caller just returns.
bool MissionItemProtocol::mavlink2_requirement_met(GCS_MAVLINK &link, const mavlink_message_t &msg) const
{
    if (mission_type() == MAV_MISSION_TYPE_MISSION || !link.sending_mavlink1()) {
        return true;
    }
    link.send_text(MAV_SEVERITY_WARNING, "Need mavlink2 for item transfer");
    send_mission_ack(link, msg, MAV_MISSION_UNSUPPORTED);
    return false;
}

void MissionItemProtocol::handle_mission_clear_all(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    bool success = !_receiving;
    // The short circuit keeps the store untouched while an upload is running; the requester then
    // gets an error.
    success = success && clear_all_items();
    send_mission_ack(link, msg, success ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR);
}

void MissionItemProtocol::handle_mission_request_list(GCS_MAVLINK &link, const mavlink_mission_request_list_t &packet,
                                                      const mavlink_message_t &msg)
{
    if (!mavlink2_requirement_met(link, msg)) {
        return;
    }
    if (_receiving) {
        send_mission_ack(link, msg, MAV_MISSION_DENIED);
        return;
    }
    // Held over both the room check and the send, so that no other sender on the channel can use
    // up the space in between. Without room the request goes unanswered.
    WITH_SEMAPHORE(comm_chan_lock(link.get_chan()));
    if (!link.check_payload_size(MISSION_COUNT_ROOM)) {
        return;
    }
    mavlink_msg_mission_count_send(link.get_chan(), msg.sysid, msg.compid, item_count(), mission_type(), 0);
}

void MissionItemProtocol::handle_mission_request_int(GCS_MAVLINK &link, const mavlink_mission_request_int_t &packet,
                                                     const mavlink_message_t &msg)
{
    if (!mavlink2_requirement_met(link, msg)) {
        return;
    }
    if (_receiving) {
        send_mission_ack(link, msg, MAV_MISSION_DENIED);
        return;
    }
    mavlink_mission_item_int_t ret_packet{};
    const MAV_MISSION_RESULT result = get_item(link, msg, packet, ret_packet);
    if (result != MAV_MISSION_ACCEPTED) {
        send_mission_ack(link, msg, result);
        return;
    }
    // Addressing, sequence and type are set after get_item, so whatever the store put in these
    // fields is overwritten.
    ret_packet.target_system = msg.sysid;
    ret_packet.target_component = msg.compid;
    ret_packet.seq = packet.seq;
    ret_packet.mission_type = packet.mission_type;
    link.send_message(MAVLINK_MSG_ID_MISSION_ITEM_INT, reinterpret_cast<const char *>(&ret_packet));
}

void MissionItemProtocol::handle_mission_request(GCS_MAVLINK &link, const mavlink_mission_request_t &packet,
                                                 const mavlink_message_t &msg)
{
    if (!mavlink2_requirement_met(link, msg)) {
        return;
    }
    // The older request is recast as an integer one so that a store needs only one get_item. The
    // item is converted back to the float form before it is sent.
    mavlink_mission_request_int_t request_int{};
    request_int.seq = packet.seq;
    request_int.target_system = packet.target_system;
    request_int.target_component = packet.target_component;
    request_int.mission_type = packet.mission_type;
    mavlink_mission_item_int_t item_int{};
    MAV_MISSION_RESULT result = get_item(link, msg, request_int, item_int);
    if (result != MAV_MISSION_ACCEPTED) {
        send_mission_ack(link, msg, result);
        return;
    }
    item_int.target_system = msg.sysid;
    item_int.target_component = msg.compid;
    item_int.seq = packet.seq;
    item_int.mission_type = packet.mission_type;
    mavlink_mission_item_t ret_packet{};
    // The conversion can fail even for an item the store delivered, so its result is checked and
    // reported separately.
    result = ZV_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(item_int, ret_packet);
    if (result != MAV_MISSION_ACCEPTED) {
        send_mission_ack(link, msg, result);
        return;
    }
    link.send_message(MAVLINK_MSG_ID_MISSION_ITEM, reinterpret_cast<const char *>(&ret_packet));
    // The flag is cleared when an upload starts, so the hint is sent once and can appear again
    // only after that.
    if (!_mission_request_warning_sent) {
        _mission_request_warning_sent = true;
        link.send_text(MAV_SEVERITY_WARNING, "got MISSION_REQUEST; use MISSION_REQUEST_INT!");
    }
}

void MissionItemProtocol::handle_mission_count(GCS_MAVLINK &link, const mavlink_mission_count_t &packet,
                                               const mavlink_message_t &msg)
{
    if (!mavlink2_requirement_met(link, msg)) {
        return;
    }
    if (_receiving) {
        // Only the uploader may start again.
        if (msg.sysid != _dest_sysid || msg.compid != _dest_compid) {
            send_mission_ack(link, msg, MAV_MISSION_DENIED);
            return;
        }
        // Frees the abandoned upload before new resources are allocated. _receiving stays set, but
        // each path below leads to end_upload or init_send_requests. On the failing ones
        // free_upload_resources runs a second time, so a store must tolerate repeated calls.
        free_upload_resources();
    }
    if (packet.count > max_items()) {
        send_mission_ack(link, msg, MAV_MISSION_NO_SPACE);
        link.send_text(MAV_SEVERITY_WARNING, "Only %u items are supported", unsigned(max_items()));
        end_upload();
        return;
    }
    const MAV_MISSION_RESULT alloc = allocate_receive_resources(packet.count);
    if (alloc != MAV_MISSION_ACCEPTED) {
        send_mission_ack(link, msg, alloc);
        end_upload();
        return;
    }
    truncate(packet);
    // An empty upload is complete at once. Going on would turn 0 - 1 into 65535 as the last index.
    // _link is not set yet, which is why transfer_is_complete takes the link as an argument.
    if (packet.count == 0) {
        transfer_is_complete(link, msg);
        return;
    }
    // A count of 3 requests the items 0 to 2.
    init_send_requests(link, msg, 0, uint16_t(packet.count - 1));
}

void MissionItemProtocol::handle_mission_write_partial_list(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                                            const mavlink_mission_write_partial_list_t &packet)
{
    // An upload belongs to its uploader.
    if (_receiving && (msg.sysid != _dest_sysid || msg.compid != _dest_compid)) {
        send_mission_ack(link, msg, MAV_MISSION_DENIED);
        return;
    }
    // Negative indexes are ruled out before the unsigned comparisons. An end equal to the item
    // count is allowed: with 5 items, the range 3 to 5 replaces items 3 and 4 and appends item 5.
    // A rejected range returns before anything is freed, so the uploader's running upload goes on.
    if (packet.start_index < 0 || packet.end_index < packet.start_index || unsigned(packet.start_index) > item_count() ||
        unsigned(packet.end_index) > item_count()) {
        link.send_text(MAV_SEVERITY_WARNING, "Flight plan update rejected");
        send_mission_ack(link, msg, MAV_MISSION_ERROR);
        return;
    }
    if (_receiving) {
        free_upload_resources();
    }
    const MAV_MISSION_RESULT alloc = allocate_update_resources();
    if (alloc != MAV_MISSION_ACCEPTED) {
        send_mission_ack(link, msg, alloc);
        end_upload();
        return;
    }
    init_send_requests(link, msg, uint16_t(packet.start_index), uint16_t(packet.end_index));
}

// Opens an upload, or restarts one, for the inclusive range of indexes. The sender of msg becomes
// the only one whose items are accepted.
void MissionItemProtocol::init_send_requests(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t request_first,
                                             uint16_t request_last)
{
    _receiving = true;
    _link = &link;
    _timelast_receive_ms = ZV_HAL::millis();
    _timelast_request_ms = _timelast_receive_ms;
    _request_i = request_first;
    _request_last = request_last;
    _dest_sysid = msg.sysid;
    _dest_compid = msg.compid;
    // Queued after the state is set, because queued_request_send reads that state when the message
    // is served.
    link.send_message(next_item_zv_message_id());
    _mission_item_warning_sent = false;
    _mission_request_warning_sent = false;
}

void MissionItemProtocol::mission_item_warning()
{
    if (_mission_item_warning_sent || _link == nullptr) {
        return;
    }
    _mission_item_warning_sent = true;
    _link->send_text(MAV_SEVERITY_WARNING, "got MISSION_ITEM; GCS should send MISSION_ITEM_INT");
}

// Uses _link unchecked; both callers test it first.
void MissionItemProtocol::send_mission_item_request()
{
    WITH_SEMAPHORE(comm_chan_lock(_link->get_chan()));
    if (_link->check_payload_size(MISSION_REQUEST_ROOM)) {
        mavlink_msg_mission_request_send(_link->get_chan(), _dest_sysid, _dest_compid, _request_i, mission_type());
    }
    // Stamped even when there was no room, so update waits a full repeat interval before it tries
    // again.
    _timelast_request_ms = ZV_HAL::millis();
}

void MissionItemProtocol::queued_request_send()
{
    // A request queued earlier may be served after the upload has ended or its last item has come;
    // it is then dropped.
    if (!_receiving || _request_i > _request_last) {
        return;
    }
    if (_link == nullptr) {
        INTERNAL_ERROR(ZV_InternalError::error_t::gcs_bad_link);
        return;
    }
    send_mission_item_request();
}

void MissionItemProtocol::handle_mission_item(const mavlink_message_t &msg, const mavlink_mission_item_int_t &cmd)
{
    if (_link == nullptr) {
        INTERNAL_ERROR(ZV_InternalError::error_t::gcs_bad_link);
        return;
    }
    // A wrong sequence number is refused but does not end the upload. If item 4 arrives twice, the
    // second copy meets _request_i = 5 and leaves the store unchanged.
    if (cmd.seq != _request_i) {
        send_mission_ack(msg, MAV_MISSION_INVALID_SEQUENCE);
        return;
    }
    if (msg.sysid != _dest_sysid || msg.compid != _dest_compid) {
        send_mission_ack(msg, MAV_MISSION_DENIED);
        return;
    }
    MAV_MISSION_RESULT result;
    // Items below the current count overwrite, and the one right at the count extends the store. A
    // higher index would leave a gap and is an error.
    if (cmd.seq < item_count()) {
        result = replace_item(cmd);
    } else if (cmd.seq == item_count()) {
        result = append_item(cmd);
    } else {
        result = MAV_MISSION_ERROR;
    }
    // Unlike a wrong sequence or sender, a failure of the store ends the whole upload.
    if (result != MAV_MISSION_ACCEPTED) {
        send_mission_ack(msg, result);
        end_upload();
        return;
    }
    // Only an accepted item restarts the upload time-out; refused ones do not keep a stalled
    // upload alive.
    _timelast_receive_ms = ZV_HAL::millis();
    _request_i++;
    if (_request_i > _request_last) {
        transfer_is_complete(*_link, msg);
        return;
    }
    // With room on the link the next request goes out at once, which keeps the transfer fast.
    // Otherwise the shortage is counted and the request is queued.
    if (_link->txspace() >= unsigned(_link->packet_overhead()) + MISSION_REQUEST_ROOM) {
        send_mission_item_request();
    } else {
        _link->out_of_space_to_send();
        _link->send_message(next_item_zv_message_id());
    }
}

void MissionItemProtocol::transfer_is_complete(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    // The store finishes first so that the final acknowledgement carries its result.
    const MAV_MISSION_RESULT result = complete(link);
    send_mission_ack(link, msg, result);
    end_upload();
}

void MissionItemProtocol::end_upload()
{
    free_upload_resources();
    _receiving = false;
    _link = nullptr;
}

void MissionItemProtocol::update()
{
    if (!_receiving) {
        return;
    }
    if (_link == nullptr) {
        INTERNAL_ERROR(ZV_InternalError::error_t::gcs_bad_link);
        return;
    }
    const uint32_t now_ms = ZV_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps. At exactly 8000 ms
    // the upload still runs; at 8001 it is cancelled.
    if (now_ms - _timelast_receive_ms > UPLOAD_TIMEOUT_MS) {
        // Cleared before timeout, so the store already sees receiving() as false there. _link must
        // stay set until the cancellation is sent, and end_upload clears it afterwards.
        _receiving = false;
        timeout();
        {
            WITH_SEMAPHORE(comm_chan_lock(_link->get_chan()));
            if (_link->check_payload_size(MISSION_ACK_ROOM)) {
                mavlink_msg_mission_ack_send(_link->get_chan(), _dest_sysid, _dest_compid,
                                             MAV_MISSION_OPERATION_CANCELLED, mission_type(), 0);
            }
        }
        end_upload();
        return;
    }
    if (now_ms - _timelast_request_ms > REQUEST_REPEAT_MS) {
        // Stamped when queued, not only when sent, so that later passes do not queue the request
        // again before the interval is over.
        _timelast_request_ms = now_ms;
        _link->send_message(next_item_zv_message_id());
    }
}
