// The mount on PiccoloCAN servos: the unit enables them when they report themselves disabled,
// then sends the pan and tilt outputs as multi-position packets, and the antenna follows the
// vehicle circling it. An ESC on the bus is held disabled while the unit is disarmed, and no
// output drives a motor, so it gets no command once the unit arms.
#include <gtest/gtest.h>

#include "sim/can/PiccoloCANDevices.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(PiccoloCANServos, FollowTheVehicleCirclingAndReportBack)
{
    ScenarioSettings settings = scenario::unit_settings("circle:300,100,20", 80);
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 4\nCAN_D1_PC_SRV_BM 3\nCAN_D1_PC_ESC_BM 1\n";
    Scenario s(settings);
    zavik::can::PiccoloCANDevices devices(2, 1);
    devices.attach(300000);
    s.world().set_servo_source([&devices](uint8_t output) { return devices.servo_position(uint8_t(output - 1)); });
    ASSERT_EQ(scenario::run_unit(s), 0);

    EXPECT_TRUE(devices.servo_enabled(0));
    EXPECT_TRUE(devices.servo_enabled(1));
    const std::vector<scenario::PanSwing> swings = scenario::pan_swings(s, 20, 80);
    const PointingFigures tracking = scenario::report_tracking("PiccoloCAN servos, circling", s, 20, 80, swings, 2, 10);
    ASSERT_GE(tracking.samples, 300u);
    EXPECT_LT(tracking.cross_rms_deg, 1.0);
    EXPECT_LT(tracking.tilt_rms_deg, 1.0);
    // One disable packet per ESC period (every 22nd 1 ms pass) until the unit arms, a few
    // seconds in; never one of the whole run.
    EXPECT_GT(devices.esc_disables(), 40u);
    EXPECT_LT(devices.esc_disables(), 45u * 20u);
    EXPECT_EQ(devices.esc_command(0), 0);
}
