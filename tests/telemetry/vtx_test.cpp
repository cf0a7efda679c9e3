/*
 * Checks how the transmitter's settings are brought into line with its power table, the arming
 * state and the older options format. The tests write the parameters first and call init() after,
 * since init() settles the stored values; update() then applies later changes.
 */
#include <gtest/gtest.h>

#include "link/telemetry/ZV_VideoTX.h"

TEST(VideoTX, ConfiguredPowerSettlesOnATableRow)
{
    struct Case {
        int16_t configured;
        uint8_t row;
        int16_t after;
    };
    const Case cases[] = {
        {25, 1, 25},    {300, 3, 200}, {800, 7, 800}, {0, 0, 0},
        {-5, 0, 0},     // negative: the lowest row, not the one below it
        {1000, 8, 1000},
        {2000, 8, 1000}, // above the table: its highest real row
    };
    for (const Case &c : cases) {
        ZV_VideoTX vtx;
        vtx._power_mw.set(c.configured);
        ASSERT_TRUE(vtx.init());
        EXPECT_EQ(vtx.get_current_power_index(), c.row) << c.configured;
        EXPECT_EQ(vtx._power_mw.get(), c.after) << c.configured;
        // A second init() on the same object is refused, hence a new one for each case.
        EXPECT_FALSE(vtx.init());
    }
}

TEST(VideoTX, PitModeFollowsArming)
{
    ZV_VideoTX vtx;
    vtx._enabled.set(1);
    vtx._options.set(ZV_VideoTX::PITMODE_ON_DISARM);
    ASSERT_TRUE(vtx.init());
    vtx.update(false);
    EXPECT_EQ(vtx.get_options() & ZV_VideoTX::PITMODE, ZV_VideoTX::PITMODE);
    vtx.update(true);
    EXPECT_EQ(vtx.get_options() & ZV_VideoTX::PITMODE, 0);
}

TEST(VideoTX, InactivePowerIsSetBack)
{
    ZV_VideoTX vtx;
    vtx._enabled.set(1);
    vtx._power_mw.set(25);
    ASSERT_TRUE(vtx.init());
    // Row 7 is the 800 mW row. Once it is inactive, asking for 800 falls back to 25, the last
    // power in use, while 200 is still accepted.
    vtx.set_power_active(7, ZV_VideoTX::PowerActive::Inactive);
    vtx._power_mw.set(800);
    vtx.update(false);
    EXPECT_EQ(vtx._power_mw.get(), 25);
    vtx._power_mw.set(200);
    vtx.update(false);
    EXPECT_EQ(vtx._power_mw.get(), 200);
}

TEST(VideoTX, OldEightBitOptionsAreConverted)
{
    ZV_VideoTX vtx;
    vtx._options.set(int16_t(-255)); // 0xFF01 as the older form stored it
    ASSERT_TRUE(vtx.init());
    EXPECT_EQ(vtx.get_options(), 0x01);
}
