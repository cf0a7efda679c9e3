// The world's own models, without the board: geometry and the truth against hand computations,
// the mount's motion from pulse widths, the vehicle's patterns, the field model and the options.
#include <gtest/gtest.h>

#include <math.h>

#include "sim/world/Earth.h"
#include "sim/world/MagneticField.h"
#include "sim/world/Mount.h"
#include "sim/world/Truth.h"
#include "sim/world/VehiclePattern.h"
#include "sim/rc/RCReceiver.h"
#include "sim/world/WorldOptions.h"

using namespace zavik::world;

namespace {

// Every position in these tests is an offset from this point, and its latitude is south of the
// equator. The magnetic field test also needs it to lie close to the table site at -35.36, 149.17.
const Geo HOME{-35.363261, 149.165230, 584.0};

double deg_atan(double y, double x)
{
    // Takes y before x like atan2 and keeps the quadrant, so the result lies between -180 and 180:
    // deg_atan(100, 300) is 18.435, and a negative x gives an angle beyond 90.
    return atan2(y, x) * 180.0 / M_PI;
}

} // namespace

TEST(Earth, OffsetsRoundTripAndMatchTheMeridianArc)
{
    // The z axis points down, so -100 means 100 m above home. The centimetre step is there because
    // a loss of precision in degrees would show in it first.
    const Vec3 steps[] = {{300, 0, -100}, {-1200, 700, 5}, {0.01, -0.02, 0}, {2500, -2500, -400}};
    for (const Vec3 &ned : steps) {
        // The first argument is the point measured from. Swapping the two would flip the sign of
        // every component.
        const Vec3 back = ned_between(HOME, offset_by(HOME, ned));
        EXPECT_NEAR(back.x, ned.x, 1e-3);
        EXPECT_NEAR(back.y, ned.y, 1e-3);
        EXPECT_NEAR(back.z, ned.z, 1e-9);
    }
    // A thousandth of a degree of latitude at 45 degrees is 111.13 m of meridian.
    const Vec3 arc = ned_between(Geo{45.0, 7.0, 0}, Geo{45.001, 7.0, 0});
    EXPECT_NEAR(arc.x, 111.132, 0.01);
    // Across the date line the short way round.
    const Vec3 east = ned_between(Geo{0, 179.9995, 0}, Geo{0, -179.9995, 0});
    // The raw longitudes differ by 359.999 degrees, but the points are only 0.001 degree apart,
    // with the second to the east. At 111.32 km per degree on the equator that is +111.32 m, not a
    // trip round the globe westwards.
    EXPECT_NEAR(east.y, 111.32, 0.01);
}

TEST(Earth, StandardAtmosphere)
{
    EXPECT_NEAR(air_pressure_pa(0), 101325.0, 0.01);
    EXPECT_NEAR(air_pressure_pa(1000), 89874.6, 1.0);
    // From 15 degrees at sea level the standard lapse of 6.5 degrees per kilometre leaves 8.5.
    EXPECT_NEAR(air_temperature_c(1000), 8.5, 1e-9);
    // About 12 Pa per metre near the ground.
    EXPECT_NEAR(air_pressure_pa(584) - air_pressure_pa(684), 1140.0, 15.0);
}

