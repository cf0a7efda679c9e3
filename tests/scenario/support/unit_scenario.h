// The unit as it leaves the factory, in a world: default parameters, safety turned off with
// the button SAFETY_PRESS_S after power-on, the vehicle's pattern given, run in lock-step.
// Each scenario is a process of its own.
#pragma once

#include <string>
#include <vector>

#include "sim/world/Scenario.h"

namespace scenario {

constexpr double SAFETY_PRESS_S = 1.0;

zavik::world::ScenarioSettings unit_settings(const std::string &pattern, double duration_s);
// Runs the firmware's vehicle in the scenario; the kernel's stop code.
int run_unit(zavik::world::Scenario &s);

// Prints the RMS figures of the window and returns them.
zavik::world::PointingFigures report(const char *name, const zavik::world::Scenario &s, double from_s,
                                      double to_s);

// A swing of the pan through most of its travel, as the mount made it (kernel seconds).
struct PanSwing {
    double start_s;
    double end_s;
};
// The swings that start within from_s..to_s: the pan turning faster than a tracking pan ever
// does (20 degrees between two truth samples), runs of it less than a second apart merged.
std::vector<PanSwing> pan_swings(const zavik::world::Scenario &s, double from_s, double to_s);

// The figures of the window without the stretches from before_s ahead of each swing (the pan
// waiting at its stop) to after_s behind it (the attitude settling from the fast turn); printed.
zavik::world::PointingFigures report_tracking(const char *name, const zavik::world::Scenario &s, double from_s,
                                               double to_s, const std::vector<PanSwing> &swings, double before_s,
                                               double after_s);

} // namespace scenario
