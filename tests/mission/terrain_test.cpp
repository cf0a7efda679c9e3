// Terrain lookup from the grid cache.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "tests/mission/mission_fixture.h"
#include "tests/mission/support/terrain_source.h"

namespace {

// Status and speed are plain members, so a test can change them between calls; the defaults
// describe a standing unit with attitude, absolute horizontal position and vertical position
// available.
class Estimator : public ZV_Terrain::Estimator {
public:
    // About 600 m above the test terrain.
    Location loc{-353632610, 1491652300, 170000, Location::AltFrame::ABSOLUTE};
    uint32_t status = ZV_Terrain::FILTER_ATTITUDE | ZV_Terrain::FILTER_HORIZ_POS_ABS | ZV_Terrain::FILTER_VERT_POS;
    float speed = 0.0f;
    bool get_location(Location &l) const override
    {
        l = loc;
        return true;
    }
    uint32_t filter_status() const override { return status; }
    float ground_speed() const override { return speed; }
};

class Terrain : public ::testing::Test {
protected:
    TestReference reference;
    Estimator estimator;
    ZV_Terrain terrain{estimator};

    void SetUp() override { Location::set_reference_source(&reference); }
    // The source is global to Location and points into this fixture, so it has to be cleared
    // before the fixture is destroyed.
    void TearDown() override { Location::set_reference_source(nullptr); }

    // Loads every sub-block of the block holding loc (the first lookup makes the cache).
    void load_block_of(const Location &loc, uint8_t skip_bit = 255)
    {
        float unused;
        terrain.height_amsl(loc, unused, false);
        ZV_Terrain::grid_info info;
        terrain.calculate_grid_info(loc, info);
        // Gives the block its place in the cache before the data for it is handed over.
        terrain.find_grid_cache(info);
        for (uint8_t bit = 0; bit < ZV_Terrain::SUB_BLOCKS; bit++) {
            // The default of 255 lies beyond the last sub-block, 55, so nothing is skipped unless
            // a test asks for it.
            if (bit == skip_bit) {
                continue;
            }
            terrain.handle_data(terrain_source::data_for(info.grid_lat, info.grid_lon, terrain.grid_spacing(), bit));
        }
    }
};

TEST_F(Terrain, GridsStartOnTheWholeDegreeBelow)
{
    ZV_Terrain::grid_info info;
    terrain.calculate_grid_info(Location(-353632610, 1491652300, 0, Location::AltFrame::ABSOLUTE), info);
    // Degrees round down, not towards zero: -35.36 belongs to -36, where plain integer truncation
    // would give -35.
    EXPECT_EQ(info.lat_degrees, -36);
    EXPECT_EQ(info.lon_degrees, 149);
    // 0.6367 degree north of -36 is about 70.9 km: grid point 708 north, block 29 and row 12.
    EXPECT_EQ(info.grid_idx_x, 708 / 24);
    EXPECT_EQ(info.idx_x, 708 % 24);
    EXPECT_GE(info.frac_x, 0.0f);
    EXPECT_LT(info.frac_x, 1.0f);
}

TEST_F(Terrain, HeightsInterpolateBetweenLoadedPoints)
{
    const Location here = estimator.loc;
    float h;
    // The failed lookup also has an effect: it enters the block in the cache, which is why all 56
    // of its sub-blocks are pending afterwards.
    EXPECT_FALSE(terrain.height_amsl(here, h, false)) << "nothing loaded yet";
    uint16_t pending;
    uint16_t loaded;
    terrain.get_statistics(pending, loaded);
    EXPECT_EQ(pending, 56);
    EXPECT_EQ(loaded, 0);
    char text[50];
    EXPECT_FALSE(terrain.pre_arm_checks(text, sizeof(text)));
    EXPECT_STREQ(text, "waiting for terrain data");

    load_block_of(here);
    ASSERT_TRUE(terrain.height_amsl(here, h, false));
    EXPECT_NEAR(h, terrain_source::height_at(here), 0.6f);
    Location east = here;
    // A shift of 30 m north and 55 m east is less than the 100 m grid spacing, so the result
    // depends on the interpolation fractions.
    east.offset(30.0f, 55.0f);
    ASSERT_TRUE(terrain.height_amsl(east, h, false));
    EXPECT_NEAR(h, terrain_source::height_at(east), 0.6f);
}

TEST_F(Terrain, ALookupNeedsAllFourSurroundingSubBlocks)
{
    const Location here = estimator.loc;
    ZV_Terrain::grid_info info;
    terrain.calculate_grid_info(here, info);
    // The sub-block holding the unit's grid point, by the same numbering data_for uses: 4 points a
    // side, 8 sub-blocks per row going east. With idx_x 12 the row part is 12 / 4 * 8 = 24.
    const uint8_t bit = uint8_t((info.idx_x / 4) * 8 + info.idx_y / 4);
    load_block_of(here, bit);
    float h;
    EXPECT_FALSE(terrain.height_amsl(here, h, false));
    uint16_t pending;
    uint16_t loaded;
    terrain.get_statistics(pending, loaded);
    EXPECT_EQ(loaded, 55);
    EXPECT_EQ(pending, 2) << "one sub-block, and the block still waiting for it";
}

TEST_F(Terrain, TheReferenceOffsetIsClampedToItsLimit)
{
    load_block_of(estimator.loc);
    const float ground = terrain_source::height_at(estimator.loc);
    float above;
    ASSERT_TRUE(terrain.height_above_terrain(above, false));
    // The terrain here is about 100 + 709 + 300 = 1109 m high, which leaves the unit some 591 m
    // above it.
    EXPECT_NEAR(above, 1700.0f - ground, 0.6f);

    // Moving, the unit takes no reference.
    estimator.speed = 5.0f;
    terrain.set_reference_location();
    float h;
    // With true the lookup includes the reference offset, so getting the bare ground height shows
    // that none was taken.
    ASSERT_TRUE(terrain.height_amsl(estimator.loc, h, true));
    EXPECT_NEAR(h, ground, 0.6f);
    // Standing with a fix: the offset of some 600 m above the ground is limited to 30 m.
    estimator.speed = 0.0f;
    terrain.set_reference_location();
    ASSERT_TRUE(terrain.height_amsl(estimator.loc, h, true));
    EXPECT_NEAR(h, ground + 30.0f, 0.6f);
}

TEST_F(Terrain, TheLeastRecentlyUsedBlockMakesRoom)
{
    Location loc = estimator.loc;
    load_block_of(loc);
    for (int i = 1; i <= ZV_Terrain::CACHE_SIZE; i++) {
        hal.scheduler->delay(1);
        // 3000 m is 30 grid rows and a block spans 24, so each step reaches another block: row 708
        // is in block 29, row 738 in block 30, row 768 in block 32. The delay before it gives the
        // blocks different times of use, which the choice of the oldest depends on.
        loc.offset(3000.0f, 0.0f);
        ZV_Terrain::grid_info info;
        terrain.calculate_grid_info(loc, info);
        terrain.find_grid_cache(info);
    }
    float h;
    // CACHE_SIZE further blocks on top of the first are one more than fit. Had the first been
    // kept, its loaded heights would have answered.
    EXPECT_FALSE(terrain.height_amsl(estimator.loc, h, false)) << "the first block was dropped";
}

} // namespace