TEST(Truth, AgainstHandComputation)
{
    struct Case {
        const char *what;
        Vec3 vehicle_ned;
        // The base's heading and the mount's angles are inputs, in degrees. Pan is relative to the
        // heading, so the pointing azimuth is heading plus pan.
        double heading, pan, tilt;
        // Expected results in degrees. Errors are pointing minus target, so a mount that is short
        // of the target has a negative one.
        double bearing, elevation, pan_err, cross_err, tilt_err, error;
    };
    // The two elevations are 18.435 degrees for the ordinary case and 89.427 for the one nearly
    // overhead.
    const double el_circle = deg_atan(100, 300);
    const double el_high = deg_atan(100, 1);
    // In the second row heading 30 plus pan 50 points at 80 while the target bears 90, hence -10;
    // at elevation 0 the cross error is the same. In the third row 350 plus 20 is 370, which must
    // be taken as 10. In the overhead row the cross error is 180 x cos(89.427), about 1.80, while
    // the true angle between the two lines is only about 1.15.
    const Case cases[] = {
        {"on target, due north", {300, 0, -100}, 0, 0, el_circle, 0, el_circle, 0, 0, 0, 0},
        {"ten degrees short in azimuth, level", {0, 300, 0}, 30, 50, 0, 90, 0, -10, -10, 0, 10},
        {"heading and pan wrap through north", {300, 300 * tan(10 * M_PI / 180), 0}, 350, 20, 0, 10, 0, 0, 0, 0, 0},
        {"behind the base: pan -180", {-300, 0, -100}, 0, -180, el_circle, 180, el_circle, 0, 0, 0, 0},
        // Nearly overhead, looking the wrong way round: a large azimuth error, yet only 2 x 0.57
        // degrees off the line of sight.
        {"overhead, azimuth reversed", {1, 0, -100}, 0, 180, el_high, 0, el_high, 180, 180 * cos(el_high * M_PI / 180),
         0, 2 * (90 - el_high)},
        {"three degrees low", {300, 0, -100}, 0, 0, el_circle - 3, 0, el_circle, 0, 0, -3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const TruthSample s = compute_truth(1.5, HOME, c.heading, c.pan, c.tilt, offset_by(HOME, c.vehicle_ned));
        // The difference is wrapped before it is compared, so a bearing of 359.9999999 still
        // matches 0.
        EXPECT_NEAR(wrap_180(s.bearing_deg - c.bearing), 0, 1e-6);
        EXPECT_NEAR(s.elevation_deg, c.elevation, 1e-6);
        EXPECT_NEAR(s.range_m, c.vehicle_ned.length(), 1e-4);
        // Half a turn of azimuth error can be written as 180 or -180, so pan and cross errors are
        // compared by size. Tilt error has no such ambiguity and keeps its sign.
        EXPECT_NEAR(fabs(s.pan_err_deg), fabs(c.pan_err), 1e-6);
        EXPECT_NEAR(fabs(s.cross_err_deg), fabs(c.cross_err), 1e-6);
        EXPECT_NEAR(s.tilt_err_deg, c.tilt_err, 1e-6);
        EXPECT_NEAR(s.error_deg, c.error, 1e-5);
    }
}

TEST(Truth, JsonLineAndFigures)
{
    // Two degrees of pan error at elevation 18.435 shrink to 2 x cos(18.435) = 1.897 across the
    // line of sight. With no tilt error that is also the total error.
    const TruthSample s = compute_truth(12.3, HOME, 0, 2, deg_atan(100, 300), offset_by(HOME, Vec3(300, 0, -100)));
    // The whole string is compared, so the order of the keys and the number of decimals are fixed
    // too: three for time and angles, two for the range.
    EXPECT_EQ(to_json(s), "{\"t\":12.300,\"bearing\":0.000,\"elevation\":18.435,\"range\":316.23,\"pan\":2.000,"
                          "\"tilt\":18.435,\"pan_err\":2.000,\"cross_err\":1.897,\"tilt_err\":0.000,\"error\":1.897}");

    std::vector<TruthSample> samples(4);
    const double errs[] = {10, 3, -4, 100};
    // The samples fall at 0, 1, 2 and 3 s. Tilt errors are the cross errors negated, so both must
    // give the same RMS whatever their signs.
    for (int i = 0; i < 4; i++) {
        samples[i].t_s = i;
        samples[i].cross_err_deg = errs[i];
        samples[i].tilt_err_deg = -errs[i];
        samples[i].error_deg = fabs(errs[i]);
    }
    // The window takes in its start but not its end: the samples at 1 s and 2 s count, with errors
    // 3 and -4. The RMS is sqrt((9 + 16) / 2), about 3.54. Letting in either outer sample, 10 or
    // 100, would spoil every figure.
    const PointingFigures f = pointing_figures(samples, 1, 3);
    EXPECT_EQ(f.samples, 2u);
    EXPECT_NEAR(f.cross_rms_deg, sqrt(12.5), 1e-12);
    EXPECT_NEAR(f.tilt_rms_deg, sqrt(12.5), 1e-12);
    EXPECT_DOUBLE_EQ(f.error_max_deg, 4);
}

TEST(Mount, PositionServosFollowThePulseAtTheirSlewRate)
{
    // Default mount: 1100..1900 us over -180..180 pan and -90..90 tilt, 300 deg/s, closing
    // on the commanded angle with a time constant of 0.1 s.
    const double lag = 1 - exp(-1.0);
    struct Case {
        double pan_us, tilt_us, seconds;
        double pan, tilt;
    };
    // From the centre at 1500 us, 400 us is full travel: 1300 us is -200 / 400 x 180 = -90 pan,
    // and 1700 us is 45 tilt. For 1510 us the target is 4.5 degrees; closing that in 0.1 s needs
    // 45 deg/s at first, below the slew limit, so only the lag of about 0.632 acts.
    const Case cases[] = {
        {1500, 1500, 3, 0, 0},       {1900, 1900, 3, 180, 90},   {1100, 1100, 3, -180, -90},
        {1300, 1700, 3, -90, 45},    {2100, 900, 3, 180, -90},   // beyond the ends: the end stops
        {1900, 1900, 0.1, 30, 30},   // far off: 300 deg/s for 0.1 s
        {1510, 1490, 0.1, 4.5 * lag, -2.25 * lag},  // close: one time constant
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pan_us << "/" << c.tilt_us << " us for " << c.seconds << " s");
        // Each case needs a fresh mount, because the short moves are worked out from a start at 0,
        // 0.
        Mount m;
        // The steps are 1 ms long. Rounding instead of truncating keeps a product just under a
        // whole number from losing a step.
        for (int i = 0; i < int(lround(c.seconds * 1000)); i++) {
            m.step(0.001, c.pan_us, c.tilt_us);
        }
        // The tolerance asks for an exact exponential in each step. Closing a plain 1% of the gap
        // per millisecond would reach 1 - 0.99^100 = 0.634 instead of 0.632, about 0.008 degrees
        // off.
        EXPECT_NEAR(m.pan_deg(), c.pan, 1e-6);
        EXPECT_NEAR(m.tilt_deg(), c.tilt, 1e-6);
    }

    // Without a response time a servo is only slew-limited.
    MountSettings instant;
    instant.pan.response_s = 0;
    Mount m(instant);
    // At 300 deg/s the 4.5 degrees take 15 ms. The remaining steps check that the servo stays on
    // its target without overshooting.
    for (int i = 0; i < 100; i++) {
        m.step(0.001, 1510, 1500);
    }
    EXPECT_NEAR(m.pan_deg(), 4.5, 1e-9);
}

