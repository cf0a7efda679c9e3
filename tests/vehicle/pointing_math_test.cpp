// The pointing arithmetic: frame conversions and angle errors across +-180 degrees, the
// long-way decision, the scan step, the servo laws and the normalised outputs.
#include <gtest/gtest.h>

#include <math.h>

#include "vehicle/pointing_math.h"

namespace {

PointingAttitude level(float yaw_cd, float pitch_cd = 0.0f)
{
    PointingAttitude a;
    a.yaw_cd = yaw_cd;
    a.pitch_cd = pitch_cd;
    return a;
}

PointingAttitude rolled(float roll_deg)
{
    PointingAttitude a;
    a.cos_roll = cosf(roll_deg * 3.14159265f / 180.0f);
    a.sin_roll = sinf(roll_deg * 3.14159265f / 180.0f);
    return a;
}

TEST(AngleError, YawErrorTakesTheShortWayAcrossTheSeamUnlessReversed)
{
    struct Case {
        float ahrs_yaw_cd;
        float target_yaw_cd;
        bool reversed;
        float yaw_bf;
    } cases[] = {
        {17000, -17000, false, 2000},     // across +-180: 20 degrees clockwise
        {-17000, 17000, false, -2000},
        {35000, 1000, false, 2000},       // an AHRS yaw past 180 is wrapped first
        {0, 15000, true, -21000},         // the long way round
        {0, -15000, true, 21000},
        {17000, -17000, true, -34000},    // both sides of the seam: never more than a turn
        {-17000, 17000, true, 34000},
        {9000, 9000, false, 0},
    };
    for (const Case &c : cases) {
        const AngleError e = calc_angle_error(level(c.ahrs_yaw_cd), 0.0f, c.target_yaw_cd, c.reversed);
        EXPECT_FLOAT_EQ(e.yaw_bf, c.yaw_bf) << c.ahrs_yaw_cd << " -> " << c.target_yaw_cd << " reversed " << c.reversed;
        EXPECT_LE(fabsf(e.yaw_bf), 36000.0f);
    }
}

TEST(AngleError, PitchErrorIsWholeCentidegreesAndRollMixesTheAxes)
{
    const AngleError up = calc_angle_error(level(0.0f, 1000.0f), 3000.7f, 0.0f, false);
    EXPECT_FLOAT_EQ(up.pitch_bf, 2000.0f);
    EXPECT_FLOAT_EQ(up.pitch_target_deg, 30.007f);
    EXPECT_FLOAT_EQ(up.pitch_actual_deg, 10.0f);

    // Rolled a quarter turn: a yaw error is a pitch error in the mount and the other way round.
    const AngleError r = calc_angle_error(rolled(90.0f), 500.0f, 1000.0f, false);
    EXPECT_NEAR(r.pitch_bf, 1000.0f, 0.1f);
    EXPECT_NEAR(r.yaw_bf, -500.0f, 0.1f);
}

TEST(FrameConversion, BodyToEarthUndoesEarthToBodyForARollAndRefusesAVerticalUnit)
{
    float bf_p, bf_y, ef_p, ef_y;
    PointingAttitude r = rolled(30.0f);
    convert_ef_to_bf(r, 1200.0f, -800.0f, bf_p, bf_y);
    ASSERT_TRUE(convert_bf_to_ef(r, bf_p, bf_y, ef_p, ef_y));
    EXPECT_NEAR(ef_p, 1200.0f, 0.05f);
    EXPECT_NEAR(ef_y, -800.0f, 0.05f);

    PointingAttitude vertical;
    vertical.cos_pitch = 0.0f;
    ef_p = 7.0f;
    ef_y = 8.0f;
    EXPECT_FALSE(convert_bf_to_ef(vertical, 1.0f, 2.0f, ef_p, ef_y));
    EXPECT_EQ(ef_p, 7.0f);
    EXPECT_EQ(ef_y, 8.0f);
}

TEST(YawDirection, TheLongWayWhenBothWaysAreOutOfReachAndItIsShorterOrWhenOnlyItReaches)
{
    PointingLimits half;
    half.yaw_range_deg = 180;
    struct Case {
        PointingLimits limits;
        float pan_out;
        float target_deg;
        bool longway;
    } cases[] = {
        {half, 5000, 150, true},     // short of 110 degrees clockwise, 70 the other way
        {half, -5000, -150, true},
        {half, 5000, -150, false},   // anticlockwise is the short way and the shorter shortfall
        {half, 0, 60, false},        // within reach
        {half, 5000, 0, false},      // no error at all
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ef_yaw_direction(level(0.0f), c.limits, c.pan_out, 0.0f, c.target_deg), c.longway)
            << c.pan_out << " " << c.target_deg;
    }

