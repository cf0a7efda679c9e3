// The link's side of the mission item protocols: each message goes to the protocol of its
// mission type.
#include <new>

#include "core/frame/ZV_Vehicle.h"
#include "link/gcs/GCS.h"
#include "link/mission/MissionItemProtocol_Rally.h"
#include "link/mission/MissionItemProtocol_Waypoints.h"
#include "link/mission/ZV_Rally.h"

// Routes mission item traffic between a ground link and the protocol object that handles transfers
// for its mission type. The type in a decoded packet picks an entry from one static table shared
// by the links, and that protocol carries on with the upload, download or clear. The table starts
// out null, so create_mission_item_protocols has to run first; until then a type counts as
// unsupported. Setting the current command, guided targets and altitude changes bypass the table
// and act on the mission or the vehicle's handlers directly.
MissionItemProtocol *GCS::missionitemprotocols[3];

namespace {

// Four payload bytes are enough because the last argument of the ack is 0: MAVLink 2 trims
// trailing zero bytes and MAVLink 1 leaves extension fields out.
constexpr uint16_t MISSION_ACK_ROOM = 4;
// Two 16-bit fields and two single bytes make 2 + 2 + 1 + 1 = 6; the three ids after them are sent
// as 0 and drop out the same way.
constexpr uint16_t MISSION_CURRENT_ROOM = 6;

} // namespace

// Can be called again: a filled slot is kept, so a running transfer keeps its object, while a slot
// left null by an absent store or a failed allocation gets another try.
void GCS::create_mission_item_protocols()
{
    ZV_Mission *mission = ZV::mission();
    if (mission != nullptr && missionitemprotocols[MAV_MISSION_TYPE_MISSION] == nullptr) {
        missionitemprotocols[MAV_MISSION_TYPE_MISSION] = new (std::nothrow) MissionItemProtocol_Waypoints(*mission);
    }
    ZV_Rally *rally = ZV::rally();
    if (rally != nullptr && missionitemprotocols[MAV_MISSION_TYPE_RALLY] == nullptr) {
        missionitemprotocols[MAV_MISSION_TYPE_RALLY] = new (std::nothrow) MissionItemProtocol_Rally(*rally);
    }
}

MissionItemProtocol *GCS::get_prot_for_mission_type(uint8_t mission_type)
{
    // Mission types come straight from packets, so this bound keeps the index inside the table.
    // MAV_MISSION_TYPE_ALL is 255 and therefore yields null, as does a slot with no protocol.
    if (mission_type >= 3) {
        return nullptr;
    }
    return missionitemprotocols[mission_type];
}

void GCS::try_send_queued_message_for_type(MAV_MISSION_TYPE type) const
{
    MissionItemProtocol *prot = get_prot_for_mission_type(type);
    if (prot != nullptr) {
        prot->queued_request_send();
    }
}

// Looks for an upload in progress from this very link; a protocol that is receiving on another
// link does not count.
bool GCS_MAVLINK::requesting_mission_items() const
{
    for (uint8_t t = 0; t < 3; t++) {
        const MissionItemProtocol *prot = GCS::get_prot_for_mission_type(t);
        if (prot != nullptr && prot->receiving() && prot->active_link_is(this)) {
            return true;
        }
    }
    return false;
}

void GCS_MAVLINK::send_message(uint32_t msgid, const char *pkt)
{
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
    if (entry == nullptr) {
        return;
    }
    // Held across both the room check and the send, so that no other holder of the channel lock
    // can use up the space in between.
    WITH_SEMAPHORE(comm_chan_lock(chan));
    // Asks for the full length although a shorter packet may go out, since trailing zeros are
    // trimmed only when the message is finalized.
    if (!check_payload_size(entry->max_len)) {
        return;
    }
    mavlink_finalize_message_chan_send(chan, msgid, reinterpret_cast<const uint8_t *>(pkt), entry->min_len,
                                       entry->max_len, entry->crc_extra);
}

// The reply is addressed to the sender of msg. Without room it is dropped and not retried, and the
// caller is not told.
void GCS_MAVLINK::send_mission_ack(const mavlink_message_t &msg, MAV_MISSION_TYPE mission_type,
                                   MAV_MISSION_RESULT result)
{
    WITH_SEMAPHORE(comm_chan_lock(chan));
    if (!check_payload_size(MISSION_ACK_ROOM)) {
        return;
    }
    mavlink_msg_mission_ack_send(chan, msg.sysid, msg.compid, uint8_t(result), uint8_t(mission_type), 0);
}