TEST(Mount, HoldsWithoutPulsesAndTurnsWithoutEndWhenContinuous)
{
    MountSettings instant;
    instant.pan.response_s = 0;
    instant.tilt.response_s = 0;
    Mount held(instant);
    // After 0.1 s both axes have slewed 30 degrees and are still short of their targets of 180 and
    // 45, so the hold below starts in mid-move.
    for (int i = 0; i < 100; i++) {
        held.step(0.001, 1900, 1700);
    }
    for (int i = 0; i < 1000; i++) {
        // A width of 0 means no pulse. Were it read as a very short one, both axes would run to
        // their lower end stops within this second.
        held.step(0.001, 0, 0);
    }
    EXPECT_NEAR(held.pan_deg(), 30, 1e-9);
    EXPECT_NEAR(held.tilt_deg(), 30, 1e-9);
    // The reported rate must drop to exactly zero as well, although the last pulses had left the
    // axis moving.
    EXPECT_EQ(held.pan_rate_deg_s(), 0);

    MountSettings s;
    // With this set the pan pulse commands a speed instead of an angle, and the angle wraps at
    // 180.
    s.pan_continuous = true;
    s.pan.slew_deg_s = 120;
    struct Case {
        double pan_us, seconds, pan;
    };
    // 1700 us is 200 / 400 of 120 deg/s, so 60 degrees in a second: the dead band is not
    // subtracted from the speed. 1508 us would otherwise creep 2.4 deg/s. Two seconds at full rate
    // are 240 degrees, which wrap to -120. The default response time is still set, yet it adds no
    // lag here.
    const Case cases[] = {
        {1500, 2, 0}, {1508, 2, 0},           // within the dead band
        {1900, 1, 120}, {1700, 1, 60},        // full and half rate
        {1100, 1, -120}, {1900, 2, -120},     // on through 180 to the other side
        {2000, 1, 120},                       // no faster than full rate
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pan_us << " us for " << c.seconds << " s");
        Mount m(s);
        for (int i = 0; i < int(lround(c.seconds * 1000)); i++) {
            m.step(0.001, c.pan_us, 1500);
        }
        EXPECT_NEAR(m.pan_deg(), c.pan, 1e-6);
    }
}

