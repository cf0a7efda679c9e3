/*
 * Notes from each incoming packet which link its sender is on, and uses those routes to pass
 * packets between links. check_and_forward is the entry point: it learns the route first, gives
 * radio and heartbeat messages their own treatment, and forwards the rest by target.
 * send_to_components uses the same routes for messages that start here. Routes are added and never
 * dropped, and a packet goes out at most once per channel.
 */
#include "link/gcs/MAVLink_routing.h"

#include "link/gcs/GCS.h"

namespace {

// Zero is MAVLink's broadcast address, and -1 is what get_targets gives for a message without that
// target. Both mean everyone.
bool broadcast(int16_t id)
{
    return id == 0 || id == -1;
}

} // namespace

void MAVLink_routing::get_targets(const mavlink_message_t &msg, int16_t &sysid, int16_t &compid)
{
    sysid = -1;
    compid = -1;
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msg.msgid);
    if (entry == nullptr) {
        // A message of unknown type keeps -1 for both and is therefore treated as a broadcast.
        return;
    }
    // Bytes past a trimmed payload read as zero.
    const uint8_t *payload = mavlink_payload(&msg);
    if (entry->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM) {
        sysid = payload[entry->target_system_ofs];
    }
    if (entry->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT) {
        compid = payload[entry->target_component_ofs];
    }
}

void MAVLink_routing::resend(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    // The channel stays locked from the space check to the write, so no other sender can use up
    // the room in between. A packet that does not fit is dropped.
    WITH_SEMAPHORE(comm_chan_lock(link.get_chan()));
    if (link.check_payload_size(msg.len)) {
        mavlink_resend_uart(link.get_chan(), &msg);
    }
}

bool MAVLink_routing::check_and_forward(GCS_MAVLINK &in_link, const mavlink_message_t &msg)
{
    // Our own packet echoed back by a link.
    if (msg.sysid == mavlink_system.sysid && msg.compid == mavlink_system.compid) {
        return false;
    }

    // This comes before the switch so that heartbeats teach routes too; they are what fills in
    // mavtype.
    learn_route(in_link, msg);

    switch (msg.msgid) {
    case MAVLINK_MSG_ID_RADIO:
    case MAVLINK_MSG_ID_RADIO_STATUS:
        return true;
    case MAVLINK_MSG_ID_HEARTBEAT:
        if (!in_link.is_private()) {
            handle_heartbeat(in_link, msg);
        }
        return true;
    case MAVLINK_MSG_ID_ADSB_VEHICLE:
        return true;
    default:
        break;
    }

    int16_t target_system;
    int16_t target_component;
    get_targets(msg, target_system, target_component);

    const bool broadcast_system = broadcast(target_system);
    const bool match_system = broadcast_system || target_system == mavlink_system.sysid;
    const bool match_component = broadcast(target_component) || target_component == mavlink_system.compid;
    const bool for_us = match_system && match_component;

    if (for_us) {
        if (in_link.is_private()) {
            return true;
        }
        // Addressed to exactly this component, so no other link needs it. A packet for the whole
        // system goes on to be forwarded as well.
        if (target_system == mavlink_system.sysid && target_component == mavlink_system.compid) {
            return true;
        }
    } else if (in_link.is_private()) {
        // What arrives on a private link and is not for us is neither processed nor forwarded.
        return false;
    }

    bool sent_to_chan[MAVLINK_COMM_NUM_BUFFERS] = {};
    bool forwarded = false;
    for (uint8_t i = 0; i < _num_routes; i++) {
        const route &r = _routes[i];
        GCS_MAVLINK *out = gcs().chan(uint8_t(r.channel));
        if (out == nullptr) {
            continue;
        }
        bool qualifies;
        if (out->is_private()) {
            qualifies = target_system == r.sysid && target_component == r.compid;
        } else {
            // For another system, a route to any of its components will do: a packet for 2/50 goes
            // to a link where just 2/1 was heard. Within our own system the component must match
            // or be a broadcast.
            qualifies = broadcast_system ||
                        (target_system == r.sysid &&
                         (broadcast(target_component) || target_component == r.compid || !match_system));
        }
        if (!qualifies || out == &in_link || sent_to_chan[r.channel]) {
            continue;
        }
        resend(*out, msg);
        sent_to_chan[r.channel] = true;
        forwarded = true;
    }

    if (broadcast_system || for_us) {
        return true;
    }
    // Another component of ours that no route leads to: it may be us after all.
    return target_system == mavlink_system.sysid && !forwarded;
}

