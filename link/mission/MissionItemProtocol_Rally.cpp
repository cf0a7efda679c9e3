/*
 * Carries rally points between MAVLink mission items and the rally store. Incoming items pass
 * through one converter that checks the command, position, altitude and frame before
 * replace_item() or append_item() writes the point straight to the store, so points are stored one
 * by one and not held back until the upload ends. Reads go the other way: get_item() fetches a
 * point by index and converts it to an item. complete() calls an optional hook, while timeout()
 * only sends a message and leaves the points already written in place.
 */
#include "link/mission/MissionItemProtocol_Rally.h"

#include <math.h>
#include <string.h>

#include "link/gcs/GCS.h"

bool MissionItemProtocol_Rally::clear_all_items()
{
    _rally.truncate(0);
    return true;
}

void MissionItemProtocol_Rally::truncate(const mavlink_mission_count_t &packet)
{
    _rally.truncate(uint8_t(packet.count));
}

// Use ret only when the result is accepted: an unsupported frame is found after ret has been
// partly filled.
MAV_MISSION_RESULT MissionItemProtocol_Rally::convert_MISSION_ITEM_INT_to_RallyLocation(
    const mavlink_mission_item_int_t &cmd, RallyLocation &ret)
{
    if (cmd.command != MAV_CMD_NAV_RALLY_POINT) {
        return MAV_MISSION_UNSUPPORTED;
    }
    if (!check_lat(cmd.x)) {
        return MAV_MISSION_INVALID_PARAM5_X;
    }
    if (!check_lng(cmd.y)) {
        return MAV_MISSION_INVALID_PARAM6_Y;
    }
    // The negated range test also refuses NaN, which fails both comparisons. The bounds keep the
    // cast to int16_t below well defined.
    if (!(cmd.z >= -32768.0f && cmd.z <= 32767.0f)) {
        return MAV_MISSION_INVALID_PARAM7;
    }
    // Clears the fields the item does not supply, so RallyLocation has to stay plain data.
    memset(&ret, 0, sizeof(ret));
    ret.lat = cmd.x;
    ret.lng = cmd.y;
    // The cast drops the fraction towards zero: 120.7 is stored as 120 and is sent back as 120.0.
    ret.alt = int16_t(cmd.z);
    switch (cmd.frame) {
    case MAV_FRAME_GLOBAL:
    case MAV_FRAME_GLOBAL_INT:
        ret.set_alt_frame(Location::AltFrame::ABSOLUTE);
        break;
    case MAV_FRAME_GLOBAL_RELATIVE_ALT:
    case MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
        ret.set_alt_frame(Location::AltFrame::ABOVE_HOME);
        break;
    case MAV_FRAME_GLOBAL_TERRAIN_ALT:
    case MAV_FRAME_GLOBAL_TERRAIN_ALT_INT:
        ret.set_alt_frame(Location::AltFrame::ABOVE_TERRAIN);
        break;
    default:
        return MAV_MISSION_UNSUPPORTED_FRAME;
    }
    return MAV_MISSION_ACCEPTED;
}

bool MissionItemProtocol_Rally::convert_RallyLocation_to_MISSION_ITEM_INT(const RallyLocation &rallypoint,
                                                                         mavlink_mission_item_int_t &ret)
{
    ret.command = MAV_CMD_NAV_RALLY_POINT;
    ret.x = rallypoint.lat;
    ret.y = rallypoint.lng;
    ret.z = float(rallypoint.alt);
    ret.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
    // A point without a valid frame goes out with the home-relative frame set above.
    if (rallypoint.alt_frame_valid()) {
        switch (rallypoint.alt_frame()) {
        case Location::AltFrame::ABSOLUTE:
            ret.frame = MAV_FRAME_GLOBAL;
            break;
        case Location::AltFrame::ABOVE_HOME:
            ret.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
            break;
        case Location::AltFrame::ABOVE_TERRAIN:
            ret.frame = MAV_FRAME_GLOBAL_TERRAIN_ALT;
            break;
        // The accepted frames include none for an altitude above the origin, so there is no
        // conversion, and get_item() reports an error.
        case Location::AltFrame::ABOVE_ORIGIN:
            return false;
        }
    }
    return true;
}

MAV_MISSION_RESULT MissionItemProtocol_Rally::get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                                       const mavlink_mission_request_int_t &packet,
                                                       mavlink_mission_item_int_t &ret_packet)
{
    RallyLocation rallypoint;
    // Checked before the cast, as sequence 256 would otherwise wrap to point 0.
    if (packet.seq > 255 || !_rally.get_rally_point_with_index(uint8_t(packet.seq), rallypoint)) {
        return MAV_MISSION_INVALID_SEQUENCE;
    }
    return convert_RallyLocation_to_MISSION_ITEM_INT(rallypoint, ret_packet) ? MAV_MISSION_ACCEPTED
                                                                             : MAV_MISSION_ERROR;
}

MAV_MISSION_RESULT MissionItemProtocol_Rally::replace_item(const mavlink_mission_item_int_t &cmd)
{
    RallyLocation rallyLoc;
    const MAV_MISSION_RESULT ret = convert_MISSION_ITEM_INT_to_RallyLocation(cmd, rallyLoc);
    if (ret != MAV_MISSION_ACCEPTED) {
        return ret;
    }
    if (cmd.seq > 255 || !_rally.set_rally_point_with_index(uint8_t(cmd.seq), rallyLoc)) {
        return MAV_MISSION_ERROR;
    }
    return MAV_MISSION_ACCEPTED;
}

// Ignores cmd.seq, so the caller must pass the items in order.
MAV_MISSION_RESULT MissionItemProtocol_Rally::append_item(const mavlink_mission_item_int_t &cmd)
{
    RallyLocation rallyLoc;
    const MAV_MISSION_RESULT ret = convert_MISSION_ITEM_INT_to_RallyLocation(cmd, rallyLoc);
    if (ret != MAV_MISSION_ACCEPTED) {
        return ret;
    }
    return _rally.append(rallyLoc) ? MAV_MISSION_ACCEPTED : MAV_MISSION_ERROR;
}

MAV_MISSION_RESULT MissionItemProtocol_Rally::complete(const GCS_MAVLINK &link)
{
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.write_rally != nullptr) {
        hooks.write_rally();
    }
    return MAV_MISSION_ACCEPTED;
}

void MissionItemProtocol_Rally::timeout()
{
    if (_link != nullptr) {
        _link->send_text(MAV_SEVERITY_WARNING, "Rally upload timeout");
    }
}
