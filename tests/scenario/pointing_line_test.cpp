// From power-on with default parameters, safety turned off at the unit, the vehicle flying out
// and back along a north-south line over the unit, 100 m up, at 20 m/s: south of the unit its
// bearing sits on the pan's +-180 stops, and overhead the pan turns half a turn. Once the
// unit's navigation filter aids with the GPS the antenna stays on it, through two passes
// overhead. The pan error is taken across the line of sight: straight overhead the azimuth
// alone says nothing.
// The filter aids with the GPS only once it has learnt its gyro biases, about a minute after
// power-on; until then its heading rests on the compass alone, weighted lightly, and after the
// first pass overhead it may lie a couple of degrees off. The window starts after that.
#include <gtest/gtest.h>

#include "tests/scenario/support/unit_scenario.h"

using namespace zavik::world;

namespace {

// Above this the antenna looks nearly straight up, where the heading of the head is
// ill-defined and the pan turns round however fast the estimate lets it.
constexpr double OVERHEAD_ELEVATION_DEG = 75;

PointingFigures away_from_overhead(const Scenario &s, double from_s, double to_s)
{
    std::vector<TruthSample> kept;
    for (const TruthSample &t : const_cast<Scenario &>(s).world().truth_history()) {
        if (t.elevation_deg < OVERHEAD_ELEVATION_DEG) {
            kept.push_back(t);
        }
    }
    const PointingFigures f = pointing_figures(kept, from_s, to_s);
    printf("passing overhead, %.0f..%.0f s below %.0f deg elevation (%zu samples): RMS across the line of sight "
           "%.3f deg, tilt %.3f, worst %.3f\n",
           from_s, to_s, OVERHEAD_ELEVATION_DEG, f.samples, f.cross_rms_deg, f.tilt_rms_deg, f.error_max_deg);
    return f;
}

} // namespace

TEST(Pointing, FollowsTheVehiclePassingOverhead)
{
    Scenario s(scenario::unit_settings("line:1200,100,20,0", 190));
    ASSERT_EQ(scenario::run_unit(s), 0);
    const PointingFigures f = scenario::report("passing overhead", s, 70, 190);
    ASSERT_GE(f.samples, 1199u);
    EXPECT_LT(f.cross_rms_deg, 2.5);
    EXPECT_LT(f.tilt_rms_deg, 2.0);
    // The half turn overhead, with the antenna looking nearly straight up, is where it is
    // furthest off.
    EXPECT_LT(f.error_max_deg, 15.0);

    // South of the unit the bearing stays on the stops: the pan waits there and never swings
    // round for the noise of the bearing. It turns only overhead, at most once a pass.
    const std::vector<scenario::PanSwing> swings = scenario::pan_swings(s, 70, 190);
    EXPECT_LE(swings.size(), 2u);
    const PointingFigures tracking = away_from_overhead(s, 70, 190);
    ASSERT_GE(tracking.samples, 1000u);
    EXPECT_LT(tracking.cross_rms_deg, 1.0);
    EXPECT_LT(tracking.tilt_rms_deg, 1.0);
}
