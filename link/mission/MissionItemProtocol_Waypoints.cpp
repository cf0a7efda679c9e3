/*
 * Gathers a mission upload in a buffer and writes it to the mission store in one pass at the end.
 * allocate_receive_resources() or allocate_update_resources() has to come first, as keep() refuses
 * an item numbered beyond the buffer. Each item goes through replace_item() or append_item() to
 * convert_item() and into the slot of its own number; complete() then has commit() move the slots
 * to the store before the hook is called. Downloads bypass the buffer and read the store.
 */
#include "link/mission/MissionItemProtocol_Waypoints.h"

#include <string.h>

#include <new>

#include "link/gcs/GCS.h"

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::allocate(uint16_t len, uint16_t total)
{
    // Drops a buffer left from an earlier upload, which would leak when the pointer is
    // overwritten.
    free_upload_resources();
    if (len > 0) {
        // The nothrow form gives null when memory is short, so the upload can be refused with a
        // message.
        _upload = new (std::nothrow) ZV_Mission::Mission_Command[len];
        if (_upload == nullptr) {
            ZV_HAL::send_status_text(MAV_SEVERITY_WARNING, "Out of memory for upload");
            return MAV_MISSION_ERROR;
        }
    }
    _upload_len = len;
    _upload_first = 0;
    _upload_received = 0;
    _upload_total = total;
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::allocate_receive_resources(uint16_t count)
{
    // The count's truncation is applied with the upload's items.
    const uint16_t stored = _mission.num_commands();
    // The total starts at the smaller count and append_item() raises it. With 5 stored and 3
    // coming it starts at 3, so commit() cuts the last two; with 2 stored and 4 coming it starts
    // at 2 and two appends bring it to 4.
    return allocate(count, count < stored ? count : stored);
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::allocate_update_resources()
{
    // Any index up to one past the mission's end may come.
    const uint16_t stored = _mission.num_commands();
    return allocate(uint16_t(stored + 1), stored);
}

void MissionItemProtocol_Waypoints::free_upload_resources()
{
    // Deleting null does nothing, and the pointer is reset below, so repeated calls do no harm.
    delete[] _upload;
    _upload = nullptr;
    _upload_len = 0;
    _upload_received = 0;
}

void MissionItemProtocol_Waypoints::truncate(const mavlink_mission_count_t &packet)
{
    // Applied with the rest of the upload by commit().
}

uint16_t MissionItemProtocol_Waypoints::item_count() const
{
    // During an upload the store still holds the old mission, so the count is that of the mission
    // being built.
    return receiving() ? _upload_total : _mission.num_commands();
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                                           const mavlink_mission_request_int_t &packet,
                                                           mavlink_mission_item_int_t &ret_packet)
{
    // Item 0 is let through even when the mission is empty, because the store answers it with the
    // home.
    if (packet.seq != 0 && packet.seq >= _mission.num_commands()) {
        // The requester's idea of the mission is out of date: tell it the count.
        WITH_SEMAPHORE(comm_chan_lock(link.get_chan()));
        if (link.check_payload_size(5)) {
            mavlink_msg_mission_count_send(link.get_chan(), msg.sysid, msg.compid, _mission.num_commands(),
                                           MAV_MISSION_TYPE_MISSION, 0);
        }
        return MAV_MISSION_ERROR;
    }
    ZV_Mission::Mission_Command cmd;
    if (!_mission.read_cmd_from_storage(packet.seq, cmd) || !ZV_Mission::mission_cmd_to_mavlink_int(cmd, ret_packet)) {
        return MAV_MISSION_ERROR;
    }
    ret_packet.current = packet.seq == _mission.get_current_nav_index() ? 1 : 0;
    ret_packet.autocontinue = 1;
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::convert_item(const mavlink_mission_item_int_t &item,
                                                               ZV_Mission::Mission_Command &cmd) const
{
    const MAV_MISSION_RESULT result = ZV_Mission::mavlink_int_to_mission_cmd(item, cmd);
    if (result != MAV_MISSION_ACCEPTED) {
        return result;
    }
    if (cmd.id == MAV_CMD_DO_JUMP) {
        uint16_t target;
        memcpy(&target, &cmd.content.bytes[0], 2);
        // A jump may not target the home, and must point into the mission so far or into the range
        // being sent. With 3 items and _request_last 9, target 9 passes although it has not
        // arrived yet, and 10 is refused.
        if (target == 0 || (target >= item_count() && target > _request_last)) {
            return MAV_MISSION_ERROR;
        }
    }
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::keep(const mavlink_mission_item_int_t &item)
{
    ZV_Mission::Mission_Command cmd;
    const MAV_MISSION_RESULT result = convert_item(item, cmd);
    if (result != MAV_MISSION_ACCEPTED) {
        return result;
    }
    if (item.seq >= _upload_len) {
        return MAV_MISSION_ERROR;
    }
    // Items come in order, from the first one asked for.
    if (_upload_received == 0) {
        // commit() rebuilds the indices from this first one and the count alone, so a gap or a
        // repeat would shift them.
        _upload_first = item.seq;
    }
    cmd.index = item.seq;
    _upload[item.seq] = cmd;
    _upload_received++;
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::replace_item(const mavlink_mission_item_int_t &mission_item_int)
{
    return keep(mission_item_int);
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::append_item(const mavlink_mission_item_int_t &mission_item_int)
{
    const MAV_MISSION_RESULT result = keep(mission_item_int);
    if (result == MAV_MISSION_ACCEPTED) {
        _upload_total++;
    }
    return result;
}

bool MissionItemProtocol_Waypoints::commit()
{
    // Held over the whole rewrite so others using this lock see no half-written mission. The
    // store's write takes it again, so it has to be recursive.
    WITH_SEMAPHORE(_mission.get_semaphore());
    _mission.truncate(_upload_total);
    for (uint16_t i = 0; i < _upload_received; i++) {
        const uint16_t index = uint16_t(_upload_first + i);
        ZV_Mission::Mission_Command &cmd = _upload[index];
        // add_cmd() picks the index itself, the current count, which matches index because the
        // slots are walked in order.
        const bool ok = index < _mission.num_commands() ? _mission.replace_cmd(index, cmd) : _mission.add_cmd(cmd);
        if (!ok) {
            return false;
        }
    }
    return true;
}

MAV_MISSION_RESULT MissionItemProtocol_Waypoints::complete(const GCS_MAVLINK &link)
{
    if (!commit()) {
        return MAV_MISSION_ERROR;
    }
    link.send_text(MAV_SEVERITY_INFO, "Flight plan received");
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.write_entire_mission != nullptr) {
        hooks.write_entire_mission();
    }
    return MAV_MISSION_ACCEPTED;
}

void MissionItemProtocol_Waypoints::timeout()
{
    if (_link != nullptr) {
        _link->send_text(MAV_SEVERITY_WARNING, "Mission upload timeout");
    }
}
