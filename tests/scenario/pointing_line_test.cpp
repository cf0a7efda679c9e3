// From power-on with default parameters, safety off, the vehicle flying out and back along a
// north-south line over the unit, 100 m up, at 20 m/s: south of the unit its bearing sits on
// the pan's +-180 ends, and overhead the pan swings half a turn. After 20 s to settle the
// antenna stays on it, through two passes overhead. The pan error is taken across the line of
// sight: straight overhead the azimuth alone says nothing.
//
// Waits for the attitude estimate (the AHRS): until it lands the test is disabled.
#include <gtest/gtest.h>

#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(Pointing, DISABLED_FollowsTheVehiclePassingOverhead)
{
    Scenario s(scenario::unit_settings("line:1200,100,20,0", 140));
    ASSERT_EQ(scenario::run_unit(s), 0);
    const PointingFigures f = scenario::report("passing overhead", s, 20, 140);
    ASSERT_GE(f.samples, 1199u);
    EXPECT_LT(f.cross_rms_deg, 2.0);
    EXPECT_LT(f.tilt_rms_deg, 2.0);
}
