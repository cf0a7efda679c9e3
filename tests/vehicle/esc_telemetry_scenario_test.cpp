// A DShot ESC on the whole firmware: an output switched to DShot by the ESC output type, the
// ESC on it spinning and answering telemetry requests on its own wire, the values reaching the
// ESC telemetry store and the ground station, and the notifications' DShot commands.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "platform/mcu/SerialPort.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sim/esc/DShotEsc.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

using zavik::esc::DShotEsc;

// The ESC's telemetry wire into serial 2; it takes nothing from the board.
class TelemetryWire : public mcu::sim::SerialDevice {
public:
    void on_receive(const uint8_t *, size_t) override {}
};

constexpr uint8_t ESC_OUTPUT = 4;

// ESC on output 4 (a timer group apart from pan and tilt), DShot150 (output type 4),
// telemetry on serial 2, output 4 at its maximum and the safety switch off from the start.
const char *const DEFAULTS = "SERVO_BLH_MASK 8\n"
                             "SERVO_BLH_OTYPE 4\n"
                             "SERIAL2_PROTOCOL 16\n"
                             "SERVO4_FUNCTION 136\n"
                             "BRD_SAFETY_DEFLT 0\n";

TEST(EscTelemetryScenario, DShotEscTelemetryReachesTheStore)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            static TelemetryWire wire;
            static DShotEsc esc(ESC_OUTPUT, 150000);
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, &wire);
            esc.answer_telemetry(&wire, {41, 1510, 320, 55});

            ASSERT_TRUE(w.wait_for([&] { return esc.frames() > 100 && esc.telemetry_requests() > 3; }, 30000))
                << esc.frames() << " frames, " << esc.telemetry_requests() << " requests";
            EXPECT_EQ(esc.bad_checksums(), 0u);

            // Output 4 is ESC 4 (index 3) of the store.
            ASSERT_TRUE(w.wait_for([&] { return ZV_ESC_Telem::get_singleton()->telemetry(3).count > 3; }, 2000));
            const ZV_ESC_Telem_Backend::TelemetryData t = ZV_ESC_Telem::get_singleton()->telemetry(3);
            EXPECT_EQ(t.temperature_cdeg, 4100);
            EXPECT_FLOAT_EQ(t.voltage, 15.10f);
            EXPECT_FLOAT_EQ(t.current, 3.20f);
            EXPECT_FLOAT_EQ(t.consumption_mah, 55.0f);
            EXPECT_EQ(ZV_ESC_Telem::get_singleton()->telemetry(2).count, 0u);
            // Full throttle: the motor's RPM from the eRPM field, to its 100 eRPM steps.
            float rpm = 0;
            EXPECT_TRUE(ZV_ESC_Telem::get_singleton()->get_raw_rpm(3, rpm));
            EXPECT_GT(esc.rpm(), 10000.0);
            EXPECT_NEAR(rpm, float(esc.rpm()), 15.0f);
        },
        DEFAULTS);
}