    // A full turn of travel, the unit level and facing its base's heading, the pan at a stop:
    // a target past the stop is reached the long way once it is more than the margin beyond.
    PointingLimits full;
    struct FullCase {
        float ahrs_yaw_cd, pan_out;
        float target_deg;
        bool longway;
    } full_cases[] = {
        {18000, 18000, -178, false},   // 2 degrees past the clockwise stop: waits there
        {18000, 18000, -170, true},    // 10 degrees past it: round the other way
        {-18000, -18000, 170, true},   // the same at the anticlockwise stop
        {-18000, -18000, 178, false},
        {18000, 18000, 170, false},    // on the reachable side
        {0, 0, 179, false},            // within reach both ways
        {0, 0, -179, false},
    };
    for (const FullCase &c : full_cases) {
        EXPECT_EQ(ef_yaw_direction(level(c.ahrs_yaw_cd), full, c.pan_out, 0.0f, c.target_deg), c.longway)
            << c.pan_out << " " << c.target_deg;
    }
}

TEST(YawDirection, ASwingTheLongWayGoesOnUntilTheAntennaIsOnTarget)
{
    const PointingLimits full;
    // The filtered pan output still lags at the clockwise stop the swing leaves.
    const float filter = 17000.0f;
    int8_t swing = 0;
    // Started with the target 10 degrees clockwise: the antenna turns anticlockwise.
    EXPECT_TRUE(long_way_round(swing, 1000.0f, true, filter, full));
    EXPECT_EQ(swing, -1);
    // Halfway round the error grows towards 180 and the travel left, judged from the lagging
    // filters, may look like the short way reaches: the swing goes on all the same.
    EXPECT_TRUE(long_way_round(swing, 9000.0f, false, filter, full));
    EXPECT_TRUE(long_way_round(swing, 17900.0f, false, filter, full));
    // Past the point opposite the target the short way is the swing's own way.
    EXPECT_FALSE(long_way_round(swing, -17900.0f, false, filter, full));
    EXPECT_EQ(swing, -1);
    EXPECT_FALSE(long_way_round(swing, -600.0f, false, filter, full));
    EXPECT_EQ(swing, -1);
    // Within the margin of the target it ends, and the next decision is a fresh one.
    EXPECT_FALSE(long_way_round(swing, -400.0f, false, filter, full));
    EXPECT_EQ(swing, 0);
    EXPECT_FALSE(long_way_round(swing, 1000.0f, false, filter, full));

    // The anticlockwise case, and a start in the wrapped error's own sign convention.
    EXPECT_TRUE(long_way_round(swing, -15000.0f, true, -filter, full));
    EXPECT_EQ(swing, 1);
    const AngleError e = calc_angle_error(level(0.0f), 0.0f, -15000.0f, true);
    EXPECT_FLOAT_EQ(e.yaw_bf, 21000.0f);

    // Come to the stop it turned towards without finding the target (it moved back, or the
    // travel is short of a turn): the swing ends there.
    PointingLimits short_travel;
    short_travel.yaw_range_deg = 340;
    swing = -1;
    EXPECT_TRUE(long_way_round(swing, 3000.0f, false, -16000.0f, short_travel));
    EXPECT_FALSE(long_way_round(swing, 3000.0f, false, -16600.0f, short_travel));
    EXPECT_EQ(swing, 0);
}

