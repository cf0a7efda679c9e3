/*
 * Where the board's wiring puts a chip: chip models attached by the SPI device name of the
 * board's table, or by I2C bus index and address, and the resistors the board carries on
 * its I2C lines.
 */
#pragma once

#include <stdint.h>

#include "sim/chips/ChipModel.h"

namespace zavik {
namespace chips {

// False for a name that is not in the board's table, or a place already taken.
bool attach_board_spi(ChipModel &chip, const char *device_name);
bool attach_board_i2c(ChipModel &chip, uint8_t bus_index, uint8_t address);
// A target that speaks its own byte protocol.
bool attach_board_i2c(mcu::sim::I2cTarget &target, uint8_t bus_index, uint8_t address);
// Pull-ups on every pad an I2C bus can use.
void pull_up_board_i2c_pads();

} // namespace chips
} // namespace zavik
