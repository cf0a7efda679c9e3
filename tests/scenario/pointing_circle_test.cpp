// From power-on with default parameters, safety turned off at the unit, the vehicle circling
// it at 300 m, 100 m up, at 20 m/s (a lap in 94 s): after 20 s to settle, the antenna stays on
// it. Once a lap the bearing passes the pan's stops at +-180 and the pan swings a whole turn
// the other way round; the attitude then takes some seconds to settle from the fast turn.
// Tracking is measured apart from that, and the whole window is printed and bounded too.
#include <gtest/gtest.h>

#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(Pointing, FollowsTheVehicleCirclingAt300m)
{
    Scenario s(scenario::unit_settings("circle:300,100,20", 140));
    ASSERT_EQ(scenario::run_unit(s), 0);
    const PointingFigures all = scenario::report("circling at 300 m", s, 20, 140);
    ASSERT_GE(all.samples, 1199u);

    // One lap and a quarter: one swing, over in well under two seconds at the mount's 300 deg/s.
    const std::vector<scenario::PanSwing> swings = scenario::pan_swings(s, 20, 140);
    ASSERT_EQ(swings.size(), 1u);
    EXPECT_LT(swings[0].end_s - swings[0].start_s, 1.5);

    const PointingFigures tracking = scenario::report_tracking("circling at 300 m", s, 20, 140, swings, 2, 10);
    ASSERT_GE(tracking.samples, 1000u);
    EXPECT_LT(tracking.cross_rms_deg, 1.0);
    EXPECT_LT(tracking.tilt_rms_deg, 0.5);
    EXPECT_LT(tracking.error_max_deg, 2.0);

    // The swing itself points the antenna away for a second: about 10 degrees RMS over the
    // window, where a pan left waiting at its stop for half a lap gives several times that.
    EXPECT_LT(all.cross_rms_deg, 12.0);
    EXPECT_LT(all.tilt_rms_deg, 0.5);
}
