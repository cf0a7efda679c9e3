// The unit on a CAN bus with another DroneCAN node: each hears the other's node status, and
// the other node reads the unit's node information.
#include <gtest/gtest.h>

#include "core/can/ZV_DroneCAN.h"
#include "platform/mcu/sim/can_sim.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(UnitOnCanBus, ExchangesNodeStatusAndAnswersGetNodeInfo)
{
    ScenarioSettings settings = scenario::unit_settings("still:100,0,50", 6);
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\n";
    Scenario s(settings);
    zavik::can::DroneCANPeer peer(42);
    peer.attach(500000);
    ASSERT_EQ(scenario::run_unit(s), 0);

    // The unit's status once a second from node 12 (CAN_D1_UC_NODE), its uptime counting up.
    ASSERT_EQ(peer.nodes().count(12), 1u);
    const zavik::can::DroneCANPeer::NodeSeen &unit = peer.nodes().at(12);
    ASSERT_GE(unit.statuses.size(), 3u);
    for (size_t i = 1; i < unit.statuses.size(); i++) {
        EXPECT_GE(unit.statuses[i].uptime_sec, unit.statuses[i - 1].uptime_sec);
        EXPECT_NEAR(double(unit.times_us[i] - unit.times_us[i - 1]), 1e6, 20000);
        EXPECT_EQ(unit.statuses[i].health, 0);
        EXPECT_EQ(unit.statuses[i].mode, 0);
    }
    EXPECT_GT(unit.statuses.back().uptime_sec, unit.statuses.front().uptime_sec);

    // The node information the peer asked for on first hearing the unit.
    EXPECT_EQ(peer.info_requests_sent(), 1u);
    ASSERT_TRUE(unit.have_info);
    EXPECT_EQ(unit.name(), "org.zavik:0");
    EXPECT_EQ(unit.info.software_version.major, 1);
    EXPECT_EQ(unit.info.hardware_version.major, 1);
    bool uid = false;
    for (uint8_t b : unit.info.hardware_version.unique_id) {
        uid |= b != 0;
    }
    EXPECT_TRUE(uid);

    // The unit took in the request and every status of the peer (the allocation server
    // checks each node it hears). Nothing it queued was refused.
    ZV_DroneCAN *node = ZV_DroneCAN::get_dronecan(0);
    ASSERT_NE(node, nullptr);
    const CanardInterface::Stats &st = node->transport().get_stats();
    EXPECT_GE(st.rx_frames + 1u, 1u + peer.statuses_sent());
    EXPECT_EQ(st.tx_errors, 0);
    EXPECT_GE(st.tx_frames, unit.statuses.size() + 7);  // the reply spans several frames
    EXPECT_EQ(st.rx_error_bad_crc + st.rx_error_wrong_toggle + st.rx_error_missed_start, 0);
}
