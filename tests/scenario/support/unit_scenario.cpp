/*
 * Prepares, runs and measures one run of the firmware in the simulated world. A test takes its
 * settings, may alter them before building the Scenario, and runs that; the measuring functions
 * come last, since they read the truth history the run leaves in the world. The swings found in
 * that history are handed to the tracking report, which cuts them out before computing its
 * figures. The checks here are non-fatal expectations: a bad pattern is recorded as a failure, but
 * the caller still gets its settings and goes on.
 */
#include "tests/scenario/support/unit_scenario.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <math.h>

#include "platform/board/GPIO.h"
#include "platform/board/RCOutput.h"
#include "platform/board/board_options.h"
#include "vehicle/Vanemast.h"

namespace scenario {

zavik::world::ScenarioSettings unit_settings(const std::string &pattern, double duration_s)
{
    zavik::world::ScenarioSettings s;
    std::string error;
    EXPECT_TRUE(zavik::world::VehiclePattern::parse(pattern, s.world.pattern, error)) << error;
    s.duration_s = duration_s;
    // SCENARIO_CONSOLE=1 shows the firmware's console while a scenario runs.
    s.console_to_stdout = getenv("SCENARIO_CONSOLE") != nullptr;
    return s;
}

int run_unit(zavik::world::Scenario &s)
{
    EXPECT_TRUE(s.ready()) << s.error();
    // As the host program does: the board reads BRD_OPTIONS through the vehicle's board configuration.
    ChibiOS::set_board_options_source(ZV_BoardConfig::board_options_source);
    // The safety switch and the alternate pin configuration follow the board configuration.
    static_cast<ChibiOS::RCOutput *>(hal.rcout)->set_safety_handlers(ZV_BoardConfig::safety_mask_source,
                                                                      ZV_BoardConfig::safety_press_source);
    // Like the sources above, this has to be in place before the run starts, as the firmware
    // executes inside it.
    ChibiOS::GPIO::set_alt_config_source(ZV_BoardConfig::alt_config_source);
    // Someone at the unit turns safety off once it has started.
    s.world().press_safety_button(SAFETY_PRESS_S);
    return s.run(vanemast);
}

zavik::world::PointingFigures report(const char *name, const zavik::world::Scenario &s, double from_s, double to_s)
{
    const zavik::world::PointingFigures f =
        zavik::world::pointing_figures(const_cast<zavik::world::Scenario &>(s).world().truth_history(), from_s, to_s);
    printf("%s, %.0f..%.0f s (%zu samples): RMS pan %.3f deg (across the line of sight %.3f), tilt %.3f, "
           "total %.3f, worst %.3f; %.1f kernel s per host s\n",
           name, from_s, to_s, f.samples, f.pan_rms_deg, f.cross_rms_deg, f.tilt_rms_deg, f.error_rms_deg,
           f.error_max_deg, s.speed());
    return f;
}

std::vector<PanSwing> pan_swings(const zavik::world::Scenario &s, double from_s, double to_s)
{
    constexpr double SWING_STEP_DEG = 20;
    constexpr double SAME_SWING_S = 1.0;
    const std::vector<zavik::world::TruthSample> &h =
        const_cast<zavik::world::Scenario &>(s).world().truth_history();
    std::vector<PanSwing> out;
    for (size_t i = 1; i < h.size(); i++) {
        // Wrapped, so that a step from 179 to -179 counts as 2 degrees, not 358. At ten samples a
        // second the limit means 200 deg/s; a swing at 300 deg/s makes steps of 30.
        const double step = fabs(zavik::world::wrap_180(h[i].pan_deg - h[i - 1].pan_deg));
        // The window is tested on the step's earlier sample, so a swing still running at to_s ends
        // with the last step that began before it.
        if (step < SWING_STEP_DEG || h[i - 1].t_s < from_s || h[i - 1].t_s >= to_s) {
            continue;
        }
        // Steps that follow directly have a gap of zero; fast steps at 40.0..40.1 and 40.5..40.6
        // also join, as one swing 40.0..40.6.
        if (!out.empty() && h[i - 1].t_s - out.back().end_s < SAME_SWING_S) {
            out.back().end_s = h[i].t_s;
        } else {
            out.push_back(PanSwing{h[i - 1].t_s, h[i].t_s});
        }
    }
    return out;
}

zavik::world::PointingFigures report_tracking(const char *name, const zavik::world::Scenario &s, double from_s,
                                               double to_s, const std::vector<PanSwing> &swings, double before_s,
                                               double after_s)
{
    std::vector<zavik::world::TruthSample> kept;
    for (const zavik::world::TruthSample &t : const_cast<zavik::world::Scenario &>(s).world().truth_history()) {
        bool near_swing = false;
        for (const PanSwing &w : swings) {
            // With 2 s before and 10 s after, a swing at 50.0..51.2 drops the samples from 48.0 to
            // 61.2, both ends included.
            near_swing |= t.t_s >= w.start_s - before_s && t.t_s <= w.end_s + after_s;
        }
        if (!near_swing) {
            kept.push_back(t);
        }
    }
    // The window is applied only here, so f.samples counts what passes both cuts.
    const zavik::world::PointingFigures f = zavik::world::pointing_figures(kept, from_s, to_s);
    printf("%s, %.0f..%.0f s without %zu swing(s) from %.0f s before to %.0f s after (%zu samples): RMS across the "
           "line of sight %.3f deg, tilt %.3f, worst %.3f\n",
           name, from_s, to_s, swings.size(), before_s, after_s, f.samples, f.cross_rms_deg, f.tilt_rms_deg,
           f.error_max_deg);
    for (const PanSwing &w : swings) {
        printf("  swing %.1f..%.1f s\n", w.start_s, w.end_s);
    }
    return f;
}

} // namespace scenario
