#include "tests/scenario/support/unit_scenario.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/board/board_options.h"
#include "vehicle/Vanemast.h"

namespace scenario {

zavik::world::ScenarioSettings unit_settings(const std::string &pattern, double duration_s)
{
    zavik::world::ScenarioSettings s;
    std::string error;
    EXPECT_TRUE(zavik::world::VehiclePattern::parse(pattern, s.world.pattern, error)) << error;
    s.duration_s = duration_s;
    s.defaults = "BRD_SAFETY_DEFLT 0\n";
    // SCENARIO_CONSOLE=1 shows the firmware's console while a scenario runs.
    s.console_to_stdout = getenv("SCENARIO_CONSOLE") != nullptr;
    return s;
}

int run_unit(zavik::world::Scenario &s)
{
    EXPECT_TRUE(s.ready()) << s.error();
    // As the host program does: the board reads BRD_OPTIONS through the vehicle's board configuration.
    ChibiOS::set_board_options_source(ZV_BoardConfig::board_options_source);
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

} // namespace scenario
