// Conversion of MAVLink mission items to commands and back.
#include <math.h>

#include "tests/mission/mission_fixture.h"

namespace {

using Convert = MissionFixture;

TEST_F(Convert, ItemChecksGiveTheirResults)
{
    struct Case {
        const char *what;
        mavlink_mission_item_int_t in;
        MAV_MISSION_RESULT result;
    };
    // Coordinates are in units of 1e-7 degrees, so 900001000 is 90.0001 degrees and just out of
    // range. Whether NaN is accepted depends on the command: param4 may be NaN for a waypoint (16)
    // but not for command 17, and param3 for command 85 but not for a waypoint. Infinity is
    // refused even in a waypoint's param4, where NaN passes.
    const Case cases[] = {
        {"relative waypoint", item(16, 0, 0, 0, 0, 1, 1, 100, MAV_FRAME_GLOBAL_RELATIVE_ALT), MAV_MISSION_ACCEPTED},
        {"altitude too high", item(16, 0, 0, 0, 0, 1, 1, 83000), MAV_MISSION_INVALID_PARAM7},
        {"altitude not a number", item(16, 0, 0, 0, 0, 1, 1, NAN), MAV_MISSION_INVALID_PARAM7},
        {"local frame", item(16, 0, 0, 0, 0, 1, 1, 100, MAV_FRAME_LOCAL_ENU), MAV_MISSION_UNSUPPORTED_FRAME},
        {"waypoint param4 NaN", item(16, 0, 0, 0, NAN), MAV_MISSION_ACCEPTED},
        {"loiter param4 NaN", item(17, 0, 0, 0, NAN), MAV_MISSION_INVALID_PARAM4},
        {"vtol land param3 NaN", item(85, 0, 0, NAN), MAV_MISSION_ACCEPTED},
        {"waypoint param3 NaN", item(16, 0, 0, NAN), MAV_MISSION_INVALID_PARAM3},
        {"param1 infinite", item(16, INFINITY), MAV_MISSION_INVALID_PARAM1},
        {"param2 NaN", item(177, 1, NAN), MAV_MISSION_INVALID_PARAM2},
        {"param4 infinite", item(16, 0, 0, 0, -INFINITY), MAV_MISSION_INVALID_PARAM4},
        {"latitude beyond 90", item(16, 0, 0, 0, 0, 900001000, 0), MAV_MISSION_INVALID_PARAM5_X},
        {"longitude beyond 180", item(16, 0, 0, 0, 0, 0, -1800001000), MAV_MISSION_INVALID_PARAM6_Y},
        {"unknown command", item(9999), MAV_MISSION_UNSUPPORTED},
        {"payload place", item(94), MAV_MISSION_UNSUPPORTED},
        {"command 0", item(0), MAV_MISSION_INVALID},
        {"command 1", item(1), MAV_MISSION_INVALID},
    };
    for (const Case &c : cases) {
        ZV_Mission::Mission_Command cmd;
        EXPECT_EQ(ZV_Mission::mavlink_int_to_mission_cmd(c.in, cmd), c.result) << c.what;
    }
}

TEST_F(Convert, RelativeAltitudeInCentimetres)
{
    const ZV_Mission::Mission_Command cmd = cmd_of(item(16, 0, 0, 0, 0, 1, 2, 100, MAV_FRAME_GLOBAL_RELATIVE_ALT));
    // The item gives 100 metres and the command stores centimetres, hence 10000.
    EXPECT_EQ(cmd.content.location.alt, 10000);
    EXPECT_TRUE(cmd.content.location.relative_alt);
    EXPECT_FALSE(cmd.content.location.terrain_alt);
}

TEST_F(Convert, LoiterTurnsKeepFractionsAndLargeRadii)
{
    const ZV_Mission::Mission_Command cmd = cmd_of(item(MAV_CMD_NAV_LOITER_TURNS, 0.5f, 0, -300));
    // Turns and radius share p1. The low byte holds the turns in 1/256 steps, 0.5 * 256 = 128, and
    // the high byte the radius in tens of metres, 300 / 10 = 30. Both bits of type_specific_bits
    // are set to mark these two scalings, and without them the way back could not tell the packed
    // values from plain ones. The radius's minus sign is kept apart, as loiter_ccw.
    EXPECT_EQ(cmd.p1 & 0xFF, 128);
    EXPECT_EQ(cmd.p1 >> 8, 30);
    EXPECT_EQ(cmd.type_specific_bits, 3);
    EXPECT_TRUE(cmd.content.location.loiter_ccw);
    mavlink_mission_item_int_t back;
    ASSERT_TRUE(ZV_Mission::mission_cmd_to_mavlink_int(cmd, back));
    EXPECT_FLOAT_EQ(back.param1, 0.5f);
    EXPECT_FLOAT_EQ(back.param3, -300.0f);
}

// Values beyond a packed field's range saturate instead of wrapping (or worse).
TEST_F(Convert, OutOfRangeParametersSaturate)
{
    struct Case {
        mavlink_mission_item_int_t in;
        float p1, p2, p3;
    };
    // The expected values are what comes back after packing and unpacking, so they show the width
    // of the stored field. A servo number of 300 stops at 255, a jump count of 1e6 at 32767, and a
    // delay's 500 and -500 at 127 and -128. The engine control height is kept in 16 bits of
    // centimetres, so its top is 65535 / 100 = 655.35. In the attitude row the angles 190 and 91
    // come back as 0, not as the nearest limit.
    const Case cases[] = {
        {item(MAV_CMD_DO_SET_SERVO, 300, 70000), 255, 65535, 0},
        {item(MAV_CMD_DO_SET_SERVO, -3, -1), 0, 0, 0},
        {item(MAV_CMD_DO_JUMP, 1e9f, 1e6f), 65535, 32767, 0},
        {item(MAV_CMD_DO_JUMP, 2, -1e6f), 2, -32768, 0},
        {item(MAV_CMD_NAV_DELAY, 1.5f, 500, -500, 0), 1.5f, 127, -128},
        {item(MAV_CMD_DO_ENGINE_CONTROL, 1, 1, 1e9f), 1, 1, 655.35f},
        {item(MAV_CMD_NAV_ATTITUDE_TIME, -5, 190, 91), 0, 0, 0},
    };
    for (const Case &c : cases) {
        mavlink_mission_item_int_t back;
        ASSERT_TRUE(ZV_Mission::mission_cmd_to_mavlink_int(cmd_of(c.in), back)) << c.in.command;
        EXPECT_FLOAT_EQ(back.param1, c.p1) << c.in.command;
        EXPECT_FLOAT_EQ(back.param2, c.p2) << c.in.command;
        EXPECT_FLOAT_EQ(back.param3, c.p3) << c.in.command;
    }
    // The waypoint's param1 is looked at in p1 itself, without the way back: 1e7 stops at the
    // 16-bit maximum.
    const ZV_Mission::Mission_Command wp = cmd_of(item(MAV_CMD_NAV_WAYPOINT, 1e7f));
    EXPECT_EQ(wp.p1, 65535);
}

TEST_F(Convert, FloatItemsAreCheckedBeforeScaling)
{
    struct Case {
        float x, y;
        MAV_MISSION_RESULT result;
    };
    // NaN, infinity and 1e30 have no int32_t value, and converting them would be undefined
    // behaviour in C++. They must therefore be refused while still floating point.
    const Case cases[] = {
        {-35.25f, 149.5f, MAV_MISSION_ACCEPTED},
        {90.5f, 0, MAV_MISSION_INVALID_PARAM5_X},
        {NAN, 0, MAV_MISSION_INVALID_PARAM5_X},
        {INFINITY, 0, MAV_MISSION_INVALID_PARAM5_X},
        {0, 1e30f, MAV_MISSION_INVALID_PARAM6_Y},
        {0, NAN, MAV_MISSION_INVALID_PARAM6_Y},
    };
    for (const Case &c : cases) {
        // Starting from zeros leaves x and y as the fields that decide the result.
        mavlink_mission_item_t f{};
        f.command = MAV_CMD_NAV_WAYPOINT;
        f.x = c.x;
        f.y = c.y;
        f.seq = 4;
        mavlink_mission_item_int_t i{};
        EXPECT_EQ(ZV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(f, i), c.result) << c.x << " " << c.y;
        // The first row is the one accepted, so the fixed numbers below belong to it. Another
        // accepted row with different coordinates would need its own expected values.
        if (c.result == MAV_MISSION_ACCEPTED) {
            // Single-precision floats near 352500000 are 32 apart and near 1495000000 they are 128
            // apart, so the tolerances leave room for rounding in the scaling.
            EXPECT_NEAR(i.x, -352500000, 64);
            EXPECT_NEAR(i.y, 1495000000, 128);
            EXPECT_EQ(i.seq, 4);
        }
    }
    // Other commands carry x and y as plain numbers.
    mavlink_mission_item_t f{};
    f.command = MAV_CMD_DO_DIGICAM_CONFIGURE;
    f.x = 7;
    f.y = 1e20f;
    mavlink_mission_item_int_t i{};
    EXPECT_EQ(ZV_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(f, i), MAV_MISSION_ACCEPTED);
    // No scaling by 1e7 here: 7 stays 7, and 1e20 stops at INT32_MAX instead of being refused as a
    // longitude would be.
    EXPECT_EQ(i.x, 7);
    EXPECT_EQ(i.y, INT32_MAX);

    // The way back to floats checks the range too: 950000000 is 95 degrees of latitude.
    mavlink_mission_item_int_t back = item(MAV_CMD_NAV_WAYPOINT, 0, 0, 0, 0, 950000000, 0);
    mavlink_mission_item_t out{};
    EXPECT_EQ(ZV_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(back, out), MAV_MISSION_INVALID_PARAM5_X);
}

TEST_F(Convert, DisplayNames)
{
    EXPECT_STREQ(ZV_Mission::Mission_Command::type(16), "WP");
    EXPECT_STREQ(ZV_Mission::Mission_Command::type(191), "Go Around");
    EXPECT_STREQ(ZV_Mission::Mission_Command::type(42703), "NavAttitudeTime");
    EXPECT_STREQ(ZV_Mission::Mission_Command::type(42702), "?");
}

} // namespace
