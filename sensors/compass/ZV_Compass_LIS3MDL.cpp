/*
 * Drives the magnetometer over I2C or SPI in continuous mode. init() prepares the bus, lets
 * configure() verify the chip and write the setup table, and then registers timer(), which polls
 * for new data, scales it to milligauss and accumulates it for read() to drain. The setup
 * registers are written as checked ones, and timer() has one of them checked after each successful
 * sample.
 */
#include "sensors/compass/ZV_Compass_LIS3MDL.h"

namespace {
constexpr uint8_t REG_WHO_AM_I = 0x0F;
constexpr uint8_t WHO_AM_I = 0x3D;
constexpr uint8_t REG_STATUS = 0x27;
constexpr uint8_t STATUS_ZYXDA = 0x08;
constexpr uint8_t REG_OUT_X_L = 0x28;
// 12.5 ms matches the 80 Hz output rate set up below.
constexpr uint32_t PERIOD_US = 12500;
// 6842 LSB per gauss at +-4 gauss.
constexpr float SCALE_MGAUSS = 0.14615609f;

struct RegValue {
    uint8_t reg;
    uint8_t value;
};
// Ultra-high performance X/Y at 80 Hz with temperature, +-4 gauss, continuous, ultra-high
// performance Z, block data update.
constexpr RegValue setup_regs[] = {
    {0x20, 0xFC}, {0x21, 0x00}, {0x22, 0x00}, {0x23, 0x0C}, {0x24, 0x40},
};
} // namespace

ZV_Compass_LIS3MDL::ZV_Compass_LIS3MDL(ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Compass_Backend *ZV_Compass_LIS3MDL::probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                              enum Rotation rotation)
{
    return probe_driver<ZV_Compass_LIS3MDL>(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external, rotation);
}

bool ZV_Compass_LIS3MDL::configure()
{
    uint8_t whoami = 0;
    if (!_dev->read_registers(REG_WHO_AM_I, &whoami, 1) || whoami != WHO_AM_I) {
        return false;
    }
    // Must come before the checked writes. The 5 is the number of entries in setup_regs and has to
    // grow with the table.
    _dev->setup_checked_registers(5, 10);
    for (const RegValue &r : setup_regs) {
        // The third argument marks the register as checked, which is what check_next_register() in
        // timer() relies on.
        if (!_dev->write_register(r.reg, r.value, true)) {
            return false;
        }
    }
    return true;
}

bool ZV_Compass_LIS3MDL::init()
{
    // The read flag must be in place before configure(), whose first action is a register read.
    if (_dev->bus_type() == ZV_HAL::Device::BUS_TYPE_SPI) {
        _dev->set_read_flag(0xC0);
    }
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    _dev->set_retries(10);
    const bool ok = configure();
    if (ok) {
        _dev->set_retries(3);
    }
    sem->give();
    if (!ok) {
        return false;
    }
    _dev->set_device_type(DEVTYPE);
    if (!register_device(_dev->get_bus_id(), _instance)) {
        return false;
    }
    hal.console->printf("Found a LIS3MDL on 0x%x as compass %u\n", unsigned(_dev->get_bus_id()), unsigned(_instance));
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Compass_LIS3MDL::timer, void));
    return true;
}

void ZV_Compass_LIS3MDL::timer()
{
    uint8_t status = 0;
    // Polling and output run at the same nominal rate but on separate clocks, so some ticks find
    // nothing new and leave.
    if (!_dev->read_registers(REG_STATUS, &status, 1) || !(status & STATUS_ZYXDA)) {
        return;
    }
    uint8_t buf[6];
    if (!_dev->read_registers(REG_OUT_X_L, buf, sizeof(buf))) {
        return;
    }
    _dev->check_next_register();
    // Low byte first on each axis, reinterpreted as signed; the axes are used without a change of
    // sign.
    Vector3f field(float(int16_t(uint16_t(buf[0] | (buf[1] << 8)))), float(int16_t(uint16_t(buf[2] | (buf[3] << 8)))),
                   float(int16_t(uint16_t(buf[4] | (buf[5] << 8)))));
    field *= SCALE_MGAUSS;
    accumulate_sample(field, _instance, 10);
}

void ZV_Compass_LIS3MDL::read()
{
    drain_accumulated_samples(_instance);
}
