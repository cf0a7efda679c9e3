/*
 * Translates board names and bus indexes into the peripherals and chip-select lines of the
 * hardware tables, then attaches the chip there. The I2C pads get their pull-ups separately,
 * through pull_up_board_i2c_pads.
 */
#include "sim/chips/board_wiring.h"

#include <string.h>

#include <initializer_list>

#include "platform/board/hwdef.h"

namespace zavik {
namespace chips {

namespace hw = ChibiOS::hwdef;

bool attach_board_spi(ChipModel &chip, const char *device_name)
{
    for (const hw::SPIDeviceDef &d : hw::spi_devices) {
        if (device_name != nullptr && strcmp(d.name, device_name) == 0) {
            return chip.attach_spi(hw::spi_buses[d.bus].peripheral, d.cs);
        }
    }
    return false;
}

bool attach_board_i2c(ChipModel &chip, uint8_t bus_index, uint8_t address)
{
    // The index is checked first, so the table is not read past its end.
    return bus_index < hw::I2C_BUS_COUNT && chip.attach_i2c(hw::i2c_buses[bus_index].peripheral, address);
}

bool attach_board_i2c(mcu::sim::I2cTarget &target, uint8_t bus_index, uint8_t address)
{
    return bus_index < hw::I2C_BUS_COUNT && mcu::sim::attach_i2c(hw::i2c_buses[bus_index].peripheral, address, &target);
}

void pull_up_board_i2c_pads()
{
    for (const hw::I2CBusDef &b : hw::i2c_buses) {
        for (mcu::gpio::Line l : {b.scl, b.sda}) {
            if (mcu::gpio::line_valid(l)) {
                mcu::sim::pull_pad(l, true);
            }
        }
    }
    // An I2C signal can also appear on a pad listed only as an alternative configuration, so those
    // rows are pulled up too, whichever configuration is in use.
    for (const hw::AltConfigDef &row : hw::alt_configs) {
        if (row.periph_type == hw::PERIPH_TYPE_I2C_SCL || row.periph_type == hw::PERIPH_TYPE_I2C_SDA) {
            mcu::sim::pull_pad(row.line, true);
        }
    }
}

} // namespace chips
} // namespace zavik
