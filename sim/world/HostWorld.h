/*
 * The host program's world: built from its options once the chip is powered, before the
 * kernel runs. A port the options bind to the host keeps that binding: the simulated device
 * that would sit there (the tracked vehicle, the GPS receiver) is left out.
 */
#pragma once

#include <string>

#include "sim/Options.h"

namespace zavik {
namespace world {

class World;

// False with a one-line error. The world lives until the program ends.
bool start_host_world(const Options &options, std::string &error);
World *host_world();

} // namespace world
} // namespace zavik
