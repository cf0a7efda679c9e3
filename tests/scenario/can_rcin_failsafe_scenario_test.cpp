// A DroneCAN receiver that the front end locked onto goes into failsafe and loses its link
// quality: the front end reports the failsafe and an RSSI of 0.
#include <gtest/gtest.h>

#include "platform/rcin/ZV_RCProtocol.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/scenario/support/can_receiver.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(CanRcInput, FailsafeAndAnInvalidQualityAreReported)
{
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", 6);
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\n";
    Scenario s(settings);

    zavik::can::DroneCANPeer receiver(40);
    receiver.attach(300000);
    scenario::feed_receiver(receiver, 1200, dsdl::dronecan_sensors_rc_RCInput::STATUS_QUALITY_VALID, 150, 2000000,
                            100, dsdl::dronecan_sensors_rc_RCInput::STATUS_FAILSAFE);
    ASSERT_EQ(scenario::run_unit(s), 0);

    ZV_RCProtocol &rc = ZV::RC();
    EXPECT_EQ(rc.protocol_detected(), ZV_RCProtocol::DRONECAN);
    EXPECT_EQ(rc.read(0), 1200);
    EXPECT_EQ(rc.get_RSSI(), 0);
    EXPECT_TRUE(rc.failsafe_active());
}