MISSION_STATE GCS_MAVLINK::mission_state(const ZV_Mission &mission) const
{
    // Agrees with send_mission_current, which reports one less than the command count: a single
    // command gives a total of 0, so it also counts as no mission.
    if (mission.num_commands() < 2) {
        return MISSION_STATE_NO_MISSION;
    }
    switch (mission.state()) {
    case ZV_Mission::MISSION_STOPPED:
        return MISSION_STATE_NOT_STARTED;
    case ZV_Mission::MISSION_RUNNING:
        return MISSION_STATE_ACTIVE;
    case ZV_Mission::MISSION_COMPLETE:
        return MISSION_STATE_COMPLETE;
    }
    // Reached only for a state value that none of the cases names.
    return MISSION_STATE_UNKNOWN;
}

// Takes no lock and checks no room itself; the caller has to do both first, as
// handle_mission_set_current does.
void GCS_MAVLINK::send_mission_current(const ZV_Mission &mission, uint16_t seq)
{
    const uint16_t num_commands = mission.num_commands();
    const ZV_Vehicle *vehicle = ZV::vehicle();
    const uint8_t mission_mode = vehicle != nullptr && vehicle->current_mode_requires_mission() ? 1 : 0;
    // No current command is reported as 0. Five commands give a total of 4, and an empty mission
    // gives 0, where a plain subtraction would wrap to 65535.
    mavlink_msg_mission_current_send(chan, seq == ZV_Mission::CMD_INDEX_NONE ? 0 : seq,
                                     num_commands > 0 ? uint16_t(num_commands - 1) : 0,
                                     uint8_t(mission_state(mission)), mission_mode, 0, 0, 0);
}

void GCS_MAVLINK::handle_mission_set_current(ZV_Mission &mission, const mavlink_message_t &msg)
{
    mavlink_mission_set_current_t packet;
    mavlink_msg_mission_set_current_decode(&msg, &packet);
    // A refused index ends here with no reply.
    if (!mission.set_current_cmd(packet.seq)) {
        return;
    }
    WITH_SEMAPHORE(comm_chan_lock(chan));
    // Answers at once if the packet fits; otherwise the message id is handed to the one-argument
    // send_message instead of writing to a full link.
    if (txspace() >= unsigned(packet_overhead()) + MISSION_CURRENT_ROOM) {
        send_mission_current(mission, packet.seq);
    } else {
        send_message(MSG_CURRENT_WAYPOINT);
    }
}

