/*
 * Fills MAVLink messages for the unit, sends them through a scripted peer and finds the answers by
 * polling the frames that peer has received. The waits go through VehicleWorld::wait_for, so the
 * firmware keeps running meanwhile. set_mode and set_param look for no answer; a test has to check
 * their effect itself.
 */
#include "tests/vehicle/support/ground_station.h"

#include <string.h>

#include <algorithm>

namespace {

// The first COMMAND_ACK for cmd among the frames peer received from frame number first on.
int first_ack(VehicleWorld &w, const ScriptedPeer &peer, uint16_t cmd, uint32_t timeout_ms, size_t first)
{
    // Stays -1 on a timeout. MAVLink results are not negative, so no real answer can be mistaken
    // for it.
    int result = -1;
    w.wait_for(
        [&] {
            for (size_t k = first; k < peer.received.size(); k++) {
                const mavlink_message_t &m = peer.received[k].msg;
                if (m.msgid == MAVLINK_MSG_ID_COMMAND_ACK && mavlink_msg_command_ack_get_command(&m) == cmd) {
                    result = mavlink_msg_command_ack_get_result(&m);
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return result;
}

} // namespace

void send_command(ScriptedPeer &from, uint16_t cmd, float p1, float p2, float p3, float p4, float p5)
{
    mavlink_command_long_t c{};
    c.target_system = UNIT_SYSID;
    c.target_component = 1;
    c.command = cmd;
    c.param1 = p1;
    c.param2 = p2;
    c.param3 = p3;
    c.param4 = p4;
    c.param5 = p5;
    from.send(mavlink_msg_command_long_encode_status, c);
}

int ack_of(VehicleWorld &w, uint16_t cmd, uint32_t timeout_ms)
{
    // Searches from frame 0, so an acknowledgement that arrived before this call counts too and
    // ends the wait at once.
    return first_ack(w, w.gcs, cmd, timeout_ms, 0);
}

int command(VehicleWorld &w, uint16_t cmd, float p1, float p2, uint32_t timeout_ms)
{
    return command(w, w.gcs, cmd, p1, p2, timeout_ms);
}

int command(VehicleWorld &w, ScriptedPeer &from, uint16_t cmd, float p1, float p2, uint32_t timeout_ms)
{
    // Taken before sending, so an older acknowledgement of the same command cannot match: with 12
    // frames already received, the search begins at index 12.
    const size_t first = from.received.size();
    send_command(from, cmd, p1, p2);
    return first_ack(w, from, cmd, timeout_ms, first);
}

void set_mode(VehicleWorld &w, Mode::Number mode)
{
    mavlink_set_mode_t m{};
    m.target_system = UNIT_SYSID;
    m.base_mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
    m.custom_mode = uint32_t(mode);
    w.gcs.send(mavlink_msg_set_mode_encode_status, m);
}

void set_param(VehicleWorld &w, const char *name, float value)
{
    mavlink_param_set_t p{};
    // A 16-character name fills the field without a terminator, as on the wire.
    memcpy(p.param_id, name, std::min(strlen(name), sizeof(p.param_id)));
    p.param_value = value;
    p.target_system = UNIT_SYSID;
    p.target_component = 1;
    p.param_type = MAV_PARAM_TYPE_REAL32;
    w.gcs.send(mavlink_msg_param_set_encode_status, p);
}

bool booted(VehicleWorld &w)
{
    return w.wait_for([&] { return w.gcs.saw_text("Zavik Ready"); }, 30000);
}