TEST(Scan, YawSweepsAndTurnsAtTheEndsPitchBetweenItsLimits)
{
    PointingLimits limits;
    PointingStatus s;
    s.bearing_deg = 359.99f;
    s.pitch_deg = 89.95f;
    scan_step(s, limits, 2, 5);
    EXPECT_FLOAT_EQ(s.bearing_deg, 360.0f);
    EXPECT_TRUE(s.scan_yaw_reverse);
    EXPECT_FLOAT_EQ(s.pitch_deg, 90.0f);
    EXPECT_TRUE(s.scan_pitch_down);
    scan_step(s, limits, 2, 5);
    EXPECT_NEAR(s.bearing_deg, 359.96f, 1e-4f);
    EXPECT_NEAR(s.pitch_deg, 89.9f, 1e-4f);

    s.bearing_deg = 0.01f;
    scan_step(s, limits, 2, 5);
    EXPECT_FLOAT_EQ(s.bearing_deg, 0.0f);
    EXPECT_FALSE(s.scan_yaw_reverse);

    // Manual angles stand still.
    s.manual_yaw = s.manual_pitch = true;
    s.bearing_deg = 100.0f;
    s.pitch_deg = 10.0f;
    scan_step(s, limits, 2, 5);
    EXPECT_EQ(s.bearing_deg, 100.0f);
    EXPECT_EQ(s.pitch_deg, 10.0f);
}

TEST(PanTiltNorm, SpansMinusOneToOneAndAnEmptyRangeReadsCentre)
{
    struct Case {
        int16_t yaw_range;
        int16_t pitch_min, pitch_max;
        float bearing, pitch;
        float pan, tilt;
    } cases[] = {
        {360, -90, 90, 180, 0, 0, 0},
        {360, -90, 90, 0, 90, -1, 1},
        {360, -90, 90, 90, -120, -0.5f, -1},  // tilt limited first
        {180, 0, 90, 90, 45, 0, 0},
        {0, -90, 90, 90, 0, 0, 0},            // no pan travel
        {360, 10, 10, 180, 10, 0, 0},         // no tilt travel
        {-20, 30, 10, 180, 10, 0, 0},         // inverted settings
    };
    for (const Case &c : cases) {
        PointingLimits l;
        l.yaw_range_deg = c.yaw_range;
        l.pitch_min_deg = c.pitch_min;
        l.pitch_max_deg = c.pitch_max;
        PointingStatus s;
        s.bearing_deg = c.bearing;
        s.pitch_deg = c.pitch;
        float pan = NAN, tilt = NAN;
        pan_tilt_norm(s, l, 0.0f, 0.0f, pan, tilt);
        EXPECT_FLOAT_EQ(pan, c.pan) << c.yaw_range << " " << c.bearing;
        EXPECT_FLOAT_EQ(tilt, c.tilt) << c.pitch_min << ".." << c.pitch_max << " " << c.pitch;
    }
}

TEST(ServoRange, OnlyAPositiveRangeThatFitsTheServoAngle)
{
    struct Case {
        int32_t range;
        bool ok;
        uint16_t angle;
    } cases[] = {{360, true, 18000}, {180, true, 9000}, {1310, true, 65500}, {1311, false, 0}, {0, false, 0}, {-40, false, 0}};
    for (const Case &c : cases) {
        uint16_t angle = 0;
        EXPECT_EQ(servo_half_range_cd(c.range, angle), c.ok) << c.range;
        if (c.ok) {
            EXPECT_EQ(angle, c.angle) << c.range;
        }
    }
}

TEST(OnOffLaws, DeadBandsAndDirections)
{
    // Pan: ONOFF_YAW_RATE 9 and ONOFF_YAW_MINT 0.1 give a dead band of 0.9 degrees.
    struct Yaw {
        float err_cd;
        float out;
    } yaw[] = {{89, 0}, {-89, 0}, {91, 18000}, {-91, -18000}, {9000, 18000}};
    for (const Yaw &c : yaw) {
        EXPECT_FLOAT_EQ(onoff_yaw_output(c.err_cd, 9.0f, 0.1f), c.out) << c.err_cd;
    }

    // Tilt: the dead band of 0.1 is compared with centidegrees; the end stops with the pitch.
    const PointingLimits l;
    struct Pitch {
        float err_cd;
        float pitch_cd;
        float out;
    } pitch[] = {
        {0.05f, 0, 0},
        {0.2f, 0, -9000},       // above the lower stop: drive down
        {-0.2f, 0, 9000},       // below the upper stop: drive up
        {0.2f, -9000, 9000},    // at the lower stop the drive goes the other way
        {-0.2f, 9000, 1234},    // at the upper stop the output is left alone
    };
    for (const Pitch &c : pitch) {
        EXPECT_FLOAT_EQ(onoff_pitch_output(c.err_cd, c.pitch_cd, 1.0f, 0.1f, l, 1234.0f), c.out)
            << c.err_cd << " at " << c.pitch_cd;
    }
}

