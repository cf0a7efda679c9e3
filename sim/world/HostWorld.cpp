#include "sim/world/HostWorld.h"

#include "sim/world/World.h"

#include <optional>

namespace zavik {
namespace world {

namespace {

World *g_world = nullptr;
// Not on the board's heap, which is the firmware's memory.
std::optional<World> g_storage;

constexpr double REALTIME_STATUS_S = 5.0;
// A person at the unit turns safety off once it has started, in lock-step as in real time:
// the firmware keeps safety on at power-on, as the board's default says.
constexpr double SAFETY_PRESS_S = 3.0;

} // namespace

bool start_host_world(const Options &options, std::string &error)
{
    WorldConfig config = options.world;
    // The card keeps its blocks with the rest of the board's state.
    config.card_dir = options.state_dir;
    if (!options.serial_url[config.vehicle_serial].empty()) {
        config.vehicle = false;
    }
    if (!options.serial_url[config.gps_serial].empty()) {
        config.gps = false;
    }
    if (config.status_interval_s < 0) {
        config.status_interval_s = options.lockstep ? 0.0 : REALTIME_STATUS_S;
    }
    if (!config.safety_press_set) {
        config.safety_press_s = SAFETY_PRESS_S;
    }
    // Lives until the process ends or re-executes: the kernel's events point into it.
    g_storage.emplace(config);
    g_world = &*g_storage;
    if (config.safety_press_s >= 0) {
        g_world->press_safety_button(config.safety_press_s);
    }
    return g_world->start(error);
}

World *host_world()
{
    return g_world;
}

} // namespace world
} // namespace zavik
