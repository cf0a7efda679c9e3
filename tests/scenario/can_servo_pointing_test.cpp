// The pointing test of the main road with the mount's servos on the CAN bus: the unit sends
// the pan and tilt outputs as ArrayCommands, a servo node turns them into the mount's pulses,
// and the antenna follows the vehicle passing overhead as it does on the board's outputs. The
// same node sees the unit's safety, arming and notification state, and its light shows the
// unit's LED colours and its beeper the unit's tunes.
#include <gtest/gtest.h>

#include "sim/can/DroneCANPeer.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(CanServos, FollowsTheVehiclePassingOverheadThroughArrayCommands)
{
    ScenarioSettings settings = scenario::unit_settings("line:1200,100,20,0", 140);
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\nCAN_D1_UC_SRV_BM 3\nCAN_D1_UC_OPTION 16\n"
                         "NTF_LED_TYPES 122919\nNTF_BUZZ_TYPES 5\n";
    Scenario s(settings);
    zavik::can::DroneCANPeer servos(70);
    servos.attach(300000);
    s.world().set_servo_source([&servos](uint8_t output) { return servos.servo_pulse_us(output); });
    ASSERT_EQ(scenario::run_unit(s), 0);

    // The node's five start-up seconds hold the rest of the start back, so the window starts
    // 5 s later than on the board's outputs; the pan, still settling south of the unit, swings
    // once more there before the two passes overhead.
    const PointingFigures f = scenario::report("CAN servos, passing overhead", s, 25, 140);
    ASSERT_GE(f.samples, 1149u);
    EXPECT_LT(f.tilt_rms_deg, 2.0);
    const std::vector<scenario::PanSwing> swings = scenario::pan_swings(s, 25, 140);
    EXPECT_LE(swings.size(), 3u);
    const PointingFigures tracking = scenario::report_tracking("CAN servos", s, 25, 140, swings, 2, 5);
    ASSERT_GE(tracking.samples, 800u);
    EXPECT_LT(tracking.cross_rms_deg, 1.0);
    EXPECT_LT(tracking.tilt_rms_deg, 1.0);
    EXPECT_LT(tracking.error_max_deg, 5.0);

    // At the 50 Hz of CAN_D1_UC_SRV_RT, from the end of the node's start-up.
    EXPECT_GT(servos.array_commands_heard(), 40u * 130u);
    EXPECT_LT(servos.array_commands_heard(), 52u * 140u);
    // Safety state every 500 ms: off, since outputs go to the bus; arming state disarmed.
    EXPECT_GT(servos.heard(dsdl::zavik_indication_SafetyState::ID), 2u * 130u);
    EXPECT_EQ(servos.last_safety_state().safety_status, dsdl::zavik_indication_SafetyState::STATUS_SAFETY_OFF);
    EXPECT_GT(servos.heard(dsdl::uavcan_equipment_safety_ArmingStatus::ID), 2u * 130u);
    // Notification state at CAN_D1_UC_NTF_RT's 20 Hz.
    EXPECT_GT(servos.heard(dsdl::zavik_indication_NotifyState::ID), 19u * 130u);
    // The bus's light follows the LEDs' colour sequences (NTF_LED_TYPES bit 5): one light,
    // id 0, at each change of colour.
    EXPECT_GT(servos.heard(dsdl::uavcan_equipment_indication_LightsCommand::ID), 10u);
    ASSERT_EQ(servos.last_lights().commands.len, 1);
    EXPECT_EQ(servos.last_lights().commands.data[0].light_id, 0);
    // The start-up tune's notes as beeps (NTF_BUZZ_TYPES bit 2).
    EXPECT_GT(servos.heard(dsdl::uavcan_equipment_indication_BeepCommand::ID), 2u);
}
