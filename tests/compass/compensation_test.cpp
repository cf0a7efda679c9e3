#include <gtest/gtest.h>

#include "sensors/compass/ZV_Compass_BMM150.h"

namespace {

// Typical factory trim of the chip.
ZV_Compass_BMM150::Trim typical_trim()
{
    ZV_Compass_BMM150::Trim t{};
    t.dig_x1 = 0;
    t.dig_y1 = 0;
    t.dig_x2 = 26;
    t.dig_y2 = 26;
    t.dig_z1 = 24747;
    t.dig_z2 = 763;
    t.dig_z3 = 0;
    t.dig_z4 = 0;
    t.dig_xy1 = 29;
    t.dig_xy2 = -3;
    t.dig_xyz1 = 7053;
    return t;
}

struct XYCase {
    int16_t raw;
    uint16_t rhall;
    int8_t t1;
    int16_t expected;
};

TEST(Bmm150Compensation, XyMatchesTheIntegerFormula)
{
    // Expected values worked through the formula in exact integer arithmetic.
    const XYCase cases[] = {
        {100, 6000, 0, 592},
        {-2000, 6000, 5, -11812},
        // rhall 0: the quotient is taken as 0 instead of dividing by zero.
        {100, 0, 0, 508},
        // rhall 1: inter squared needs 64 bits; the result keeps its low 16 bits.
        {100, 1, 0, 19894},
    };
    const ZV_Compass_BMM150::Trim trim = typical_trim();
    for (const XYCase &c : cases) {
        EXPECT_EQ(ZV_Compass_BMM150::compensate_xy(trim, c.raw, c.rhall, c.t1, trim.dig_x2), c.expected)
            << "raw " << c.raw << " rhall " << c.rhall;
    }
}

TEST(Bmm150Compensation, ZIsLimitedWithoutWrapping)
{
    ZV_Compass_BMM150::Trim trim = typical_trim();
    EXPECT_EQ(ZV_Compass_BMM150::compensate_z(trim, 1000, 6000), 6189);
    // Full scale either way: clamped, and a positive field stays positive.
    EXPECT_EQ(ZV_Compass_BMM150::compensate_z(trim, 16383, 7053), 32767);
    EXPECT_EQ(ZV_Compass_BMM150::compensate_z(trim, -16384, 7053), -32768);
    trim.dig_z3 = -100;
    EXPECT_EQ(ZV_Compass_BMM150::compensate_z(trim, -500, 5000), -3620);
    // A divisor of zero gives zero.
    trim.dig_z1 = 0;
    trim.dig_z2 = 0;
    EXPECT_EQ(ZV_Compass_BMM150::compensate_z(trim, 1000, 6000), 0);
}

TEST(Bmm150Compensation, TrimBytesMapToTheirFields)
{
    uint8_t raw[21] = {};
    raw[0] = 0xFE;                // dig_x1 = -2
    raw[1] = 3;                   // dig_y1
    raw[5] = 0x10, raw[6] = 0x80; // dig_z4 = -32752
    raw[7] = 26;                  // dig_x2
    raw[8] = 0xE6;                // dig_y2 = -26
    raw[11] = 0xFB, raw[12] = 0x02; // dig_z2 = 763
    raw[13] = 0xAB, raw[14] = 0x60; // dig_z1 = 24747
    raw[15] = 0x8D, raw[16] = 0x1B; // dig_xyz1 = 7053
    raw[17] = 0x9C, raw[18] = 0xFF; // dig_z3 = -100
    raw[19] = 0xFD;               // dig_xy2 = -3
    raw[20] = 29;                 // dig_xy1
    const ZV_Compass_BMM150::Trim t = ZV_Compass_BMM150::parse_trim(raw);
    EXPECT_EQ(t.dig_x1, -2);
    EXPECT_EQ(t.dig_y1, 3);
    EXPECT_EQ(t.dig_z4, -32752);
    EXPECT_EQ(t.dig_x2, 26);
    EXPECT_EQ(t.dig_y2, -26);
    EXPECT_EQ(t.dig_z2, 763);
    EXPECT_EQ(t.dig_z1, 24747);
    EXPECT_EQ(t.dig_xyz1, 7053);
    EXPECT_EQ(t.dig_z3, -100);
    EXPECT_EQ(t.dig_xy2, -3);
    EXPECT_EQ(t.dig_xy1, 29);
}

} // namespace
