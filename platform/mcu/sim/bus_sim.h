/*
 * Host side of the simulated pads, buses and converters: what the simulated world wires to
 * the chip. Chips on the SPI and I2C buses answer at byte level through the target classes
 * below; the world drives and reads pads and sets the analog inputs. Firmware code never
 * includes this.
 *
 * mcu::sim::init brings all of it back to its reset state: every pad a floating input, no
 * target attached, no fault set, every analog input at 0 V.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mcu/gpio.h"
#include "platform/mcu/i2c.h"
#include "platform/mcu/spi.h"

namespace mcu {
namespace sim {

/*
 * Pads. What a pad shows: a push-pull output (or an open-drain one pulling low) its output
 * bit; anything else what the world drives on it, else a resistor on the board, else the
 * pad's own pull resistor, else high for an open-drain pad and low for a floating input.
 * Level changes raise the edge events the firmware enabled.
 */
void drive_pad(gpio::Line line, bool level);
void release_pad(gpio::Line line);
// A resistor on the board to the supply (high) or to ground; remove_pad_pull takes it off.
void pull_pad(gpio::Line line, bool high);
void remove_pad_pull(gpio::Line line);
bool pad_level(gpio::Line line);
// Called in the context of the change (thread or interrupt) after every level change of the
// line. Up to PAD_WATCHERS at a time over all lines.
using PadWatcher = void (*)(void *arg, gpio::Line line, bool level);
constexpr unsigned PAD_WATCHERS = 32;
bool watch_pad(gpio::Line line, PadWatcher fn, void *arg);
void unwatch_pad(gpio::Line line, PadWatcher fn, void *arg);

/*
 * SPI: a target is selected while its chip-select pad is low and exchanges one byte for
 * each byte clocked. Bytes move when the transfer's modelled time (8 clocks each at the
 * bus clock) has passed. With no target selected the firmware reads 0xFF.
 */
class SpiTarget {
public:
    virtual ~SpiTarget() {}
    virtual void select() {}
    virtual uint8_t exchange(uint8_t mosi) = 0;
    virtual void deselect() {}
};
constexpr unsigned SPI_TARGETS_PER_BUS = 8;
// False when the chip select is taken or the bus is full.
bool attach_spi(spi::Bus bus, gpio::Line cs, SpiTarget *target);
void detach_spi(spi::Bus bus, gpio::Line cs);
// Transfers on the bus never complete while set (a dead clock or DMA).
void set_spi_stalled(spi::Bus bus, bool stalled);

struct SpiStats {
    uint32_t transfers = 0;  // completed
    uint64_t bytes = 0;
    uint32_t aborts = 0;
    uint32_t last_clock_hz = 0;  // of the last transfer
    uint8_t last_mode = 0;       // SPI mode 0..3 of the last transfer
};
SpiStats spi_stats(spi::Bus bus);

/*
 * I2C: a transfer addressed to a target hands it the bytes written and then asks for the
 * bytes read; an address without a target does not acknowledge. A transfer takes 9 clocks a
 * byte (address byte included) plus start and stop at the bus clock.
 */
class I2cTarget {
public:
    virtual ~I2cTarget() {}
    // The written part of a transfer; false does not acknowledge (the transfer fails).
    virtual bool write(const uint8_t *data, size_t n) = 0;
    virtual void read(uint8_t *data, size_t n) = 0;
    // The stop condition that ends a transfer.
    virtual void stop() {}
};
constexpr unsigned I2C_TARGETS_PER_BUS = 8;
bool attach_i2c(i2c::Bus bus, uint8_t address, I2cTarget *target);
void detach_i2c(i2c::Bus bus, uint8_t address);

// A target stuck in mid-byte: SDA is held low, so every transfer times out, until the
// firmware has clocked `pulses` rising edges on the SCL pad by hand.
void hold_i2c_sda(i2c::Bus bus, gpio::Line sda, gpio::Line scl, unsigned pulses);
bool i2c_sda_held(i2c::Bus bus);
// Every transfer is cut off by the driver's interrupt limit while set.
void set_i2c_interrupt_storm(i2c::Bus bus, bool storm);

struct I2cStats {
    uint32_t transfers = 0;  // started, whatever their end
    uint32_t naks = 0;       // address or data not acknowledged
    uint32_t timeouts = 0;
    uint32_t last_clock_hz = 0;
    uint8_t last_address = 0;
};
I2cStats i2c_stats(i2c::Bus bus);

/*
 * Analog inputs of the converter's channels, in volts (clamped to 0..VREF when converted).
 */
void set_adc_input(uint8_t channel, float volts);
float adc_input(uint8_t channel);
// Buffers the converter has filled since init.
uint32_t adc_buffers_filled();

/*
 * DMA streams: a peripheral that starts on a stream another one holds is a fault of the
 * board's arbitration; the start goes ahead and the fault is counted.
 */
uint32_t dma_conflicts();

// The reset state of all of the above; mcu::sim::init calls it.
void buses_power_up();

} // namespace sim
} // namespace mcu