TEST(Mount, HeadAttitudeAndRates)
{
    Mount m;
    // Places the head at once, without any stepping or slewing.
    m.set_angles(60, 30);
    // The argument is the base's heading, which adds to the pan: 20 + 60 = 80.
    const Attitude head = m.attitude(20);
    // The boresight: azimuth 80, elevation 30.
    const Vec3 bore = head.to_ned(Vec3(1, 0, 0));
    EXPECT_NEAR(deg_atan(bore.y, bore.x), 80, 1e-9);
    // Down is positive, so the upward part of the boresight is -z, and sin(30) is 0.5.
    EXPECT_NEAR(-bore.z, 0.5, 1e-12);
    // Gravity's reaction seen by the accelerometers of a head tilted up 30 degrees.
    const Vec3 f = head.to_body(Vec3(0, 0, -GRAVITY_MSS));
    // An accelerometer at rest reads the upward reaction to gravity. With the nose up 30 degrees,
    // half of it falls along the forward axis, as a positive value.
    EXPECT_NEAR(f.x, GRAVITY_MSS * 0.5, 1e-9);
    EXPECT_NEAR(f.y, 0, 1e-9);
    EXPECT_NEAR(f.z, -GRAVITY_MSS * cos(30 * DEG), 1e-9);

    // Panning at 30 deg/s with the head tilted 30 degrees: the turn splits between the
    // head's roll and yaw axes.
    MountSettings instant;
    instant.pan.response_s = 0;
    instant.tilt.response_s = 0;
    Mount turning(instant);
    turning.set_angles(0, 30);
    // The pan pulse asks for 0.3 degrees, which one 10 ms step covers at 30 deg/s, well within the
    // slew limit. The tilt pulse asks for the 30 degrees already set, so tilt adds no rate.
    turning.step(0.01, 1500 + 400.0 * (0.3 / 180.0), 1500 + 400.0 * (30.0 / 90.0));
    const Vec3 w = turning.body_rates_rad_s();
    // The turn is about the downward vertical, while the raised boresight points partly up. Its
    // share along the roll axis is therefore -sin(30).
    EXPECT_NEAR(w.x, -30 * DEG * 0.5, 1e-9);
    EXPECT_NEAR(w.y, 0, 1e-9);
    EXPECT_NEAR(w.z, 30 * DEG * cos(30 * DEG), 1e-9);
}

TEST(VehiclePattern, CircleAboutTheUnit)
{
    VehiclePattern p;  // the default
    EXPECT_EQ(p.text(), "circle:300,100,20");
    // One lap takes about 94.2 s.
    const double period = 2 * M_PI * 300 / 20;
    for (double t : {0.0, 7.3, 0.25 * period, 33.3, period}) {
        SCOPED_TRACE(t);
        Vec3 pos, vel;
        p.at(t, pos, vel);
        EXPECT_NEAR(sqrt(pos.x * pos.x + pos.y * pos.y), 300, 1e-9);
        EXPECT_NEAR(pos.z, -100, 1e-12);
        EXPECT_NEAR(vel.length(), 20, 1e-9);
        // On a circle about the origin the velocity is at right angles to the position. That holds
        // for either direction of travel, so the direction is checked separately below.
        EXPECT_NEAR(pos.dot(vel), 0, 1e-6);
    }
    Vec3 pos, vel;
    p.at(0, pos, vel);
    EXPECT_NEAR(pos.x, 300, 1e-9);
    // Anticlockwise seen from above: a quarter turn later it is due west.
    p.at(0.25 * period, pos, vel);
    EXPECT_NEAR(pos.y, -300, 1e-6);
    // The velocity is what the positions say.
    Vec3 a, b, v0;
    p.at(10.0, a, v0);
    p.at(10.001, b, vel);
    // Over 1 ms the chord differs from the starting velocity by about 0.0007 m/s, half the
    // acceleration of 20^2 / 300 times the interval, so 0.01 leaves room enough.
    EXPECT_NEAR((b.x - a.x) / 0.001, v0.x, 1e-2);
    EXPECT_NEAR((b.y - a.y) / 0.001, v0.y, 1e-2);
}

