/*
 * The old rally-point messages, served only while a rally store exists.
 */
#include "core/math/Location.h"
#include "link/gcs/GCS.h"
#include "link/mission/ZV_Rally.h"

// Takes the two rally-point messages from a ground station, storing a point or sending one back.
// The first method looks up the store and hands it on by reference, so the two handlers can rely
// on it being there; without a store the message is dropped with no reply. Both report refusals as
// status texts, except for a bad position.
void GCS_MAVLINK::handle_common_rally_message(const mavlink_message_t &msg)
{
    ZV_Rally *r = ZV::rally();
    if (r == nullptr) {
        return;
    }
    if (msg.msgid == MAVLINK_MSG_ID_RALLY_POINT) {
        handle_rally_point(*r, msg);
    } else if (msg.msgid == MAVLINK_MSG_ID_RALLY_FETCH_POINT) {
        handle_rally_fetch_point(*r, msg);
    }
}

void GCS_MAVLINK::handle_rally_point(ZV_Rally &r, const mavlink_message_t &msg) const
{
    mavlink_rally_point_t packet;
    mavlink_msg_rally_point_decode(&msg, &packet);
    if (packet.idx >= r.get_rally_total() || packet.idx >= r.get_rally_max()) {
        send_text(MAV_SEVERITY_WARNING, "Bad rally point ID");
        return;
    }
    // The sender's count must equal the stored total, so a point from a list of another length is
    // refused: with 4 stored, a packet saying 5 changes nothing.
    if (packet.count != r.get_rally_total()) {
        send_text(MAV_SEVERITY_WARNING, "Bad rally point count");
        return;
    }
    // A position out of range is dropped without a text to the ground station.
    if (!check_latlng(packet.lat, packet.lng)) {
        return;
    }
    RallyLocation point{};
    point.lat = packet.lat;
    point.lng = packet.lng;
    point.alt = packet.alt;
    point.break_alt = packet.break_alt;
    point.land_dir = packet.land_dir;
    point.flags = packet.flags;
    if (!r.set_rally_point_with_index(packet.idx, point)) {
        send_text(MAV_SEVERITY_CRITICAL, "Error setting rally point");
    }
}

void GCS_MAVLINK::handle_rally_fetch_point(ZV_Rally &r, const mavlink_message_t &msg)
{
    mavlink_rally_fetch_point_t packet;
    mavlink_msg_rally_fetch_point_decode(&msg, &packet);
    if (packet.idx > r.get_rally_total()) {
        send_text(MAV_SEVERITY_WARNING, "Bad rally point ID");
        return;
    }
    RallyLocation point{};
    if (!r.get_rally_point_with_index(packet.idx, point)) {
        send_text(MAV_SEVERITY_WARNING, "Failed to get rally point");
        return;
    }
    mavlink_msg_rally_point_send(chan, msg.sysid, msg.compid, packet.idx, r.get_rally_total(), point.lat, point.lng,
                                 point.alt, point.break_alt, point.land_dir, point.flags);
}