void GCS_MAVLINK::handle_common_mission_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST:
        handle_mission_write_partial_list(msg);
        break;
    // Both item forms share one handler, which tells them apart again by msgid.
    case MAVLINK_MSG_ID_MISSION_ITEM:
    case MAVLINK_MSG_ID_MISSION_ITEM_INT:
        handle_mission_item(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_REQUEST_INT:
        handle_mission_request_int(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_REQUEST:
        handle_mission_request(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_SET_CURRENT: {
        ZV_Mission *mission = ZV::mission();
        if (mission != nullptr) {
            handle_mission_set_current(*mission, msg);
        }
        break;
    }
    case MAVLINK_MSG_ID_MISSION_REQUEST_LIST:
        handle_mission_request_list(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_COUNT:
        handle_mission_count(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_CLEAR_ALL:
        handle_mission_clear_all(msg);
        break;
    case MAVLINK_MSG_ID_MISSION_ACK:
    default:
        break;
    }
}

void GCS_MAVLINK::handle_mission_request_list(const mavlink_message_t &msg)
{
    mavlink_mission_request_list_t packet;
    mavlink_msg_mission_request_list_decode(&msg, &packet);
    MissionItemProtocol *prot = GCS::get_prot_for_mission_type(packet.mission_type);
    // With no protocol object to answer, the refusal is sent from here and echoes the requested
    // type, so the sender can match it to its request.
    if (prot == nullptr) {
        mavlink_msg_mission_ack_send(chan, msg.sysid, msg.compid, MAV_MISSION_UNSUPPORTED, packet.mission_type, 0);
        return;
    }
    prot->handle_mission_request_list(*this, packet, msg);
}

void GCS_MAVLINK::handle_mission_count(const mavlink_message_t &msg)
{
    mavlink_mission_count_t packet;
    mavlink_msg_mission_count_decode(&msg, &packet);
    MissionItemProtocol *prot = GCS::get_prot_for_mission_type(packet.mission_type);
    if (prot == nullptr) {
        mavlink_msg_mission_ack_send(chan, msg.sysid, msg.compid, MAV_MISSION_UNSUPPORTED, packet.mission_type, 0);
        return;
    }
    prot->handle_mission_count(*this, packet, msg);
}

void GCS_MAVLINK::handle_mission_request(const mavlink_message_t &msg)
{
    mavlink_mission_request_t packet;
    mavlink_msg_mission_request_decode(&msg, &packet);
    MissionItemProtocol *prot = GCS::get_prot_for_mission_type(packet.mission_type);
    // A single item request of an unsupported type is dropped without an ack, unlike the list
    // request that opens a download.
    if (prot != nullptr) {
        prot->handle_mission_request(*this, packet, msg);
    }
}

void GCS_MAVLINK::handle_mission_request_int(const mavlink_message_t &msg)
{
    mavlink_mission_request_int_t packet;
    mavlink_msg_mission_request_int_decode(&msg, &packet);
    MissionItemProtocol *prot = GCS::get_prot_for_mission_type(packet.mission_type);
    if (prot != nullptr) {
        prot->handle_mission_request_int(*this, packet, msg);
    }
}

void GCS_MAVLINK::handle_mission_clear_all(const mavlink_message_t &msg)
{
    mavlink_mission_clear_all_t packet;
    mavlink_msg_mission_clear_all_decode(&msg, &packet);
    MissionItemProtocol *prot = GCS::get_prot_for_mission_type(packet.mission_type);
    if (prot == nullptr) {
        send_mission_ack(msg, MAV_MISSION_TYPE(packet.mission_type), MAV_MISSION_UNSUPPORTED);
        return;
    }
    prot->handle_mission_clear_all(*this, msg);
}

void GCS_MAVLINK::handle_mission_write_partial_list(const mavlink_message_t &msg)
{
    mavlink_mission_write_partial_list_t packet;
    mavlink_msg_mission_write_partial_list_decode(&msg, &packet);
    MissionItemProtocol *prot = GCS::get_prot_for_mission_type(packet.mission_type);
    if (prot == nullptr) {
        send_mission_ack(msg, MAV_MISSION_TYPE(packet.mission_type), MAV_MISSION_UNSUPPORTED);
        return;
    }
    prot->handle_mission_write_partial_list(*this, msg, packet);
}

void GCS_MAVLINK::handle_mission_item(const mavlink_message_t &msg)
{
    mavlink_mission_item_int_t mission_item_int;
    // Remembers that the float form came in; both forms end up in mission_item_int, so the rest
    // deals with one layout.
    const bool send_mission_item_warning = msg.msgid == MAVLINK_MSG_ID_MISSION_ITEM;
    if (send_mission_item_warning) {
        mavlink_mission_item_t mission_item;
        mavlink_msg_mission_item_decode(&msg, &mission_item);
        const MAV_MISSION_RESULT ret = ZV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(mission_item, mission_item_int);
        if (ret != MAV_MISSION_ACCEPTED) {
            // The type is taken from the packet as received, because a failed conversion may not
            // have filled mission_item_int.
            send_mission_ack(msg, MAV_MISSION_TYPE(mission_item.mission_type), ret);
            return;
        }
    } else {
        mavlink_msg_mission_item_int_decode(&msg, &mission_item_int);
    }
    const uint8_t current = mission_item_int.current;
    const MAV_MISSION_TYPE type = MAV_MISSION_TYPE(mission_item_int.mission_type);
    // In a plain mission item, current values 2 and 3 mark a command to act on now: 2 is a guided
    // target, 3 a change of altitude. They are acked here and never reach the protocol, so they
    // need no upload to be running.
    if (type == MAV_MISSION_TYPE_MISSION && (current == 2 || current == 3)) {
        ZV_Mission::Mission_Command cmd;
        MAV_MISSION_RESULT result = ZV_Mission::mavlink_int_to_mission_cmd(mission_item_int, cmd);
        if (result == MAV_MISSION_ACCEPTED) {
            if (current == 2) {
                // Only the guided handler can refuse; an altitude change keeps the ACCEPTED result
                // of the conversion.
                result = handle_guided_request(cmd) ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR;
            } else {
                handle_change_alt_request(cmd);
            }
        }
        send_mission_ack(msg, type, result);
        return;
    }
    MissionItemProtocol *prot = GCS::get_prot_for_mission_type(type);
    if (prot == nullptr) {
        send_mission_ack(msg, type, MAV_MISSION_UNSUPPORTED);
        return;
    }
    if (send_mission_item_warning) {
        prot->mission_item_warning();
    }
    // An item outside an upload, such as a late one after the transfer has ended, is answered with
    // an error and not passed on.
    if (!prot->receiving()) {
        send_mission_ack(msg, type, MAV_MISSION_ERROR);
        return;
    }
    prot->handle_mission_item(msg, mission_item_int);
}
