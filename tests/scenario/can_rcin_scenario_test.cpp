// A receiver on the bus sends its channels as DroneCAN RCInput: the RC input front end locks
// onto it, and a second receiver that starts later, in failsafe, never mixes its input in.
#include <gtest/gtest.h>

#include "platform/rcin/ZV_RCProtocol.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/scenario/support/can_receiver.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(CanRcInput, TheFirstReceiverIsBoundAndAnotherIsIgnored)
{
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", 8);
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\n";
    Scenario s(settings);

    zavik::can::DroneCANPeer first(40);
    first.attach(300000);
    scenario::feed_receiver(first, 1100, dsdl::dronecan_sensors_rc_RCInput::STATUS_QUALITY_VALID, 200, 2000000);
    zavik::can::DroneCANPeer second(41);
    second.attach(300000);
    scenario::feed_receiver(second, 1700, dsdl::dronecan_sensors_rc_RCInput::STATUS_FAILSAFE, 90, 4000000);
    ASSERT_EQ(scenario::run_unit(s), 0);

    ZV_RCProtocol &rc = ZV::RC();
    EXPECT_EQ(rc.protocol_detected(), ZV_RCProtocol::DRONECAN);
    ASSERT_EQ(rc.num_channels(), 8);
    for (uint8_t i = 0; i < 8; i++) {
        EXPECT_EQ(rc.read(i), 1100 + 10 * i) << "channel " << int(i);
    }
    EXPECT_EQ(rc.get_RSSI(), 200);
    EXPECT_FALSE(rc.failsafe_active());
}
