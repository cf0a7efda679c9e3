// What the parts of the simulated chip share among themselves.
#pragma once

#include <stdint.h>
#include <string>

namespace mcu {
namespace sim {

// The chip is going down (reset requested, power lost): peripherals stop changing state.
bool chip_halted();
// Resets the chip with these reset flags: saves what survives, then ends the run.
void chip_reset(uint32_t flags);
// Power dies: nothing is saved, the run ends with STOP_POWER_CUT.
void chip_power_lost();

// Power-up of each part, called by init.
bool flash_power_up(const std::string &state_dir, std::string &error);
void watchdog_power_up();
void serial_power_up();

} // namespace sim
} // namespace mcu