TEST(VehiclePattern, LineOutAndBackOverhead)
{
    VehiclePattern p;
    std::string error;
    ASSERT_TRUE(VehiclePattern::parse("line:1200,100,20", p, error)) << error;
    struct Case {
        double t, north, vel_north;
    };
    // A leg of 1200 m at 20 m/s takes 60 s and is centred on the unit, so it starts at -600. At
    // 59.5 s and 60.5 s the vehicle is at the same place with opposite velocities. At 120 s the
    // lap begins again, already northbound.
    const Case cases[] = {
        {0, -600, 20}, {30, 0, 20}, {59.5, 590, 20}, {60.5, 590, -20}, {90, 0, -20}, {120, -600, 20}, {150, 0, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        Vec3 pos, vel;
        p.at(c.t, pos, vel);
        EXPECT_NEAR(pos.x, c.north, 1e-9);
        EXPECT_NEAR(pos.y, 0, 1e-9);
        EXPECT_NEAR(pos.z, -100, 1e-12);
        EXPECT_NEAR(vel.x, c.vel_north, 1e-9);
    }
    // Eastwards, 50 m to the right of the unit (south of it).
    ASSERT_TRUE(VehiclePattern::parse("line:1000,80,10,90,50", p, error)) << error;
    Vec3 pos, vel;
    // The optional fourth and fifth values are course and sideways offset. Half of the 100 s leg
    // puts the vehicle abeam of the unit, so only the offset remains.
    p.at(50, pos, vel);
    EXPECT_NEAR(pos.x, -50, 1e-9);
    EXPECT_NEAR(pos.y, 0, 1e-9);
    EXPECT_NEAR(vel.y, 10, 1e-9);

    // Here the values are north, east and height, so a height of 30 becomes a z of -30.
    ASSERT_TRUE(VehiclePattern::parse("still:100,-50,30", p, error)) << error;
    p.at(99, pos, vel);
    EXPECT_NEAR(pos.x, 100, 0);
    EXPECT_NEAR(pos.y, -50, 0);
    EXPECT_NEAR(pos.z, -30, 0);
    EXPECT_EQ(vel.length(), 0);
}

TEST(VehiclePattern, MalformedPatternsAreRefused)
{
    // Besides unknown names and non-numbers, these cover a negative radius, zero speed, a line no
    // longer than it can be flown, an empty field, and too few or too many values.
    const char *bad[] = {"circle:300,100", "circle:-300,100,20", "circle:300,100,0", "spiral:1,2,3", "line:100,50,0",
                         "line:100,50", "line:1,2,3,4,5,6", "circle:a,b,c", "circle:300,,20", "circle", ""};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        VehiclePattern p;
        std::string error;
        EXPECT_FALSE(VehiclePattern::parse(text, p, error));
        EXPECT_FALSE(error.empty());
        // A refused text must leave the pattern as it was, here the default.
        EXPECT_EQ(p.text(), "circle:300,100,20");
    }
}

TEST(MagneticField, TableSitesAndTheDipoleBetween)
{
    // At a reference site the table's values; the vector agrees with its elements.
    const FieldElements e = magnetic_elements(-35.36, 149.17);
    // On the site itself the answer must be the table's value exactly, with nothing mixed in from
    // other sites.
    EXPECT_DOUBLE_EQ(e.declination_deg, 12.4);
    EXPECT_DOUBLE_EQ(e.inclination_deg, -66.2);
    const Vec3 b = field_ned(e);
    // The vector's length is the intensity in milligauss. The negative inclination makes its z
    // negative, so this field points up out of the ground.
    EXPECT_NEAR(b.length(), 575.0, 1e-9);
    EXPECT_NEAR(deg_atan(b.y, b.x), 12.4, 1e-9);
    EXPECT_NEAR(deg_atan(b.z, sqrt(b.x * b.x + b.y * b.y)), -66.2, 1e-9);

    // Close to a site, close to its values: the default home is 400 m from one.
    const FieldElements near_home = magnetic_elements(HOME.lat_deg, HOME.lon_deg);
    EXPECT_NEAR(near_home.declination_deg, 12.4, 0.01);
    EXPECT_NEAR(near_home.intensity_mgauss, 575.0, 0.5);

    // The dipole: vertical at its pole, horizontal on its equator, pointing to the pole.
    EXPECT_NEAR(dipole_elements(80.7, -72.7).inclination_deg, 90, 1e-6);
    // The dipole's equator is 90 degrees from its pole. Going over the top from 80.7 north gives
    // 9.3 north on the opposite meridian, 107.3; going down the same meridian gives -9.3.
    EXPECT_NEAR(dipole_elements(9.3, 107.3).inclination_deg, 0, 1e-6);
    EXPECT_NEAR(dipole_elements(-9.3, -72.7).inclination_deg, 0, 1e-6);
    // On the pole's own meridian the dipole's north is also true north.
    EXPECT_NEAR(dipole_elements(0, -72.7).declination_deg, 0, 1e-9);
    // Elsewhere the table's corrections keep the field within the Earth's bounds.
    for (double lat = -60; lat <= 60; lat += 30) {
        // The loop stops short of 180 because that is the same meridian as -180.
        for (double lon = -180; lon < 180; lon += 45) {
            const FieldElements f = magnetic_elements(lat, lon);
            EXPECT_GT(f.intensity_mgauss, 150);
            EXPECT_LT(f.intensity_mgauss, 700);
            EXPECT_LE(fabs(f.declination_deg), 180);
        }
    }
}

