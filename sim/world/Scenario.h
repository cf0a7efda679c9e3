/*
 * A scenario for a test process: the firmware on the simulated board and a world around it,
 * stepping together in lock-step kernel time. The test builds it, adds its scripted devices
 * to the world (on serial ports, or at kernel times), runs the firmware for a while and then
 * reads the world's truth and its devices.
 *
 * The vehicle is one static object per process and a reset re-executes the program, so each
 * scenario is a process of its own (one CTest test each, registered with PROCESS).
 */
#pragma once

#include <string>

#include "core/hal/HAL.h"
#include "sim/world/World.h"
#include "sim/world/WorldConfig.h"

namespace zavik {
namespace world {

struct ScenarioSettings {
    WorldConfig world;
    // Empty: flash and backup registers in memory, erased.
    std::string state_dir;
    double duration_s = 60;
    // Serial 0 (the console) on standard output; otherwise unbound unless a device is attached.
    bool console_to_stdout = false;
    // Parameter defaults as the host program's --defaults file gives them: "NAME VALUE" lines.
    std::string defaults;
};

class Scenario {
public:
    // Powers the chip up and builds the world (every truth sample kept).
    explicit Scenario(const ScenarioSettings &settings);

    // False with the error when the chip or the world could not be set up.
    bool ready() const { return _error.empty(); }
    const std::string &error() const { return _error; }

    World &world() { return _world; }

    // Starts the world and runs the firmware, with `firmware` as the board's callbacks, for
    // the duration. The kernel's stop code: 0 when the duration ended.
    int run(ZV_HAL::HAL::Callbacks &firmware);
    // Kernel seconds per host second of the last run.
    double speed() const { return _speed; }

private:
    ScenarioSettings _settings;
    std::string _error;
    World _world;
    double _speed = 0;
};

} // namespace world
} // namespace zavik
