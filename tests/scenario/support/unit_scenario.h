// The unit as it leaves the factory, in a world: default parameters with safety off at boot,
// the vehicle's pattern given, run in lock-step. Each scenario is a process of its own.
#pragma once

#include <string>

#include "sim/world/Scenario.h"

namespace scenario {

zavik::world::ScenarioSettings unit_settings(const std::string &pattern, double duration_s);
// Runs the firmware's vehicle in the scenario; the kernel's stop code.
int run_unit(zavik::world::Scenario &s);

// Prints the RMS figures of the window and returns them.
zavik::world::PointingFigures report(const char *name, const zavik::world::Scenario &s, double from_s,
                                      double to_s);

} // namespace scenario