void MAVLink_routing::learn_route(const GCS_MAVLINK &in_link, const mavlink_message_t &msg)
{
    const bool own_system = msg.sysid == mavlink_system.sysid;
    // System 0 is the broadcast address and cannot be a sender's route, and our own identity must
    // not lead out to a link.
    if (msg.sysid == 0 || (own_system && (msg.compid == mavlink_system.compid || msg.compid == 0))) {
        return;
    }
    const bool heartbeat = msg.msgid == MAVLINK_MSG_ID_HEARTBEAT;
    for (uint8_t i = 0; i < _num_routes; i++) {
        route &r = _routes[i];
        // The channel is part of the key, so a component heard on two links has two routes.
        if (r.sysid == msg.sysid && r.compid == msg.compid && r.channel == in_link.get_chan()) {
            if (r.mavtype == 0 && heartbeat) {
                r.mavtype = mavlink_msg_heartbeat_get_type(&msg);
            }
            return;
        }
    }
    // When the table is full, new senders get no route.
    if (_num_routes < MAVLINK_MAX_ROUTES) {
        _routes[_num_routes] = {msg.sysid, msg.compid, in_link.get_chan(),
                                uint8_t(heartbeat ? mavlink_msg_heartbeat_get_type(&msg) : 0)};
        _num_routes++;
    }
}

// Passes the heartbeat to public links where its sender has not been heard, which keeps it from
// circling. Arriving on link 0 from a sender also known on link 2, with links 0 to 3 active, mask
// goes from 1111 to 1110 to 1010: links 1 and 3.
void MAVLink_routing::handle_heartbeat(const GCS_MAVLINK &in_link, const mavlink_message_t &msg) const
{
    uint8_t mask = uint8_t(GCS_MAVLINK::active_channel_mask() & ~GCS_MAVLINK::private_channel_mask());
    mask &= uint8_t(~(1U << in_link.get_chan()));
    for (uint8_t i = 0; i < _num_routes; i++) {
        if (_routes[i].sysid == msg.sysid && _routes[i].compid == msg.compid) {
            mask &= uint8_t(~(1U << _routes[i].channel));
        }
    }
    for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; c++) {
        if (!(mask & (1U << c))) {
            continue;
        }
        GCS_MAVLINK *link = gcs().chan(c);
        if (link != nullptr) {
            resend(*link, msg);
        }
    }
}

void MAVLink_routing::send_to_components(uint32_t msgid, const char *pkt, uint8_t pkt_len)
{
    const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
    if (entry == nullptr) {
        return;
    }
    const uint8_t len = pkt_len < entry->max_len ? pkt_len : entry->max_len;
    bool sent_to_chan[MAVLINK_COMM_NUM_BUFFERS] = {};
    for (uint8_t i = 0; i < _num_routes; i++) {
        const route &r = _routes[i];
        if (r.sysid != mavlink_system.sysid || sent_to_chan[r.channel]) {
            continue;
        }
        GCS_MAVLINK *link = gcs().chan(uint8_t(r.channel));
        // Room is required for the longest form of the message, even when a shorter one will be
        // sent.
        if (link == nullptr || link->txspace() < unsigned(entry->max_len) + link->packet_overhead()) {
            continue;
        }
        WITH_SEMAPHORE(comm_chan_lock(r.channel));
        mavlink_finalize_message_chan_send(r.channel, msgid, reinterpret_cast<const uint8_t *>(pkt), entry->min_len,
                                           len, entry->crc_extra);
        sent_to_chan[r.channel] = true;
    }
}
