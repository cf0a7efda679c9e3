// From power-on with default parameters, safety turned off at the unit, the vehicle flying out
// and back along a north-south line over the unit, 100 m up, at 20 m/s: south of the unit its
// bearing sits on the pan's +-180 stops, and overhead the pan turns half a turn. After 20 s to
// settle the antenna stays on it, through two passes overhead. The pan error is taken across
// the line of sight: straight overhead the azimuth alone says nothing.
#include <gtest/gtest.h>

#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

TEST(Pointing, FollowsTheVehiclePassingOverhead)
{
    Scenario s(scenario::unit_settings("line:1200,100,20,0", 140));
    ASSERT_EQ(scenario::run_unit(s), 0);
    const PointingFigures f = scenario::report("passing overhead", s, 20, 140);
    ASSERT_GE(f.samples, 1199u);
    EXPECT_LT(f.cross_rms_deg, 2.0);
    EXPECT_LT(f.tilt_rms_deg, 2.0);
    // The half turn overhead, with the antenna looking nearly straight up, is where it is
    // furthest off.
    EXPECT_LT(f.error_max_deg, 15.0);

    // South of the unit the bearing stays on the stops: the pan waits there and never swings
    // round for the noise of the bearing. It turns only overhead, twice.
    const std::vector<scenario::PanSwing> swings = scenario::pan_swings(s, 20, 140);
    EXPECT_EQ(swings.size(), 2u);
    const PointingFigures tracking = scenario::report_tracking("passing overhead", s, 20, 140, swings, 2, 5);
    EXPECT_LT(tracking.cross_rms_deg, 1.0);
    EXPECT_LT(tracking.tilt_rms_deg, 1.0);
}
