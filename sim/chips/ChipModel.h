/*
 * A chip of the simulated world on an SPI or I2C bus, modelled at register level: it is
 * attached by bus and chip select (SPI) or address (I2C) and answers the board's real
 * drivers register by register.
 *
 * SPI: the first byte after chip select falls is the register address, with the read flag
 * (bit 7 unless set otherwise) telling a read from a write; the bytes after it read or write
 * successive registers. I2C: a write's first byte sets the register pointer and the rest are
 * written from there; a read goes on from the pointer. Bursts step to next_register, so a
 * FIFO register can answer the same address over and over.
 *
 * A model may also tick at its output data rate, as a kernel event, to make samples.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/bus_sim.h"

namespace zavik {
namespace chips {

class ChipModel : private mcu::sim::SpiTarget, private mcu::sim::I2cTarget {
public:
    static constexpr unsigned REGISTER_COUNT = 256;
    static constexpr uint8_t DEFAULT_SPI_READ_FLAG = 0x80;

    ChipModel();
    ~ChipModel() override;
    ChipModel(const ChipModel &) = delete;
    ChipModel &operator=(const ChipModel &) = delete;

    // False when the place is taken (or the model is attached elsewhere already).
    bool attach_spi(mcu::spi::Bus bus, mcu::gpio::Line cs);
    bool attach_i2c(mcu::i2c::Bus bus, uint8_t address);
    void detach();

    // The register file as the world sees it, behind the driver's back.
    uint8_t peek(uint8_t reg) const { return _regs[reg]; }
    void poke(uint8_t reg, uint8_t value) { _regs[reg] = value; }

    // Register accesses made by the firmware since construction.
    uint32_t register_reads() const { return _reads; }
    uint32_t register_writes() const { return _writes; }

    // Calls on_tick every period_us of kernel time from now; 0 stops.
    void set_tick_period(uint32_t period_us);

protected:
    // The firmware's accesses; by default the register file.
    virtual uint8_t read_register(uint8_t reg) { return _regs[reg]; }
    virtual void write_register(uint8_t reg, uint8_t value) { _regs[reg] = value; }
    // The register a burst goes on with after reg.
    virtual uint8_t next_register(uint8_t reg) const { return uint8_t(reg + 1); }
    // At the output data rate (interrupt context).
    virtual void on_tick(uint64_t now_us) {}

    void set_spi_read_flag(uint8_t flag) { _spi_read_flag = flag; }
    static uint64_t now_us();

    uint8_t _regs[REGISTER_COUNT] = {};

private:
    enum class Attachment : uint8_t { NONE, SPI, I2C };

    // SPI target.
    void select() override;
    uint8_t exchange(uint8_t mosi) override;
    void deselect() override;
    // I2C target.
    bool write(const uint8_t *data, size_t n) override;
    void read(uint8_t *data, size_t n) override;

    uint8_t firmware_read(uint8_t reg);
    void firmware_write(uint8_t reg, uint8_t value);
    static void tick_handler(void *arg);

    Attachment _attachment = Attachment::NONE;
    uint8_t _bus = 0;
    mcu::gpio::Line _cs = mcu::gpio::LINE_NONE;
    uint8_t _address = 0;

    uint8_t _spi_read_flag = DEFAULT_SPI_READ_FLAG;
    bool _spi_have_address = false;
    bool _spi_reading = false;
    uint8_t _spi_reg = 0;
    uint8_t _i2c_reg = 0;

    uint32_t _reads = 0;
    uint32_t _writes = 0;

    uint32_t _tick_period_us = 0;
    zk::host::Event _tick;
};

} // namespace chips
} // namespace zavik
