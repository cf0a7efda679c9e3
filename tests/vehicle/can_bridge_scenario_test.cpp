// A ground station bridges the unit's CAN bus over its MAVLink link: it asks for forwarding,
// sees the bus's frames as CAN_FRAME messages, narrows them with a filter, and puts frames
// of its own on the bus. Nobody else may.
#include <gtest/gtest.h>

#include <vector>

#include "platform/mcu/sim/can_sim.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {


int forward_command(VehicleWorld &w, ScriptedPeer &from, float bus)
{
    // What it forwards is read from that party's frames afterwards.
    from.clear();
    // The unit's DroneCAN node spends its first five seconds starting up on the main thread.
    return command(w, from, MAV_CMD_CAN_FORWARD, bus, 0, 8000);
}

std::vector<mavlink_can_frame_t> forwarded(const ScriptedPeer &p)
{
    std::vector<mavlink_can_frame_t> out;
    for (const Received *r : p.of(MAVLINK_MSG_ID_CAN_FRAME)) {
        mavlink_can_frame_t f;
        mavlink_msg_can_frame_decode(&r->msg, &f);
        out.push_back(f);
    }
    return out;
}

uint16_t type_of(uint32_t id)
{
    return uint16_t((id >> 8) & 0xFFFF);
}

mcu::sim::CanWireFrame message_frame(uint16_t type, uint8_t source)
{
    mcu::sim::CanWireFrame f;
    f.id = (16u << 24) | (uint32_t(type) << 8) | source;
    f.extended = true;
    f.dlc = 2;
    f.data[0] = 0x33;
    f.data[1] = 0xC0;
    return f;
}

} // namespace

TEST(CanBridge, ForwardsBothWaysHonoursTheFilterAndRefusesOtherSenders)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            mcu::sim::CanTestNode node;
            std::vector<mcu::sim::CanWireFrame> heard;
            node.on_receive([&](const mcu::sim::CanWireFrame &f) { heard.push_back(f); });
            node.attach();

            EXPECT_EQ(forward_command(w, w.gcs, 2), MAV_RESULT_FAILED);
            ASSERT_EQ(forward_command(w, w.gcs, 1), MAV_RESULT_ACCEPTED);

            // Both directions of the bus reach the ground station: the unit's node status
            // and a frame from the node.
            node.send(message_frame(1034, 50));
            ASSERT_TRUE(w.wait_for(
                [&] {
                    bool own = false, other = false;
                    for (const mavlink_can_frame_t &f : forwarded(w.gcs)) {
                        own |= type_of(f.id) == 341 && (f.id & 0x7F) == 10;
                        other |= type_of(f.id) == 1034 && f.len == 2 && f.data[0] == 0x33;
                    }
                    return own && other;
                },
                3000));
            for (const mavlink_can_frame_t &f : forwarded(w.gcs)) {
                EXPECT_EQ(f.target_system, 255);
                EXPECT_EQ(f.target_component, 190);
                EXPECT_NE(f.id & (1u << 31), 0u);  // extended identifiers
            }

            // Only node status from now on.
            mavlink_can_filter_modify_t filter{};
            filter.target_system = UNIT_SYSID;
            filter.target_component = 1;
            filter.bus = 1;
            filter.operation = 0;
            filter.num_ids = 1;
            filter.ids[0] = 341;
            w.gcs.send(mavlink_msg_can_filter_modify_encode_status, filter);
            w.sleep_ms(100);
            w.gcs.clear();
            node.send(message_frame(1034, 50));
            w.sleep_ms(2100);
            const std::vector<mavlink_can_frame_t> after = forwarded(w.gcs);
            EXPECT_FALSE(after.empty());
            for (const mavlink_can_frame_t &f : after) {
                EXPECT_EQ(type_of(f.id), 341);
            }

            // The ground station's frame goes onto the bus; the tracked vehicle's does not.
            mavlink_can_frame_t out{};
            out.target_system = UNIT_SYSID;
            out.target_component = 1;
            out.bus = 0;
            out.len = 3;
            out.id = (1u << 31) | 0x00112233u;
            out.data[0] = 9;
            w.target.send(mavlink_msg_can_frame_encode_status, out);
            w.sleep_ms(100);
            EXPECT_TRUE(std::none_of(heard.begin(), heard.end(),
                                     [](const mcu::sim::CanWireFrame &f) { return f.id == 0x00112233u; }));
            w.gcs.send(mavlink_msg_can_frame_encode_status, out);
            ASSERT_TRUE(w.wait_for(
                [&] {
                    return std::any_of(heard.begin(), heard.end(), [](const mcu::sim::CanWireFrame &f) {
                        return f.id == 0x00112233u && f.dlc == 3 && f.data[0] == 9;
                    });
                },
                1000));

            // Bus 0 ends the session.
            EXPECT_EQ(forward_command(w, w.gcs, 0), MAV_RESULT_ACCEPTED);
            w.sleep_ms(100);
            w.gcs.clear();
            w.sleep_ms(1500);
            EXPECT_TRUE(forwarded(w.gcs).empty());
            node.detach();
        },
        "CAN_P1_DRIVER 1\n");
}

TEST(CanBridge, ForwardingLapsesWithoutARepeatedRequest)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            mcu::sim::CanTestNode node;
            node.attach();
            ASSERT_EQ(forward_command(w, w.gcs, 1), MAV_RESULT_ACCEPTED);
            w.sleep_ms(5500);
            // Past 5 s the session ends at the next hundredth frame.
            w.gcs.clear();
            for (int i = 0; i < 150; i++) {
                node.send(message_frame(1034, 50));
            }
            w.sleep_ms(500);
            const size_t before = forwarded(w.gcs).size();
            EXPECT_LT(before, 100u);
            w.gcs.clear();
            node.send(message_frame(1034, 50));
            w.sleep_ms(1500);
            EXPECT_TRUE(forwarded(w.gcs).empty());
            // Asking again starts it anew.
            ASSERT_EQ(forward_command(w, w.gcs, 1), MAV_RESULT_ACCEPTED);
            node.send(message_frame(1034, 50));
            EXPECT_TRUE(w.wait_for([&] { return !forwarded(w.gcs).empty(); }, 1500));
            node.detach();
        },
        "CAN_P1_DRIVER 1\n");
}
