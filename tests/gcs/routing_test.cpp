// Routing between the ground station's link and the tracked vehicle's link.
#include <gtest/gtest.h>

#include <vector>

#include "tests/gcs/support/world.h"

namespace {

// Beyond the fixed fields only the type differs between callers. The tests send it mainly to make
// a sender known on its link.
mavlink_heartbeat_t heartbeat(uint8_t type)
{
    mavlink_heartbeat_t h{};
    h.type = type;
    h.autopilot = MAV_AUTOPILOT_GENERIC;
    h.mavlink_version = MAVLINK_VERSION;
    return h;
}

// Counts by the sender's system id. A forwarded packet keeps the ids of its origin, so 255 picks
// out what the first ground station sent and 200 what the second one sent.
size_t commands_from(const ScriptedPeer &peer, uint8_t sysid)
{
    size_t n = 0;
    for (const Received *r : peer.of(MAVLINK_MSG_ID_COMMAND_LONG)) {
        n += r->msg.sysid == sysid ? 1 : 0;
    }
    return n;
}

} // namespace

// A command's target and where it should end up. The three outcomes are independent: a broadcast
// is forwarded to both links and handled here as well.
struct RouteCase {
    const char *what;
    uint8_t target_system;
    // Zero addresses any component of the system.
    uint8_t target_component;
    bool to_vehicle;  // forwarded to link 1
    bool to_gcs2;     // forwarded to link 2
    // Seen as a COMMAND_ACK on the sender's own link.
    bool handled;     // answered here
};

class GcsRouting : public testing::TestWithParam<RouteCase> {};

TEST_P(GcsRouting, ForwardsToTheLinkWhereTheTargetWasHeard)
{
    const RouteCase c = GetParam();
    run_scenario([c](World &w) {
        w.run_for(1100);
        // These two heartbeats teach the routing table that system 1 is on link 1 and system 200
        // on link 2. Without them the command for system 1 would have no known link to go to.
        w.vehicle_peer.send(mavlink_msg_heartbeat_encode_status, heartbeat(MAV_TYPE_FIXED_WING));
        w.gcs2_peer.send(mavlink_msg_heartbeat_encode_status, heartbeat(MAV_TYPE_GCS));
        // Both heartbeats must be taken in before the command arrives, or its target is still
        // unknown.
        w.run_for(300);

        mavlink_command_long_t cmd = command_long(MAV_CMD_REQUEST_MESSAGE, c.target_system, MAVLINK_MSG_ID_HEARTBEAT);
        // The helper call names only a target system, so the component is set afterwards.
        cmd.target_component = c.target_component;
        w.gcs_peer.send(mavlink_msg_command_long_encode_status, cmd);
        w.run_for(300);

        // A row that expects forwarding needs exactly one copy; a duplicate fails it.
        EXPECT_EQ(commands_from(w.vehicle_peer, 255) == 1, c.to_vehicle) << c.what;
        EXPECT_EQ(commands_from(w.gcs2_peer, 255) == 1, c.to_gcs2) << c.what;
        EXPECT_EQ(w.gcs_peer.count(MAVLINK_MSG_ID_COMMAND_ACK), c.handled ? 1u : 0u) << c.what;
    });
}

// A command for our system is answered here even when it names component 50, which has not been
// heard. System 77 has no route, so its command is neither forwarded nor acknowledged.
INSTANTIATE_TEST_SUITE_P(
    Table, GcsRouting,
    testing::Values(RouteCase{"to the vehicle", 1, 1, true, false, false},
                    RouteCase{"to the vehicle, any component", 1, 0, true, false, false},
                    RouteCase{"broadcast", 0, 0, true, true, true},
                    RouteCase{"to us", 2, 1, false, false, true},
                    RouteCase{"to another component of ours, unknown", 2, 50, false, false, true},
                    RouteCase{"to a system nobody heard", 77, 1, false, false, false}));

