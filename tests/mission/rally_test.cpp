// The rally store over the rally area of storage.
#include <gtest/gtest.h>

#include "core/hal/ZV_HAL.h"
#include "core/storage/StorageManager.h"
#include "link/mission/ZV_Rally.h"
#include "tests/param/support/param_test_hal.h"

namespace {

class Rally : public ::testing::Test {
protected:
    ZV_Rally rally;

    void SetUp() override
    {
        param_test::use_board(nullptr);
        hal.storage->erase();
    }

    static RallyLocation point(int32_t lat, int32_t lng, int16_t alt = 50)
    {
        // Zeroed flags leave the altitude relative to home, unless a test sets another frame.
        RallyLocation p{};
        p.lat = lat;
        p.lng = lng;
        p.alt = alt;
        return p;
    }
};

TEST_F(Rally, CapacityFollowsTheAreaUpTo255Points)
{
    EXPECT_EQ(rally.get_rally_max(), StorageAccess(StorageManager::StorageRally).size() / 15);
    // A record takes 15 bytes and a partial one does not count: 450 gives 30 and 3824 gives 254,
    // with 14 bytes left over. 4500 would give 300 but is cut to 255, the most an 8 bit count can
    // hold.
    EXPECT_EQ(ZV_Rally::capacity_for(450), 30);
    EXPECT_EQ(ZV_Rally::capacity_for(3824), 254);
    EXPECT_EQ(ZV_Rally::capacity_for(4500), 255);
}

TEST_F(Rally, PointsAreStoredInOrderAndZeroPointsReadAsMissing)
{
    ASSERT_TRUE(rally.append(point(-353000000, 1490000000)));
    ASSERT_TRUE(rally.append(point(0, 0)));
    // Only one coordinate is zero here, so this point is found, unlike the one before it, which is
    // counted but cannot be read.
    ASSERT_TRUE(rally.append(point(10, 0, -7)));
    EXPECT_EQ(rally.get_rally_total(), 3);
    RallyLocation p;
    ASSERT_TRUE(rally.get_rally_point_with_index(0, p));
    EXPECT_EQ(p.lat, -353000000);
    EXPECT_FALSE(rally.get_rally_point_with_index(1, p));
    ASSERT_TRUE(rally.get_rally_point_with_index(2, p));
    EXPECT_EQ(p.alt, -7);
    EXPECT_FALSE(rally.get_rally_point_with_index(3, p));
    // Setting replaces a stored point and does not append, so the index equal to the total is
    // refused.
    EXPECT_FALSE(rally.set_rally_point_with_index(3, point(1, 1)));
    EXPECT_TRUE(rally.set_rally_point_with_index(1, point(1, 1)));
    EXPECT_TRUE(rally.get_rally_point_with_index(1, p));

    // Truncating can only shorten: a length above the total changes nothing.
    rally.truncate(5);
    EXPECT_EQ(rally.get_rally_total(), 3);
    rally.truncate(1);
    EXPECT_EQ(rally.get_rally_total(), 1);
}

TEST_F(Rally, AFullStoreRefusesMoreWithoutTouchingItsCount)
{
    const uint8_t max = rally.get_rally_max();
    for (uint8_t i = 0; i < max; i++) {
        // Each point has its own coordinates, so reading the last slot shows that the refused
        // append did not overwrite it.
        ASSERT_TRUE(rally.append(point(1000 + i, 2000 + i))) << int(i);
    }
    EXPECT_FALSE(rally.append(point(5, 5)));
    EXPECT_EQ(rally.get_rally_total(), max);
    RallyLocation p;
    ASSERT_TRUE(rally.get_rally_point_with_index(uint8_t(max - 1), p));
    EXPECT_EQ(p.lat, 1000 + max - 1);
}

TEST_F(Rally, LocationsAndTheNearestPoint)
{
    RallyLocation terrain = point(-353000000, 1490000000, 30);
    terrain.set_alt_frame(Location::AltFrame::ABOVE_TERRAIN);
    Location loc = rally.rally_location_to_location(terrain);
    EXPECT_EQ(loc.get_alt_frame(), Location::AltFrame::ABOVE_TERRAIN);
    // Rally altitudes are metres and location altitudes centimetres, so 30 becomes 3000.
    EXPECT_EQ(loc.alt, 3000);
    EXPECT_EQ(rally.rally_location_to_location(point(1, 2)).get_alt_frame(), Location::AltFrame::ABOVE_HOME);

    // Points about 1.1 km and 0.11 km north of here.
    const Location here(-353000000, 1490000000, 0, Location::AltFrame::ABSOLUTE);
    // 100000 units of 1e-7 degrees are 0.01 degrees, about 1.1 km. Being the only point does not
    // help it: beyond the limit nothing is found.
    ASSERT_TRUE(rally.append(point(-352900000, 1490000000)));
    RallyLocation found;
    EXPECT_FALSE(rally.find_nearest_rally_point(here, found)) << "beyond the 0.3 km limit";
    ASSERT_TRUE(rally.append(point(-352990000, 1490000000)));
    ASSERT_TRUE(rally.find_nearest_rally_point(here, found));
    EXPECT_EQ(found.lat, -352990000);
}

} // namespace
