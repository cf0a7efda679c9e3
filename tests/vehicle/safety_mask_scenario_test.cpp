// The safety switch on the whole firmware: while it is on, only the outputs in BRD_SAFETY_MASK
// follow their commands (here the pan output following a tracked vehicle), the others stay
// without pulses; once it is off every output does.
#include <gtest/gtest.h>

#include <string>

#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

constexpr uint16_t TRIM_US = 1500;
constexpr uint16_t MOVED_US = 100;
// Output 4 sits at its maximum width (function 136).
constexpr uint8_t FIXED_OUTPUT = 4;
constexpr uint16_t FIXED_WIDTH_US = 1900;

void keep_reporting(VehicleWorld &w, float north_m, float east_m, uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += 200) {
        w.report_position(w.target, north_m, east_m, 50.0f);
        w.sleep_ms(200);
    }
}

struct MaskCase {
    uint32_t mask;
    bool pan_follows;
    bool fixed_live;
};

class SafetyMaskScenario : public testing::TestWithParam<MaskCase> {};

TEST_P(SafetyMaskScenario, OnlyMaskedOutputsFollowTheirCommandsWhileSafetyIsOn)
{
    const MaskCase mc = GetParam();
    const std::string defaults = "SERVO4_FUNCTION 136\nBRD_SAFETY_MASK " + std::to_string(mc.mask) + "\n";
    run_vehicle_world_in_child(
        [mc](VehicleWorld &w) {
            ASSERT_TRUE(w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
            ASSERT_EQ(hal.util->safety_switch_state(), ZV_HAL::Util::SAFETY_DISARMED);

            // The vehicle to the east, then to the west.
            w.send_heartbeat(w.target, MAV_TYPE_FIXED_WING);
            keep_reporting(w, 0.0f, 100.0f, 1000);
            const uint16_t pan_east = w.pan_us();
            keep_reporting(w, 0.0f, -100.0f, 1000);
            const uint16_t pan_west = w.pan_us();
            if (mc.pan_follows) {
                EXPECT_GT(pan_east, TRIM_US + MOVED_US);
                EXPECT_LT(pan_west, TRIM_US - MOVED_US);
            } else {
                EXPECT_EQ(pan_east, 0u);
                EXPECT_EQ(pan_west, 0u);
            }
            EXPECT_EQ(w.tilt_us(), 0u) << "tilt is in no mask";
            EXPECT_EQ(w.output_us(FIXED_OUTPUT), mc.fixed_live ? FIXED_WIDTH_US : 0u);

            w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
            mavlink_set_mode_t safety_off{};
            safety_off.target_system = UNIT_SYSID;
            safety_off.base_mode = MAV_MODE_FLAG_SAFETY_ARMED;
            w.gcs.send(mavlink_msg_set_mode_encode_status, safety_off);
            keep_reporting(w, 0.0f, 100.0f, 1000);
            EXPECT_GT(w.pan_us(), TRIM_US + MOVED_US);
            EXPECT_NE(w.tilt_us(), 0u);
            EXPECT_EQ(w.output_us(FIXED_OUTPUT), FIXED_WIDTH_US);
        },
        defaults.c_str());
}

// Output 1 is the pan output.
INSTANTIATE_TEST_SUITE_P(Masks, SafetyMaskScenario,
                         testing::Values(MaskCase{0, false, false}, MaskCase{1u << 0, true, false},
                                         MaskCase{(1u << 0) | (1u << (FIXED_OUTPUT - 1)), true, true},
                                         MaskCase{1u << (FIXED_OUTPUT - 1), false, true}));

} // namespace