TEST(GcsRoutingHeartbeats, AreRepeatedToTheOtherLinksButNotFromAPrivateOne)
{
    WorldOptions options;
    // Stored before set-up, so link 2 has the option from its first packet on.
    options.before_setup = [] { ZV_Param::set_and_save_by_name("SERIAL2_OPTIONS", 0x400); };
    run_scenario(
        [](World &w) {
            w.run_for(1100);
            // The ground station speaks first: its link is active.
            w.gcs_peer.send(mavlink_msg_heartbeat_encode_status, heartbeat(MAV_TYPE_GCS));
            // The ground station's heartbeat has to be processed before the other two are sent;
            // otherwise its link may not count as active when they are repeated.
            w.run_for(300);
            w.vehicle_peer.send(mavlink_msg_heartbeat_encode_status, heartbeat(MAV_TYPE_FIXED_WING));
            w.gcs2_peer.send(mavlink_msg_heartbeat_encode_status, heartbeat(MAV_TYPE_GCS));
            w.run_for(300);

            size_t from_vehicle = 0;
            size_t from_private = 0;
            for (const Received *r : w.gcs_peer.of(MAVLINK_MSG_ID_HEARTBEAT)) {
                // System 1 is the tracked vehicle and system 200 the peer on link 2. Our own
                // beats, from system 2, arrive on this link too and are left out of both counts.
                from_vehicle += r->msg.sysid == 1 ? 1 : 0;
                from_private += r->msg.sysid == 200 ? 1 : 0;
            }
            // Exactly one, since the vehicle sent one: it is repeated once and not multiplied.
            EXPECT_EQ(from_vehicle, 1u);
            EXPECT_EQ(from_private, 0u);
            // Nothing reaches the private link from elsewhere, not even the ground station's beat.
            for (const Received *r : w.gcs2_peer.of(MAVLINK_MSG_ID_HEARTBEAT)) {
                // Our own heartbeats still go out on the private link; one from system 1 or 255
                // would have been forwarded.
                EXPECT_EQ(r->msg.sysid, 2);
            }
            // The private link's own packet for another system is dropped there.
            mavlink_command_long_t cmd = command_long(MAV_CMD_REQUEST_MESSAGE, 1, MAVLINK_MSG_ID_HEARTBEAT);
            // System 1 was heard on link 1 above, so a route to it exists and a missing copy there
            // can't be put down to an unknown target.
            w.gcs2_peer.send(mavlink_msg_command_long_encode_status, cmd);
            w.run_for(300);
            EXPECT_EQ(commands_from(w.vehicle_peer, 200), 0u);
        },
        options);
}

TEST(GcsRoutingLoopback, OwnPacketsEchoedBackAreIgnoredAndRoutesStopAtTwenty)
{
    run_scenario([](World &w) {
        w.run_for(1100);
        // A radio that echoes: our own ids coming back.
        ScriptedPeer echo(2, 1);
        // The frame is built by another peer but sent over the vehicle's link, so it arrives with
        // our own ids, 2 and 1, as sender.
        w.vehicle_peer.send(echo.frame(mavlink_msg_command_long_encode_status,
                                       command_long(MAV_CMD_REQUEST_MESSAGE, 2, MAVLINK_MSG_ID_HEARTBEAT)));
        w.run_for(300);
        // The command targets system 2 and asks for a message, so it would be acknowledged if its
        // sender weren't recognised as ourselves.
        EXPECT_EQ(w.vehicle_peer.count(MAVLINK_MSG_ID_COMMAND_ACK), 0u);
        // An echo must not be learnt as a route either, or packets for our own system would be
        // sent out to that link.
        EXPECT_EQ(GCS_MAVLINK::routing.num_routes(), 0u);

        // Twenty-one sources: the last is not learnt and nothing is forwarded to it.
        for (uint8_t sysid = 100; sysid < 121; sysid++) {
            ScriptedPeer source(sysid, 1);
            // One heartbeat from each of the systems 100 to 120. The twentieth is 119 and fills
            // the table; 120 comes one too late.
            w.vehicle_peer.send(source.frame(mavlink_msg_heartbeat_encode_status, heartbeat(MAV_TYPE_FIXED_WING)));
        }
        w.run_for(500);
        EXPECT_EQ(GCS_MAVLINK::routing.num_routes(), MAVLink_routing::MAVLINK_MAX_ROUTES);
        // Drops what has been received so far, so only the two commands below can be counted.
        w.vehicle_peer.clear();
        w.gcs_peer.send(mavlink_msg_command_long_encode_status,
                        command_long(MAV_CMD_REQUEST_MESSAGE, 120, MAVLINK_MSG_ID_HEARTBEAT));
        w.gcs_peer.send(mavlink_msg_command_long_encode_status,
                        command_long(MAV_CMD_REQUEST_MESSAGE, 119, MAVLINK_MSG_ID_HEARTBEAT));
        w.run_for(300);
        // One of the two commands gets through: system 119 has a route, 120 has none.
        EXPECT_EQ(commands_from(w.vehicle_peer, 255), 1u);
    });
}
