/*
 * Carries bus traffic to the virtual register accessors and runs the periodic tick. Both buses end
 * in firmware_read or firmware_write, which count the access before calling read_register or
 * write_register, and next_register picks where a burst goes on. The SPI position starts afresh at
 * each select, while the I2C pointer outlives its transaction, so a later read continues from it.
 */
#include "sim/chips/ChipModel.h"

namespace zavik {
namespace chips {

ChipModel::ChipModel() {}

ChipModel::~ChipModel()
{
    // The bus and the tick event were both given this object's address, so both ties are cut
    // before the object goes.
    detach();
    set_tick_period(0);
}

bool ChipModel::attach_spi(mcu::spi::Bus bus, mcu::gpio::Line cs)
{
    // The order matters: a model that is already attached fails here before the bus is asked to
    // register it again.
    if (_attachment != Attachment::NONE || !mcu::sim::attach_spi(bus, cs, this)) {
        return false;
    }
    _attachment = Attachment::SPI;
    _bus = uint8_t(bus);
    _cs = cs;
    return true;
}

bool ChipModel::attach_i2c(mcu::i2c::Bus bus, uint8_t address)
{
    if (_attachment != Attachment::NONE || !mcu::sim::attach_i2c(bus, address, this)) {
        return false;
    }
    _attachment = Attachment::I2C;
    _bus = uint8_t(bus);
    _address = address;
    return true;
}

void ChipModel::detach()
{
    if (_attachment == Attachment::SPI) {
        mcu::sim::detach_spi(mcu::spi::Bus(_bus), _cs);
    } else if (_attachment == Attachment::I2C) {
        mcu::sim::detach_i2c(mcu::i2c::Bus(_bus), _address);
    }
    _attachment = Attachment::NONE;
}

uint64_t ChipModel::now_us()
{
    // Time counts as 0 until the kernel runs, so a period can be set while the world is still
    // being built.
    return zk::host::running() ? zk::now_us64() : 0;
}

void ChipModel::set_tick_period(uint32_t period_us)
{
    _tick_period_us = period_us;
    if (_tick.pending) {
        zk::host::cancel(_tick);
    }
    if (period_us > 0) {
        zk::host::schedule(_tick, now_us() + period_us, tick_handler, this);
    }
}

void ChipModel::tick_handler(void *arg)
{
    ChipModel *m = static_cast<ChipModel *>(arg);
    if (m->_tick_period_us == 0) {
        return;
    }
    const uint64_t now = zk::now_us64();
    // The next tick is scheduled before on_tick runs, so a set_tick_period call made inside
    // on_tick finds it pending and can cancel or replace it.
    zk::host::schedule(m->_tick, now + m->_tick_period_us, tick_handler, m);
    m->on_tick(now);
}

uint8_t ChipModel::firmware_read(uint8_t reg)
{
    _reads++;
    return read_register(reg);
}

void ChipModel::firmware_write(uint8_t reg, uint8_t value)
{
    _writes++;
    write_register(reg, value);
}

void ChipModel::select()
{
    _spi_have_address = false;
}

uint8_t ChipModel::exchange(uint8_t mosi)
{
    if (!_spi_have_address) {
        _spi_have_address = true;
        _spi_reading = (mosi & _spi_read_flag) != 0;
        _spi_reg = uint8_t(mosi & ~_spi_read_flag);
        return 0;
    }
    const uint8_t reg = _spi_reg;
    _spi_reg = next_register(reg);
    if (_spi_reading) {
        return firmware_read(reg);
    }
    firmware_write(reg, mosi);
    return 0;
}

void ChipModel::deselect()
{
    _spi_have_address = false;
}

bool ChipModel::write(const uint8_t *data, size_t n)
{
    if (n == 0) {
        return true;
    }
    // A one-byte write only moves the pointer, which is how a driver prepares a read.
    _i2c_reg = data[0];
    for (size_t i = 1; i < n; i++) {
        firmware_write(_i2c_reg, data[i]);
        _i2c_reg = next_register(_i2c_reg);
    }
    return true;
}

void ChipModel::read(uint8_t *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        data[i] = firmware_read(_i2c_reg);
        _i2c_reg = next_register(_i2c_reg);
    }
}

} // namespace chips
} // namespace zavik