TEST(WorldOptions, HomeAndMount)
{
    WorldConfig c;
    std::string error;
    ASSERT_TRUE(parse_home("47.3,8.5,420,-90", c, error)) << error;
    EXPECT_DOUBLE_EQ(c.home.lat_deg, 47.3);
    EXPECT_DOUBLE_EQ(c.home.alt_m, 420);
    // The fourth value is the heading, brought into 0 to 360: -90 becomes 270.
    EXPECT_DOUBLE_EQ(c.heading_deg, 270);
    ASSERT_TRUE(parse_home("1,2,3", c, error));
    EXPECT_DOUBLE_EQ(c.heading_deg, 270);  // kept when not given
    for (const char *bad : {"91,0,0", "0,181,0", "1,2", "1,2,3,4,5", "a,b,c", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_home(bad, c, error));
    }
    // The 1 comes from the last accepted text. "0,181,0" has a valid latitude before its bad
    // longitude, so this also shows that nothing is stored until the whole text has passed.
    EXPECT_DOUBLE_EQ(c.home.lat_deg, 1);

    MountSettings m;
    ASSERT_TRUE(parse_mount("pan=continuous,pan_slew=90,tilt_slew=45,pwm=1000:2000,tilt_range=0:90,pan_output=3,"
                            "tilt_response=0.25",
                            m, error))
        << error;
    EXPECT_DOUBLE_EQ(m.tilt.response_s, 0.25);
    // Only the tilt response was given, so pan keeps its default.
    EXPECT_DOUBLE_EQ(m.pan.response_s, 0.1);
    EXPECT_TRUE(m.pan_continuous);
    EXPECT_DOUBLE_EQ(m.pan.slew_deg_s, 90);
    EXPECT_DOUBLE_EQ(m.tilt.slew_deg_s, 45);
    // One pwm entry sets the ends of both axes, so the low end is checked on tilt and the high end
    // on pan.
    EXPECT_DOUBLE_EQ(m.tilt.pwm_min_us, 1000);
    EXPECT_DOUBLE_EQ(m.pan.pwm_max_us, 2000);
    EXPECT_DOUBLE_EQ(m.tilt.angle_min_deg, 0);
    EXPECT_EQ(m.pan_output, 3);
    // Output numbers start at 1, ranges need both ends in rising order, and a slew rate must be
    // above zero.
    for (const char *bad : {"pan=sideways", "pan_slew=0", "pwm=2000:1000", "tilt_range=5", "pan_output=0",
                            "colour=red", "pan_slew", "pan_response=-1"}) {
        SCOPED_TRACE(bad);
        MountSettings before = m;
        EXPECT_FALSE(parse_mount(bad, m, error));
        // A refused entry such as pan_slew=0 must not reach the settings.
        EXPECT_EQ(m.pan.slew_deg_s, before.pan.slew_deg_s);
    }
}

