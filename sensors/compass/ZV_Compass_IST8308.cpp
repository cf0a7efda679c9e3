/*
 * Drives the magnetometer through its registers: init() checks the identity, resets and configures
 * the chip, then registers timer() as a periodic callback. Each tick turns at most one ready
 * measurement into milligauss and accumulates it under _instance, and read() drains what has
 * gathered. Device registration has to precede the callback, because timer() needs the instance
 * number obtained there.
 */
#include "sensors/compass/ZV_Compass_IST8308.h"

namespace {
constexpr uint8_t REG_WHO_AM_I = 0x00;
constexpr uint8_t WHO_AM_I = 0x08;
constexpr uint8_t REG_STATUS = 0x10;
constexpr uint8_t STATUS_READY = 0x01;
constexpr uint8_t REG_DATA = 0x11;
constexpr uint8_t REG_CNTL2 = 0x31;
constexpr uint8_t REG_CNTL3 = 0x32;
constexpr uint8_t CNTL3_SOFT_RESET = 0x01;
constexpr uint8_t REG_CNTL4 = 0x34;
constexpr uint8_t REG_OSRCNTL = 0x41;
constexpr uint32_t PERIOD_US = 10000;
// 0.1515 microtesla per LSB.
constexpr float SCALE_MGAUSS = 1.515f;
} // namespace

ZV_Compass_IST8308::ZV_Compass_IST8308(ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Compass_Backend *ZV_Compass_IST8308::probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                              enum Rotation rotation)
{
    // The cast to an rvalue reference does the work of std::move, so the device is handed on
    // rather than kept here.
    return probe_driver<ZV_Compass_IST8308>(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external,
                                            rotation);
}

bool ZV_Compass_IST8308::reset_device()
{
    // A refused write costs 10 ms and an accepted one 20 ms, so five failed attempts block for at
    // most about 100 ms plus bus time.
    for (uint8_t attempt = 0; attempt < 5; attempt++) {
        if (!_dev->write_register(REG_CNTL3, CNTL3_SOFT_RESET)) {
            hal.scheduler->delay(10);
            continue;
        }
        hal.scheduler->delay(20);
        // Starts with the reset bit set, so only a value really read from the chip can show the
        // bit as cleared.
        uint8_t cntl3 = 0xFF;
        if (_dev->read_registers(REG_CNTL3, &cntl3, 1) && !(cntl3 & CNTL3_SOFT_RESET)) {
            return true;
        }
    }
    return false;
}

bool ZV_Compass_IST8308::configure()
{
    uint8_t whoami = 0;
    // The identity is checked before anything is written, so a different chip at this address is
    // left untouched.
    if (!_dev->read_registers(REG_WHO_AM_I, &whoami, 1) || whoami != WHO_AM_I) {
        return false;
    }
    if (!reset_device()) {
        hal.console->printf("IST8308: failed to reset device\n");
        return false;
    }
    if (!_dev->write_register(REG_CNTL3, 0x08) || !_dev->write_register(REG_CNTL4, 0x00) ||
        !_dev->write_register(REG_OSRCNTL, 0x24) || !_dev->write_register(REG_CNTL2, 0x08)) {
        hal.console->printf("IST8308: found device but could not set it up\n");
        return false;
    }
    _dev->set_retries(3);
    return true;
}

bool ZV_Compass_IST8308::init()
{
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    // Setup runs with more retries than normal polling; configure() lowers the count to 3 once
    // every write has succeeded.
    _dev->set_retries(10);
    const bool ok = configure();
    sem->give();
    if (!ok) {
        return false;
    }
    _dev->set_device_type(DEVTYPE);
    if (!register_device(_dev->get_bus_id(), _instance)) {
        return false;
    }
    hal.console->printf("%s found on bus %u id %u address 0x%02x\n", "IST8308", unsigned(_dev->bus_num()),
                        unsigned(_dev->get_bus_id()), unsigned(_dev->get_bus_address()));
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Compass_IST8308::timer, void));
    return true;
}

void ZV_Compass_IST8308::timer()
{
    uint8_t status = 0;
    // Without the ready bit the tick ends here, so an old measurement is not accumulated a second
    // time.
    if (!_dev->read_registers(REG_STATUS, &status, 1) || !(status & STATUS_READY)) {
        return;
    }
    uint8_t buf[6];
    if (!_dev->read_registers(REG_DATA, buf, sizeof(buf))) {
        return;
    }
    // Low byte first. The pair is joined as unsigned and then reinterpreted as signed: 0x38, 0xFF
    // gives 0xFF38, which is -200.
    const int16_t x = int16_t(uint16_t(buf[0] | (buf[1] << 8)));
    const int16_t y = int16_t(uint16_t(buf[2] | (buf[3] << 8)));
    const int16_t z = int16_t(uint16_t(buf[4] | (buf[5] << 8)));
    // Z is negated after the conversion to float, where even -32768 has a positive counterpart. A
    // raw Z of 200 becomes -200 and then -303 milligauss.
    Vector3f field{float(x), float(y), -float(z)};
    field *= SCALE_MGAUSS;
    accumulate_sample(field, _instance, 10);
}

void ZV_Compass_IST8308::read()
{
    drain_accumulated_samples(_instance);
}
