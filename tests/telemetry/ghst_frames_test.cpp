/*
 * Compares the bytes the GHST frame builders produce with payloads worked out by hand, first for
 * ordinary figures and then for negative, huge and NaN ones. Numbers wider than a byte are
 * expected low byte first. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <vector>

#include "link/telemetry/ZV_GHST_Frames.h"

using namespace ZV_GHST_Frames;

namespace {

std::vector<uint8_t> payload(const Frame &f)
{
    return std::vector<uint8_t>(f.payload, f.payload + PAYLOAD_LEN);
}

} // namespace

TEST(GHSTFrames, BatteryFrame)
{
    const Frame f = battery(12.6f, 5.25f, 100.0f, 5.1f);
    EXPECT_EQ(f.address, 0x89);
    // Two more than the 10 payload bytes compared below.
    EXPECT_EQ(f.length, 12);
    EXPECT_EQ(f.type, 0x23);
    // 1260, 525, 10000, 51
    EXPECT_EQ(payload(f), (std::vector<uint8_t>{0xEC, 0x04, 0x0D, 0x02, 0x10, 0x27, 51, 0, 0, 0}));
    // out of range saturates, NaN gives 0
    EXPECT_EQ(payload(battery(-1, 1e9f, NAN, 1e9f)), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 0, 0, 255, 0, 0, 0}));
}

TEST(GHSTFrames, GpsFrames)
{
    Frame f = gps_primary(-353000000, 1490000000, 58433.0f);
    EXPECT_EQ(f.type, 0x25);
    // altitude: 584 m + 1000 = 1584 = 0x0630
    EXPECT_EQ(payload(f), (std::vector<uint8_t>{0xC0, 0xA5, 0xF5, 0xEA, 0x80, 0x98, 0xCF, 0x58, 0x30, 0x06}));
    // A negative altitude becomes 0 before the 1000 is added: -5 m would otherwise give 995, whose
    // low byte is 0xE3.
    EXPECT_EQ(gps_primary(0, 0, -500.0f).payload[8], 0xE8); // 1000
    EXPECT_EQ(gps_primary(0, 0, 1e12f).payload[9], 0x17);   // 6000 = 0x1770

    // 36 m/s: 36 x 100000 / 3600 = 1000; course 90.5 -> 9050; home 1234 m -> 123; bearing 45.67 -> 456
    f = gps_secondary(36.0f, 90.5f, 12, true, 1234.0f, 45.67f, true);
    EXPECT_EQ(payload(f), (std::vector<uint8_t>{0xE8, 0x03, 0x5A, 0x23, 12, 123, 0, 0xC8, 0x01, 1}));
    f = gps_secondary(36.0f, 90.5f, 12, false, 1234.0f, 45.67f, false);
    // The OR is 0 only if all five bytes are, so without a home the distance and bearing passed in
    // must not show up.
    EXPECT_EQ(f.payload[5] | f.payload[6] | f.payload[7] | f.payload[8] | f.payload[9], 0);
}

TEST(GHSTFrames, MagBaroFrame)
{
    // The heading loses its fraction towards zero, while the altitude is rounded to the nearest
    // metre.
    const Frame f = magbaro(-170.7f, 123.6f);
    EXPECT_EQ(payload(f), (std::vector<uint8_t>{0x56, 0xFF, 124, 0, 0, 0, 0, 0, 0, 3})); // -170, 124
    EXPECT_EQ(magbaro(0, -20).payload[2], 0);
}

// Negative, huge and NaN figures: each field takes the end of its range it is nearest (NaN 0).
TEST(GHSTFrames, OutOfRangeFiguresSaturateInTheirFields)
{
    const float nan = NAN;
    struct Case {
        float speed, course, distance, bearing;
        std::vector<uint8_t> fields;  // payload bytes 0..8
    } cases[] = {
        {-5, -10, -100, -45, {0, 0, 0, 0, 7, 0, 0, 0, 0}},
        {1e9f, 1e9f, 1e9f, 1e9f, {0xFF, 0xFF, 0xFF, 0xFF, 7, 0xFF, 0xFF, 0xFF, 0xFF}},
        {nan, nan, nan, nan, {0, 0, 0, 0, 7, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        const Frame f = gps_secondary(c.speed, c.course, 7, true, c.distance, c.bearing, false);
        EXPECT_EQ(std::vector<uint8_t>(f.payload, f.payload + 9), c.fields) << c.speed;
        EXPECT_EQ(f.payload[9], 0);
    }
    // The heading is signed and held to half a turn, so -180 is stored as 0xFF4C; the altitude is
    // unsigned and runs from 0 to 65535.
    struct MagBaroCase {
        float heading, altitude;
        std::vector<uint8_t> fields;  // payload bytes 0..3
    } magbaro_cases[] = {
        {-1e9f, -1e9f, {0x4C, 0xFF, 0, 0}},  // -180
        {1e9f, 1e9f, {0xB4, 0, 0xFF, 0xFF}}, // 180
        {nan, nan, {0, 0, 0, 0}},
    };
    for (const MagBaroCase &c : magbaro_cases) {
        const Frame f = magbaro(c.heading, c.altitude);
        EXPECT_EQ(std::vector<uint8_t>(f.payload, f.payload + 4), c.fields) << c.heading;
        EXPECT_EQ(f.payload[9], 3);
    }
    // NaN counts as 0 m and the offset still applies: 0 + 1000 = 0x03E8.
    EXPECT_EQ(payload(gps_primary(0, 0, nan)), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0x03}));
}
