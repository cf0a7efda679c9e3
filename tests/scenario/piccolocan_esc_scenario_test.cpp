// A PiccoloCAN ESC on the bus behind the unit's first motor output (output 3): held disabled
// until the unit arms, it then follows that output's pulse as it is moved,
// and its status comes back into the unit's ESC telemetry.
#include <gtest/gtest.h>

#include "core/servo/SRV_Channels.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "sim/can/PiccoloCANDevices.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

namespace {

struct Sample {
    double t_s;
    uint16_t pulse;   // the motor output's pulse, us
    uint16_t command; // what the ESC holds
};

} // namespace

TEST(PiccoloCANEscs, FollowTheirMotorOutputOnceArmedAndReportBack)
{
    ScenarioSettings settings = scenario::unit_settings("still:100,0,50", 30);
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 4\nCAN_D1_PC_SRV_BM 0\nCAN_D1_PC_ESC_BM 1\n"
                         "SERVO3_FUNCTION 33\nSERVO3_MIN 1000\nSERVO3_MAX 2000\n";
    Scenario s(settings);
    zavik::can::PiccoloCANDevices devices(0, 1);
    devices.attach(300000);

    // The motor's pulse moves three times; a second after each move the ESC holds it.
    Sample samples[] = {{12, 1300, 0}, {20, 1800, 0}, {26, 1500, 0}};
    uint32_t disables_when_moved = 0;
    for (Sample &m : samples) {
        s.world().at(m.t_s - 1.0, [&m, &devices, &disables_when_moved] {
            SRV_Channels::set_output_pwm(SRV_Channel::k_motor1, m.pulse);
            if (disables_when_moved == 0) {
                disables_when_moved = devices.esc_disables();
            }
        });
        s.world().at(m.t_s, [&m, &devices] { m.command = devices.esc_command(0); });
    }
    ASSERT_EQ(scenario::run_unit(s), 0);

    for (const Sample &m : samples) {
        EXPECT_EQ(m.command, m.pulse) << "at " << m.t_s << " s";
    }
    EXPECT_EQ(SRV_Channels::srv_channel(2)->get_output_pwm(), 1500);
    // Disable packets only until the unit armed, before the first move.
    EXPECT_GT(devices.esc_disables(), 20u);
    EXPECT_EQ(devices.esc_disables(), disables_when_moved);

    // Status A's speed and status B's supply and temperatures in the telemetry of ESC 1.
    ZV_ESC_Telem *telem = ZV_ESC_Telem::get_singleton();
    ASSERT_NE(telem, nullptr);
    float rpm = 0;
    ASSERT_TRUE(telem->get_rpm(0, rpm));
    EXPECT_FLOAT_EQ(rpm, 5000.0f);
    float volts = 0;
    ASSERT_TRUE(telem->get_voltage(0, volts));
    EXPECT_NEAR(volts, zavik::can::PiccoloCANDevices::ESC_VOLTS, 0.01f);
    float amps = -1;
    ASSERT_TRUE(telem->get_current(0, amps));
    EXPECT_NEAR(amps, zavik::can::PiccoloCANDevices::ESC_SPINNING_AMPS, 0.01f);
    int16_t cdeg = 0;
    ASSERT_TRUE(telem->get_temperature(0, cdeg));
    EXPECT_EQ(cdeg, zavik::can::PiccoloCANDevices::ESC_TEMPERATURE_C * 100);
    ASSERT_TRUE(telem->get_motor_temperature(0, cdeg));
    EXPECT_EQ(cdeg, zavik::can::PiccoloCANDevices::MOTOR_TEMPERATURE_C * 100);
}