// With the frames flowing the unit still answers the ground station, and the ESC's figures
// reach it as ESC_TELEMETRY_1_TO_4 once it asks for them.
TEST(EscTelemetryScenario, TheGroundStationIsAnsweredAndSeesTheEscTelemetry)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            static TelemetryWire wire;
            static DShotEsc esc(ESC_OUTPUT, 150000);
            mcu::sim::attach_serial_device(mcu::SerialId::USART3, &wire);
            esc.answer_telemetry(&wire, {41, 1510, 320, 55});
            ASSERT_TRUE(booted(w));
            ASSERT_TRUE(w.wait_for([&] { return esc.frames() > 100; }, 30000)) << esc.frames() << " frames";

            // Five a second.
            ASSERT_EQ(command(w, MAV_CMD_SET_MESSAGE_INTERVAL, MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4, 200000), 0);
            w.gcs.clear();
            w.sleep_ms(3000);
            const std::vector<const Received *> got = w.gcs.of(MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4);
            EXPECT_GE(got.size(), 12u);
            EXPECT_LE(got.size(), 18u);
            EXPECT_GE(w.gcs.count(MAVLINK_MSG_ID_HEARTBEAT), 2u);
            ASSERT_FALSE(got.empty());
            mavlink_esc_telemetry_1_to_4_t t;
            mavlink_msg_esc_telemetry_1_to_4_decode(&got.back()->msg, &t);
            EXPECT_EQ(t.temperature[3], 41);
            EXPECT_EQ(t.voltage[3], 1510);
            EXPECT_EQ(t.current[3], 320);
            EXPECT_EQ(t.totalcurrent[3], 55);
            ASSERT_GT(esc.rpm(), 0.0);
            EXPECT_NEAR(t.rpm[3], esc.rpm(), esc.rpm() * 0.01);
            EXPECT_GT(t.count[3], 0);
            EXPECT_EQ(t.count[2], 0);

            // Still answered after seconds of frames.
            EXPECT_EQ(command(w, MAV_CMD_SET_MESSAGE_INTERVAL, MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4, -1), 0);
            EXPECT_EQ(esc.bad_checksums(), 0u);
        },
        DEFAULTS);
}

// The index of the first run of at least n commands cmd among the ESC's commands; -1 without.
long run_of(const std::vector<uint8_t> &commands, uint8_t cmd, size_t n)
{
    const std::vector<uint8_t> run(n, cmd);
    const auto at = std::search(commands.begin(), commands.end(), run.begin(), run.end());
    return at == commands.end() ? -1 : long(at - commands.begin());
}

// Disarmed, the unit shows its LED colours on the ESC's LEDs and plays its tunes on the ESC's
// beeper, by DShot commands to every DShot output.
TEST(EscTelemetryScenario, NotificationsReachTheEscAsDShotCommands)
{
    const std::string defaults = std::string(DEFAULTS) + "SERVO_DSHOT_ESC 1\n"
                                                         "NTF_LED_TYPES 2050\n"
                                                         "NTF_BUZZ_TYPES 3\n";
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            static DShotEsc esc(ESC_OUTPUT, 150000);
            ASSERT_TRUE(booted(w));
            ASSERT_TRUE(w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
            ASSERT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 0.0f), MAV_RESULT_ACCEPTED);
            w.sleep_ms(2000);

            // Each colour change: red, green and blue on or off, ten frames each, in that order.
            const std::vector<uint8_t> &c = esc.commands();
            const auto led = std::find_if(c.begin(), c.end(), [](uint8_t v) { return v >= 22 && v <= 28; });
            ASSERT_GE(c.end() - led, 30);
            const std::vector<uint8_t> triple(led, led + 30);
            for (int i = 0; i < 30; i++) {
                const uint8_t on = i < 10 ? 23 : (i < 20 ? 24 : 22);
                EXPECT_TRUE(triple[size_t(i)] == on || triple[size_t(i)] == on + 4) << "frame " << i;
            }

            // A quarter note at 120 beats a minute, played for 7/8 of its 500 ms: the C of
            // 2,093 Hz is the highest beep, one frame a millisecond for 437 ms.
            mavlink_play_tune_t t{};
            t.target_system = UNIT_SYSID;
            t.target_component = 1;
            strncpy(t.tune, "MFT120L4O5C", sizeof(t.tune));
            w.gcs.send(mavlink_msg_play_tune_encode_status, t);
            w.sleep_ms(1500);
            EXPECT_GE(run_of(esc.commands(), ZV_HAL::RCOutput::DSHOT_BEEP5, 437), 0);
            EXPECT_EQ(run_of(esc.commands(), ZV_HAL::RCOutput::DSHOT_BEEP5, 438), -1);
            EXPECT_EQ(esc.bad_checksums(), 0u);
        },
        defaults.c_str());
}

} // namespace

