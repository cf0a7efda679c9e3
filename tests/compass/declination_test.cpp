/*
 * Checks the magnetic field lookup against its own tables: at grid points, between them, at the
 * edges of the grid, and as an earth field vector. A few literal anchors pin the table contents,
 * while table_at() reads the tables directly so that the interpolation is worked out here a second
 * time. A lookup can return false and still fill its outputs, so validity and value are checked
 * separately.
 */
#include <gtest/gtest.h>

#include "core/math/zv_math.h"
#include "sensors/compass/ZV_Declination.h"

namespace {

float table_at(const float table[ZV_Declination::LAT_ROWS][ZV_Declination::LON_COLUMNS], int lat, int lon)
{
    // Exact only for multiples of ten within the grid: -30, 150 gives row 6, column 33.
    return table[(lat + 90) / 10][(lon + 180) / 10];
}

TEST(Declination, GridPointsGiveTheirTableValues)
{
    struct Case {
        float lat, lon;
        float intensity, declination, inclination;
    };
    const Case anchors[] = {
        {0.0f, 0.0f, 0.31935f, -4.15177f, -30.24089f},
        {50.0f, 0.0f, 0.48569f, 0.78143f, 65.21557f},
    };
    for (const Case &c : anchors) {
        float f, d, i;
        EXPECT_TRUE(ZV_Declination::get_mag_field_ef(c.lat, c.lon, f, d, i));
        EXPECT_FLOAT_EQ(f, c.intensity);
        EXPECT_FLOAT_EQ(d, c.declination);
        EXPECT_FLOAT_EQ(i, c.inclination);
    }
    EXPECT_FLOAT_EQ(ZV_Declination::get_declination(-30.0f, 150.0f),
                    table_at(ZV_Declination::declination_table, -30, 150));
}

// Positions between grid points: bilinear in the cell whose south-west corner is the true
// floor of the coordinates, so negative coordinates use the cell below them.
TEST(Declination, InterpolatesInTheCellBelowNegativeCoordinates)
{
    struct Case {
        float lat, lon;
        int cell_lat, cell_lon;
    };
    const Case cases[] = {
        {-5.0f, -5.0f, -10, -10},
        {-35.0f, 151.0f, -40, 150},
        {47.5f, -122.3f, 40, -130},
        {12.0f, 77.0f, 10, 70},
    };
    for (const Case &c : cases) {
        // Fractions of the way east and north in the ten-degree cell: -35, 151 in the cell at -40,
        // 150 gives fx 0.1 and fy 0.5. Rounding towards zero would pick the row at -30 instead and
        // make fy negative.
        const float fx = (c.lon - float(c.cell_lon)) / 10.0f;
        const float fy = (c.lat - float(c.cell_lat)) / 10.0f;
        auto at = [](int lat, int lon) { return table_at(ZV_Declination::declination_table, lat, lon); };
        const float sw = at(c.cell_lat, c.cell_lon);
        const float se = at(c.cell_lat, c.cell_lon + 10);
        const float nw = at(c.cell_lat + 10, c.cell_lon);
        const float ne = at(c.cell_lat + 10, c.cell_lon + 10);
        const float south = sw + fx * (se - sw);
        const float north = nw + fx * (ne - nw);
        EXPECT_NEAR(ZV_Declination::get_declination(c.lat, c.lon), south + fy * (north - south), 1e-4f)
            << c.lat << "," << c.lon;
    }
}

TEST(Declination, GridEdgesAreReportedButStillAnswered)
{
    float f, d, i;
    // On the south pole: the first row, not valid.
    EXPECT_FALSE(ZV_Declination::get_mag_field_ef(-90.0f, 0.0f, f, d, i));
    EXPECT_FLOAT_EQ(d, table_at(ZV_Declination::declination_table, -90, 0));
    // Just short of the north pole: rows 17 and 18, valid.
    EXPECT_TRUE(ZV_Declination::get_mag_field_ef(89.9f, 0.0f, f, d, i));
    const float row17 = table_at(ZV_Declination::inclination_table, 80, 0);
    const float row18 = table_at(ZV_Declination::inclination_table, 90, 0);
    // 89.9 lies 9.9 degrees above the row at 80, hence the weight of 0.99 on the polar row.
    EXPECT_NEAR(i, row17 + 0.99f * (row18 - row17), 1e-3f);
    // Longitude 180: columns 35 and 36, not valid.
    EXPECT_FALSE(ZV_Declination::get_mag_field_ef(0.0f, 180.0f, f, d, i));
    EXPECT_FLOAT_EQ(d, table_at(ZV_Declination::declination_table, 0, 180));
}

TEST(Declination, EarthFieldPointsAlongDeclinationAndInclination)
{
    // Latitude is in units of 1e-7 degree, so this is the 50, 0 anchor and its three table values
    // apply again.
    const Location loc(int32_t(50.0e7), 0, 0, Location::AltFrame::ABSOLUTE);
    const Vector3f ef = ZV_Declination::get_earth_field_ga(loc);
    EXPECT_NEAR(ef.length(), 0.48569f, 1e-5f);
    // The angle from x towards y gives back the declination, whatever the field strength.
    EXPECT_NEAR(degrees(atan2f(ef.y, ef.x)), 0.78143f, 1e-3f);
    // Pointing down in the northern hemisphere.
    EXPECT_NEAR(degrees(atan2f(ef.z, ef.xy().length())), 65.21557f, 1e-3f);
}

} // namespace
