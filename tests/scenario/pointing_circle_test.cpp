// From power-on with default parameters, safety off, the vehicle circling the unit at 300 m,
// 100 m up, at 20 m/s: after 20 s to settle, the antenna stays on it.
//
// Waits for the attitude estimate (the AHRS): until it lands the mount has no feedback and
// the test is disabled.
#include <gtest/gtest.h>

#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(Pointing, DISABLED_FollowsTheVehicleCirclingAt300m)
{
    Scenario s(scenario::unit_settings("circle:300,100,20", 140));
    ASSERT_EQ(scenario::run_unit(s), 0);
    const PointingFigures f = scenario::report("circling at 300 m", s, 20, 140);
    ASSERT_GE(f.samples, 1199u);
    EXPECT_LT(f.cross_rms_deg, 2.0);
    EXPECT_LT(f.tilt_rms_deg, 2.0);
}
