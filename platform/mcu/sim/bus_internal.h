// What the simulated pads, buses and converters share among themselves.
#pragma once

namespace mcu {
namespace sim {

void gpio_power_up();
void dma_power_up();
void spi_power_up();
void i2c_power_up();
void adc_power_up();

} // namespace sim
} // namespace mcu
