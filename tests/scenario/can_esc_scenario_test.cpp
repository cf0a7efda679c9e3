// The pan and tilt outputs sent to an ESC node on the CAN bus as raw commands as well as to the
// mount's servo node: each ESC gets its output's pulse as a throttle over the ESC pulse range,
// a reversible one clamped to its field when the pulse lies beyond that range, and the ESCs'
// status comes back into the unit's ESC telemetry.
#include <gtest/gtest.h>

#include <math.h>

#include "core/hal/ZV_HAL.h"
#include "core/servo/SRV_Channels.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "sim/can/DroneCANPeer.h"
#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

namespace {

constexpr uint16_t ESC_MIN_US = 1400;
constexpr uint16_t ESC_MAX_US = 1600;
constexpr int ESC_FIELD_MAX = 8191;

// The raw command an output's pulse should give: forward-only 0..8191, reversible -8191..8191.
int expected_value(uint16_t pulse, bool reversible)
{
    const float unity = 2.0f * float(pulse - ESC_MIN_US) / float(ESC_MAX_US - ESC_MIN_US) - 1.0f;
    const float v = reversible ? unity * ESC_FIELD_MAX : (unity + 1.0f) * ESC_FIELD_MAX * 0.5f;
    const float lo = reversible ? -float(ESC_FIELD_MAX) : 0.0f;
    return int(fminf(fmaxf(v, lo), float(ESC_FIELD_MAX)));
}

} // namespace

TEST(CanEscs, OutputsReachTheEscNodeInsideTheirFieldAndItsStatusComesBack)
{
    ScenarioSettings settings = scenario::unit_settings("still:100,0,50", 30);
    // Output 1 forward-only, output 2 reversible.
    settings.defaults += "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nCAN_D1_UC_NODE 12\nCAN_D1_UC_SRV_BM 3\nCAN_D1_UC_OPTION 16\n"
                         "CAN_D1_UC_ESC_BM 3\nCAN_D1_UC_ESC_RV 2\n";
    Scenario s(settings);
    // A vehicle with motors declares their pulse range; a narrow one puts the mount's pulses
    // beyond it on both sides.
    hal.rcout->set_esc_scaling(ESC_MIN_US, ESC_MAX_US);

    zavik::can::DroneCANPeer servos(70);
    servos.attach(300000);
    s.world().set_servo_source([&servos](uint8_t output) { return servos.servo_pulse_us(output); });
    zavik::can::DroneCANPeer escs(71);
    escs.attach(300000);
    // Each ESC reports the last throttle it was given as its speed.
    escs.feed(
        [](zavik::can::DroneCANPeer &n) {
            if (n.raw_commands().empty()) {
                return;
            }
            const std::vector<int16_t> &last = n.raw_commands().back();
            for (uint8_t i = 0; i < last.size(); i++) {
                dsdl::uavcan_equipment_esc_Status st = {};
                st.esc_index = i;
                st.rpm = last[i];
                st.voltage = 15.5f;
                st.current = NAN;
                st.temperature = 313.25f;
                n.broadcast(st);
            }
        },
        100000, 400000);
    ASSERT_EQ(scenario::run_unit(s), 0);

    const std::vector<std::vector<int16_t>> &cmds = escs.raw_commands();
    // One command per output push from the end of the node's start-up.
    ASSERT_GT(cmds.size(), 20u * 20u);
    for (size_t i = 0; i < cmds.size(); i++) {
        ASSERT_EQ(cmds[i].size(), 2u) << "command " << i;
        EXPECT_GE(cmds[i][0], 0) << "command " << i;
    }

    // The mount at rest on the vehicle: the last command carries the outputs' pulses. The
    // reversible one rests beyond the range, where an unclamped value would wrap the 14-bit
    // field to full reverse.
    uint16_t pulse[2] = {};
    for (uint8_t k = 0; k < 2; k++) {
        pulse[k] = SRV_Channels::srv_channel(k)->get_output_pwm();
        EXPECT_NEAR(servos.servo_pulse_us(uint8_t(k + 1)), pulse[k], 0.5);
        EXPECT_EQ(cmds.back()[k], expected_value(pulse[k], k == 1)) << "pulse " << pulse[k];
    }
    printf("ESC pulses %u, %u us -> %d, %d\n", pulse[0], pulse[1], cmds.back()[0], cmds.back()[1]);
    ASSERT_GT(pulse[1], ESC_MAX_US);
    EXPECT_EQ(cmds.back()[1], ESC_FIELD_MAX);

    // The status of both ESCs in the unit's telemetry, current left out where it is not a number.
    ZV_ESC_Telem *telem = ZV_ESC_Telem::get_singleton();
    ASSERT_NE(telem, nullptr);
    for (uint8_t k = 0; k < 2; k++) {
        float rpm = -1;
        EXPECT_TRUE(telem->get_raw_rpm(k, rpm));
        // The speed of a command of the last status period.
        bool recent = false;
        for (size_t i = cmds.size() > 60 ? cmds.size() - 60 : 0; i < cmds.size(); i++) {
            recent |= fabsf(rpm - float(cmds[i][k])) < 0.5f;
        }
        EXPECT_TRUE(recent) << "rpm " << rpm;
        int16_t temp_cdeg = 0;
        EXPECT_TRUE(telem->get_temperature(k, temp_cdeg));
        EXPECT_EQ(temp_cdeg, 4010);
        float volts = 0;
        EXPECT_TRUE(telem->get_voltage(k, volts));
        EXPECT_FLOAT_EQ(volts, 15.5f);
        float amps = 0;
        EXPECT_FALSE(telem->get_current(k, amps));
    }
}