TEST(PositionLaws, OutputsStopAtTheTravelAndReportTheLimit)
{
    PointingLimits full;
    PointingLimits narrow;
    narrow.yaw_range_deg = 200;
    narrow.pitch_min_deg = 0;
    narrow.pitch_max_deg = 45;
    struct Case {
        const PointingLimits *l;
        float current, step;
        float yaw_out;
        bool yaw_limit;
    } cases[] = {
        {&full, 17000, 5000, 18000, true},
        {&full, 0, 40000, 18000, true},     // a step is at most half a turn
        {&full, 1000, -500, 500, false},
        {&narrow, 9000, 2000, 10000, true},
        {&narrow, -9500, -1000, -10000, true},
    };
    for (const Case &c : cases) {
        bool at_limit = false;
        EXPECT_FLOAT_EQ(position_yaw_output(c.current, c.step, *c.l, at_limit), c.yaw_out) << c.current;
        EXPECT_EQ(at_limit, c.yaw_limit) << c.current;
    }
    bool at_limit = false;
    EXPECT_FLOAT_EQ(position_pitch_output(4000, 1000, narrow, at_limit), 4500);
    EXPECT_TRUE(at_limit);
    EXPECT_FLOAT_EQ(position_pitch_output(100, -50, narrow, at_limit), 50);
    EXPECT_FALSE(at_limit);
    EXPECT_FLOAT_EQ(position_pitch_output(100, -500, narrow, at_limit), 0);
    EXPECT_TRUE(at_limit);
}

TEST(ContinuousRotationLaws, RateCommandsWithinHalfTheTravelPanNegated)
{
    PointingLimits l;
    EXPECT_FLOAT_EQ(cr_pitch_output(20000, l), 9000);
    EXPECT_FLOAT_EQ(cr_pitch_output(-300, l), -300);
    EXPECT_FLOAT_EQ(cr_yaw_output(5000, l), -5000);
    EXPECT_FLOAT_EQ(cr_yaw_output(-40000, l), 18000);
    PointingLimits none;
    none.yaw_range_deg = 0;
    none.pitch_min_deg = 20;
    none.pitch_max_deg = 10;
    EXPECT_FLOAT_EQ(cr_pitch_output(500, none), 0);
    EXPECT_FLOAT_EQ(cr_yaw_output(500, none), 0);
}

TEST(Geometry, BearingDistanceAndElevationByAltitudeSource)
{
    const Location own(-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE);
    Location target = own;
    target.offset(1000.0f, 1000.0f);  // 1.41 km north-east
    target.alt = own.alt + 100000;    // 1 km above
    struct Case {
        int8_t alt_source;
        float baro_diff_m;
        int32_t relative_cm;
        float pitch_deg;
    } cases[] = {
        {0, 1414.2f, 0, 45.0f},      // the pressure difference
        {1, 0.0f, 0, 35.26f},        // the positions
        {2, 0.0f, 141421, 45.0f},    // the target's altitude above its home
    };
    for (const Case &c : cases) {
        PointingStatus s;
        s.baro_alt_diff_m = c.baro_diff_m;
        update_bearing_and_distance(s, own, target, c.relative_cm, c.alt_source, false);
        EXPECT_NEAR(s.bearing_deg, 45.0f, 0.02f);
        EXPECT_NEAR(s.distance_m, 1414.2f, 2.0f);
        EXPECT_NEAR(s.pitch_deg, c.pitch_deg, 0.1f) << int(c.alt_source);
    }

    // Scanning, or manual angles, keep bearing and pitch; the distance is always new.
    PointingStatus s;
    s.bearing_deg = 32767.0f;
    s.pitch_deg = 500.0f;
    s.manual_pitch = true;
    update_bearing_and_distance(s, own, target, 0, 1, false);
    EXPECT_NEAR(s.bearing_deg, 45.0f, 0.02f);
    EXPECT_EQ(s.pitch_deg, 500.0f);
    s.manual_pitch = false;
    s.bearing_deg = 7.0f;
    update_bearing_and_distance(s, own, target, 0, 1, true);
    EXPECT_EQ(s.bearing_deg, 7.0f);
    EXPECT_EQ(s.pitch_deg, 500.0f);
    EXPECT_NEAR(s.distance_m, 1414.2f, 2.0f);
}

} // namespace