TEST(WorldOptions, Battery)
{
    WorldConfig c;
    std::string error;
    ASSERT_TRUE(parse_battery("mah=2200,cells=3,charge=50,load=8", c, error)) << error;
    EXPECT_TRUE(c.battery);
    EXPECT_FALSE(c.smart_battery);
    EXPECT_DOUBLE_EQ(c.battery_pack.capacity_mah, 2200);
    EXPECT_EQ(c.battery_pack.cells, 3);
    EXPECT_DOUBLE_EQ(c.battery_pack.charge_pct, 50);
    EXPECT_DOUBLE_EQ(c.battery_pack.load_a, 8);
    // The same configuration is used again on purpose: choosing one kind of battery must switch
    // the other off, and the capacity goes to the smart pack.
    ASSERT_TRUE(parse_battery("smart,mah=4000", c, error)) << error;
    EXPECT_FALSE(c.battery);
    EXPECT_TRUE(c.smart_battery);
    EXPECT_DOUBLE_EQ(c.smart_battery_pack.capacity_mah, 4000);
    ASSERT_TRUE(parse_battery("none", c, error));
    EXPECT_FALSE(c.battery || c.smart_battery);
    // The word smart is a bare flag and takes no value, and the number of cells must be whole.
    for (const char *bad : {"mah=0", "cells=13", "cells=2.5", "charge=101", "load=-1", "smart=1", "volts=12", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_battery(bad, c, error));
    }
}

TEST(Battery, DischargeCurveSagAndConsumption)
{
    // Full and empty cells, and a point between two of the curve's.
    EXPECT_DOUBLE_EQ(Battery::cell_open_circuit_voltage(100), 4.20);
    EXPECT_DOUBLE_EQ(Battery::cell_open_circuit_voltage(0), 3.27);
    // Below empty the curve is held at its last point rather than extended.
    EXPECT_DOUBLE_EQ(Battery::cell_open_circuit_voltage(-5), 3.27);
    EXPECT_NEAR(Battery::cell_open_circuit_voltage(45), 3.805, 1e-9);

    BatterySettings s;
    s.capacity_mah = 1000;
    s.cells = 4;
    s.internal_resistance_ohm = 0.1;
    s.load_a = 10;
    Battery b(s);
    // Four full cells give 16.8 V, and 10 A through 0.1 ohm drops 1 V of it.
    EXPECT_DOUBLE_EQ(b.voltage(), 16.8 - 1.0);
    // 10 A for 36 s is 100 mAh.
    for (int i = 0; i < 36000; i++) {
        b.step(0.001);
    }
    EXPECT_NEAR(b.consumed_mah(), 100, 1e-6);
    EXPECT_NEAR(b.charge_pct(), 90, 1e-6);
    // The cells now stand at 4.07 V each, 16.28 V together, or 15.28 V under load.
    EXPECT_NEAR(b.open_circuit_voltage(), 4 * 4.07, 1e-6);
    // At the terminal voltage, which fell from 15.8 V to 15.28 V on the way.
    EXPECT_GT(b.consumed_wh(), 0.1 * 15.28);
    // Counting energy at the open-circuit voltage would give at least 1.628 Wh and break this
    // upper bound of 1.58.
    EXPECT_LT(b.consumed_wh(), 0.1 * 15.8);
    b.set_load(0);
    EXPECT_DOUBLE_EQ(b.voltage(), b.open_circuit_voltage());
}

TEST(WorldOptions, RcReceiver)
{
    zavik::Options o;
    std::string error;
    ASSERT_TRUE(set_rc_option(o, "sbus", error)) << error;
    EXPECT_TRUE(o.world.rc);
    EXPECT_EQ(o.world.rc_serial, -1) << "on the RC input pin";
    ASSERT_TRUE(set_rc_option(o, "crsf@2", error)) << error;
    EXPECT_EQ(o.world.rc_protocol, uint8_t(zavik::RCReceiver::Protocol::CRSF));
    EXPECT_EQ(o.world.rc_serial, 2);
    // Unlike sbus, crsf is refused without a port, while ppm is refused with the ports given here.
    for (const char *bad : {"crsf", "srxl2", "ppm@0", "ppm@9", "morse", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(set_rc_option(o, bad, error));
    }
    ASSERT_TRUE(set_rc_channels_option(o, "1100,1900.0,1500", error)) << error;
    // Widths are listed from the first channel, so index 1 is the second value. A decimal point is
    // accepted.
    EXPECT_EQ(o.world.rc_channels[1], 1900);
    EXPECT_EQ(o.world.rc_channels[3], 0) << "the others keep the receiver's own";
    for (const char *bad : {"700", "1500,x", "", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(set_rc_channels_option(o, bad, error));
    }
}
