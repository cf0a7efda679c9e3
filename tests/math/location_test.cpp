/*
 * Checks positions held as integers of 1e-7 degree with altitudes in centimetres: distances,
 * bearings, offsets, range checks and altitude frames. Distances and bearings are compared with
 * great-circle formulas in double precision, with tolerances that allow for the flat-earth method.
 * Other cases press on the poles, the antimeridian and the limits of int32. The frame tests
 * install a replaceable source of home, origin and terrain, and switch each reference on
 * separately to see which conversions become possible.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/frame/ZV_InternalError.h"
#include "core/math/Location.h"
#include "core/math/scalar.h"

namespace {

using Frame = Location::AltFrame;

// Great-circle reference on the sphere that the scaling factor implies.
constexpr double EARTH_RADIUS = 6378137.0;
constexpr double DEG = M_PI / 180.0;

double gc_distance(double lat1, double lng1, double lat2, double lng2)
{
    const double p1 = lat1 * DEG, p2 = lat2 * DEG, dl = (lng2 - lng1) * DEG;
    // The haversine form keeps its precision for short distances. The longitude difference needs
    // no wrapping: a step of -359.999 degrees gives the same squared sine as one of 0.001.
    const double h = std::sin((p2 - p1) / 2) * std::sin((p2 - p1) / 2) +
                     std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return 2 * EARTH_RADIUS * std::asin(std::sqrt(h));
}

double gc_bearing(double lat1, double lng1, double lat2, double lng2)
{
    const double p1 = lat1 * DEG, p2 = lat2 * DEG, dl = (lng2 - lng1) * DEG;
    const double b = std::atan2(std::sin(dl) * std::cos(p2),
                                std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl));
    // atan2 returns -pi to pi, so negative angles move up a full turn to match the 0 to 2 pi range
    // expected of get_bearing.
    return b < 0 ? b + 2 * M_PI : b;
}

Location at(double lat, double lng, int32_t alt_cm = 0, Frame frame = Frame::ABSOLUTE)
{
    // Rounded rather than truncated, as a decimal degree times 1e7 may land just below the
    // intended integer.
    return Location(int32_t(std::lround(lat * 1e7)), int32_t(std::lround(lng * 1e7)), alt_cm, frame);
}

// Each getter fills its output even when it returns false, so a caller that ignores the result
// would pick up a plausible value.
class References : public Location::ReferenceSource {
public:
    bool get_home(Location &home) const override
    {
        home = _home;
        return _have_home;
    }
    bool get_origin(Location &origin) const override
    {
        origin = _origin;
        return _have_origin;
    }
    bool get_terrain_height_amsl(const Location &, float &height_m) const override
    {
        height_m = _terrain_m;
        return _have_terrain;
    }
    Location _home, _origin;
    float _terrain_m = 0;
    bool _have_home = false, _have_origin = false, _have_terrain = false;
};

class LocationFrames : public ::testing::Test {
protected:
    void SetUp() override { Location::set_reference_source(&refs); }
    // The source is registered for the whole class but lives inside the fixture, so it has to be
    // withdrawn before the fixture is destroyed.
    void TearDown() override { Location::set_reference_source(nullptr); }
    References refs;
};

} // namespace

TEST(Location, DistanceAndBearingAgainstGreatCircles)
{
    struct Pair {
        const char *name;
        double lat1, lng1, lat2, lng2;
        double rel_tol; // flat earth drifts from the great circle with distance
        double bearing_tol;
    };
    const Pair pairs[] = {
        {"100 m north-east", 47.3977, 8.5456, 47.3983, 8.5465, 1e-3, 2e-3},
        {"20 km south-west", -35.3632, 149.1652, -35.5, 149.0, 2e-3, 2e-3},
        {"300 km east", 45.0, 10.0, 45.0, 13.8, 5e-3, 3e-2},
        {"across 180 east", 10.0, 179.9995, 10.001, -179.9995, 1e-3, 2e-3},
        {"across 180 west", -20.0, -179.999, -20.0, 179.999, 1e-3, 2e-3},
        {"north to near the pole", 89.5, 30.0, 89.99, 30.0, 1e-3, 2e-3},
        {"short near the pole", 89.3, 0.0, 89.3, 0.05, 1e-2, 2e-2},
    };
    for (const Pair &p : pairs) {
        const Location a = at(p.lat1, p.lng1), b = at(p.lat2, p.lng2);
        const double expected = gc_distance(p.lat1, p.lng1, p.lat2, p.lng2);
        // The extra centimetre covers rounding to the integer grid, where one unit of latitude is
        // about 1.1 cm.
        EXPECT_NEAR(a.get_distance(b), expected, expected * p.rel_tol + 0.01) << p.name;
        EXPECT_NEAR(b.get_distance(a), expected, expected * p.rel_tol + 0.01) << p.name;
        const double bearing = gc_bearing(p.lat1, p.lng1, p.lat2, p.lng2);
        double diff = std::fabs(a.get_bearing(b) - bearing);
        // Takes the shorter way round: 0.001 and 6.282 rad lie on either side of north and differ
        // by about 0.002, not 6.281.
        diff = std::min(diff, 2 * M_PI - diff);
        EXPECT_LT(diff, p.bearing_tol) << p.name;
        const float be = a.get_bearing(b);
        EXPECT_GE(be, 0.0f);
        EXPECT_LT(be, ZV_2PI);
    }
}

TEST(Location, BearingOfTheSmallestSteps)
{
    const Location o(0, 0, 0, Frame::ABSOLUTE);
    // A step of one unit is the smallest that can be stored, and it must still give an exact
    // compass direction.
    EXPECT_FLOAT_EQ(o.get_bearing(Location(1, 0, 0, Frame::ABSOLUTE)), 0.0f);
    EXPECT_FLOAT_EQ(o.get_bearing(Location(0, 1, 0, Frame::ABSOLUTE)), ZV_PI_2);
    EXPECT_FLOAT_EQ(o.get_bearing(Location(-1, 0, 0, Frame::ABSOLUTE)), ZV_PI);
    EXPECT_FLOAT_EQ(o.get_bearing(Location(0, -1, 0, Frame::ABSOLUTE)), 1.5f * ZV_PI);
}

TEST(Location, LongitudeHelpers)
{
    struct Case {
        int32_t a, b, diff;
    };
    // Differences are taken as a - b and brought within half a turn. From -100 to 100 degrees the
    // raw value -2000000000 becomes 1600000000 after adding 3600000000. The last row differs by
    // 4294967295, which does not fit int32 before it is wrapped.
    const Case cases[] = {
        {1799999999, -1799999999, -2},
        {-1799999999, 1799999999, 2},
        {100, -100, 200},
        {-1000000000, 1000000000, 1600000000},
        {1000000000, -900000000, -1700000000},
        {INT32_MAX, INT32_MIN, 694967295},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Location::diff_longitude(c.a, c.b), c.diff) << c.a << " " << c.b;
    }
    EXPECT_EQ(Location::wrap_longitude(1800000001LL), -1799999999);
    EXPECT_EQ(Location::wrap_longitude(-1800000001LL), 1799999999);
    // Exactly 180 degrees is kept as it is; one unit more wraps to the negative side.
    EXPECT_EQ(Location::wrap_longitude(1800000000LL), 1800000000);
    // A latitude beyond the pole is mirrored back: 1800000000 - 900007983 = 899992017.
    EXPECT_EQ(Location::limit_lattitude(900007983), 899992017);
    EXPECT_EQ(Location::limit_lattitude(-900000010), -899999990);
    // The cosine is zero at the pole, so the scale has a floor of 0.01, which keeps divisions by
    // it finite.
    EXPECT_FLOAT_EQ(Location::longitude_scale(900000000), 0.01f);
    EXPECT_NEAR(Location::longitude_scale(600000000), 0.5f, 1e-6f);
}

TEST(Location, OffsetsRoundTripAndReflectOverThePole)
{
    Location a = at(45.0, 7.0);
    const Location start = a;
    a.offset(1000.0f, -500.0f);
    const Vector2f ne = start.get_distance_NE(a);
    EXPECT_NEAR(ne.x, 1000.0f, 0.05f);
    EXPECT_NEAR(ne.y, -500.0f, 0.05f);
    EXPECT_NEAR(start.get_distance(a), std::sqrt(1000.0 * 1000.0 + 500.0 * 500.0), 0.1);

    // 100 m north of 89.9999 degrees: dlat 8983 reflects to 899992017 on the far meridian.
    int32_t lat = 899999000, lng = 100000000;
    Location::offset_latlng(lat, lng, 100.0f, 0.0f);
    EXPECT_EQ(lat, 899992017);
    // Crossing the pole also turns the longitude by half a circle, here from 10 to -170 degrees.
    // The southern case starts at -170 and comes back to 10.
    EXPECT_EQ(lng, 100000000 - 1800000000);
    int32_t slat = -899999000, slng = -1700000000;
    Location::offset_latlng(slat, slng, -100.0f, 0.0f);
    EXPECT_EQ(slat, -899992017);
    EXPECT_EQ(slng, 100000000);

    // East across the antimeridian.
    int32_t elat = 0, elng = 1799999000;
    Location::offset_latlng(elat, elng, 0.0f, 100.0f);
    // The raw sum 1800007983 passes 180 degrees, so a full turn is taken off, giving -1799992017.
    EXPECT_EQ(elng, 1799999000 + 8983 - 3600000000LL);

    const Vector3f ned = at(1.0, 1.0, 500).get_distance_NED(at(1.0, 1.0, 200));
    // The third component points down: the target is 300 cm lower, which gives +3 m.
    EXPECT_FLOAT_EQ(ned.z, 3.0f);
}

TEST(Location, PeerCoordinatesCannotOverflow)
{
    // Latitudes whose int32 sum would wrap: the mean must stay near 2e9 (scale 0.01).
    const Location a(2000000000, 0, 0, Frame::ABSOLUTE), b(2000000000, 1000, 0, Frame::ABSOLUTE);
    // A wrapped int32 sum would put the mean near -14.7 degrees, with a scale of about 0.97
    // instead of 0.01, making the distance almost a hundred times too long.
    EXPECT_NEAR(a.get_distance_NE(b).y, 1000 * LOCATION_SCALING_FACTOR * 0.01f, 1e-4f);

    const Location lo(INT32_MIN, INT32_MIN, INT32_MIN, Frame::ABSOLUTE);
    const Location hi(INT32_MAX, INT32_MAX, INT32_MAX, Frame::ABSOLUTE);
    EXPECT_TRUE(std::isfinite(lo.get_distance(hi)));
    EXPECT_TRUE(std::isfinite(lo.get_bearing(hi)));
    // The latitudes differ by 4294967295 units, about 4.8e7 m. An int32 subtraction would wrap to
    // a single unit and fail here.
    EXPECT_GT(lo.get_distance(hi), 4.0e7f);
    EXPECT_TRUE(std::isfinite(hi.get_distance_NED(lo).z));

    const uint32_t errors = ZV::internalerror().count();
    for (float d : {1e12f, -1e12f, INFINITY, -INFINITY}) {
        int32_t lat = 899000000, lng = 1790000000;
        Location::offset_latlng(lat, lng, d, d);
        EXPECT_TRUE(check_latlng(lat, lng)) << d << " " << lat << " " << lng;
    }
    // Absurd or infinite offsets must end in valid coordinates without recording an internal error
    // on the way.
    EXPECT_EQ(ZV::internalerror().count(), errors);
}

TEST(Location, RangeChecks)
{
    EXPECT_TRUE(check_lat(90.0f));
    EXPECT_FALSE(check_lat(90.001f));
    EXPECT_TRUE(check_lng(-180.0f));
    EXPECT_FALSE(check_lng(180.01f));
    EXPECT_TRUE(check_lat(int32_t(-900000000)));
    // Compared in single precision: a few tens of units beyond still pass.
    EXPECT_TRUE(check_lat(int32_t(900000031)));
    // Floats near 9e8 are 64 apart: 900000031 rounds down to exactly 90 degrees, while 900000100
    // rounds up to 900000128 and is refused.
    EXPECT_FALSE(check_lat(int32_t(900000100)));
    // INT32_MIN has no positive counterpart in int32, so a limit check that takes an integer
    // absolute value would overflow on it.
    EXPECT_FALSE(check_lng(INT32_MIN));
    EXPECT_TRUE(at(-33.9, 151.2).check_latlng());
    EXPECT_FALSE(Location(950000000, 0, 0, Frame::ABSOLUTE).check_latlng());
}

TEST(Location, FlagsAndZero)
{
    Location l;
    EXPECT_TRUE(l.is_zero());
    l.set_alt_cm(100, Frame::ABOVE_TERRAIN);
    // A terrain altitude sets the relative flag as well, so relative_alt alone does not identify
    // the frame.
    EXPECT_TRUE(l.relative_alt && l.terrain_alt && !l.origin_alt);
    EXPECT_EQ(l.get_alt_frame(), Frame::ABOVE_TERRAIN);
    l.loiter_ccw = 1;
    l.loiter_xtrack = 1;
    l.set_alt_cm(100, Frame::ABOVE_ORIGIN);
    EXPECT_EQ(l.get_alt_frame(), Frame::ABOVE_ORIGIN);
    EXPECT_FALSE(l.relative_alt || l.terrain_alt);
    // Changing the altitude frame must leave the loiter flags alone.
    EXPECT_TRUE(l.loiter_ccw && l.loiter_xtrack);
    uint32_t word;
    memcpy(&word, &l, 4);
    // Three flags are set at this point and must occupy bits 1, 3 and 4 of the first word: 2 + 8 +
    // 16 = 0x1A. This pins the layout in memory.
    EXPECT_EQ(word, 0x1AU);
    EXPECT_FALSE(l.is_zero());
    l.zero();
    EXPECT_TRUE(l.is_zero());
}

TEST_F(LocationFrames, ConversionsNeedTheirReferences)
{
    const Location absolute = at(10, 20, 10000, Frame::ABSOLUTE);
    int32_t alt;
    // Without home, origin or terrain only the own frame works.
    EXPECT_FALSE(absolute.get_alt_cm(Frame::ABOVE_HOME, alt));
    EXPECT_FALSE(absolute.get_alt_cm(Frame::ABOVE_ORIGIN, alt));
    EXPECT_FALSE(absolute.get_alt_cm(Frame::ABOVE_TERRAIN, alt));
    ASSERT_TRUE(absolute.get_alt_cm(Frame::ABSOLUTE, alt));
    EXPECT_EQ(alt, 10000);

    refs._home = at(10, 20, 2500);
    refs._have_home = true;
    refs._origin = at(10.001, 20.001, 3000);
    refs._have_origin = true;

    struct Case {
        Location loc;
        Frame to;
        bool ok;
        int32_t alt;
    };
    // Conversions pass through the absolute altitude: 500 above home at 2500 is 3000, which is the
    // origin's altitude, so the result is 0 above origin. INT32_MAX above home leaves the int32
    // range once 2500 is added, so it must be refused instead of wrapping.
    const Case cases[] = {
        {absolute, Frame::ABOVE_HOME, true, 7500},
        {absolute, Frame::ABOVE_ORIGIN, true, 7000},
        {at(10, 20, 500, Frame::ABOVE_HOME), Frame::ABOVE_ORIGIN, true, 0},
        {at(10, 20, 500, Frame::ABOVE_HOME), Frame::ABSOLUTE, true, 3000},
        {at(10, 20, 500, Frame::ABOVE_TERRAIN), Frame::ABSOLUTE, false, 0},
        {at(10, 20, INT32_MAX, Frame::ABOVE_HOME), Frame::ABSOLUTE, false, 0},
    };
    for (const Case &c : cases) {
        int32_t out = -1;
        EXPECT_EQ(c.loc.get_alt_cm(c.to, out), c.ok) << int(c.to);
        // After a refusal only the return value counts; the test makes no demand on the output.
        if (c.ok) {
            EXPECT_EQ(out, c.alt) << int(c.to);
        }
    }

    // A location above terrain cannot become absolute without terrain data, and is left as it was.
    Location t = at(10, 20, 500, Frame::ABOVE_TERRAIN);
    EXPECT_FALSE(t.change_alt_frame(Frame::ABSOLUTE));
    EXPECT_EQ(t.get_alt_frame(), Frame::ABOVE_TERRAIN);
    EXPECT_EQ(t.alt, 500);
    refs._terrain_m = 12.5f;
    refs._have_terrain = true;
    ASSERT_TRUE(t.change_alt_frame(Frame::ABSOLUTE));
    // The terrain height is in metres and the altitude in centimetres: 1250 + 500 = 1750.
    EXPECT_EQ(t.alt, 1750);
    EXPECT_EQ(t.get_alt_frame(), Frame::ABSOLUTE);

    Vector3f neu;
    ASSERT_TRUE(at(10.002, 20.001, 3500).get_vector_from_origin_NEU(neu));
    // The vector is in centimetres: 0.001 degree is 10000 units of 1.1131885 cm, about 11132 cm
    // north.
    EXPECT_NEAR(neu.x, 0.001 * 1e7 * 1.1131885, 0.5);
    EXPECT_NEAR(neu.y, 0.0f, 1e-3f);
    EXPECT_FLOAT_EQ(neu.z, 500.0f);
    refs._have_origin = false;
    Vector2f ne;
    EXPECT_FALSE(at(10.002, 20.001).get_vector_xy_from_origin_NE(ne));
}
