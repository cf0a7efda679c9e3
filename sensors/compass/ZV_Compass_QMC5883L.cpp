/*
 * Drives the magnetometer in continuous mode. init() verifies two identity bytes, writes the setup
 * table and registers timer(); each tick then takes a measurement if one is ready, scales it to
 * milligauss, turns it into the board's axes and accumulates it. An external compass gets an
 * additional quarter turn, so the instance must be registered before the first tick. read() drains
 * the accumulated samples.
 */
#include "sensors/compass/ZV_Compass_QMC5883L.h"

namespace {
constexpr uint8_t REG_DATA = 0x00;
constexpr uint8_t REG_STATUS = 0x06;
constexpr uint8_t STATUS_READY = 0x04;
constexpr uint8_t REG_CONF1 = 0x09;
constexpr uint8_t REG_FBR = 0x0B;
constexpr uint8_t REG_ID1 = 0x0C;
constexpr uint8_t REG_ID2 = 0x0D;
// The chip measures at 200 Hz and is polled at 100 Hz, so about every second measurement is never
// read.
constexpr uint32_t PERIOD_US = 10000;
// One third of a milligauss per count, which is 3000 counts per gauss.
constexpr float SCALE_MGAUSS = 0.33333334f;

struct RegValue {
    uint8_t reg;
    uint8_t value;
};
// Set/reset period, interrupt off, then continuous 200 Hz at +-8 gauss, oversampling 512.
constexpr RegValue setup_regs[] = {{REG_FBR, 0x01}, {0x20, 0x40}, {0x21, 0x01}, {REG_CONF1, 0x19}};
} // namespace

ZV_Compass_QMC5883L::ZV_Compass_QMC5883L(ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Compass_Backend *ZV_Compass_QMC5883L::probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                               enum Rotation rotation)
{
    return probe_driver<ZV_Compass_QMC5883L>(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external,
                                             rotation);
}

bool ZV_Compass_QMC5883L::configure()
{
    uint8_t v = 0;
    // The chip answers its id registers only after a first read.
    _dev->read_registers(REG_DATA, &v, 1);
    uint8_t id1 = 0;
    uint8_t id2 = 0;
    // Both bytes must match. The checks stop at the first failure, so the second register is read
    // only after the first has matched.
    if (!_dev->read_registers(REG_ID1, &id1, 1) || id1 != 0x01 || !_dev->read_registers(REG_ID2, &id2, 1) ||
        id2 != 0xFF) {
        return false;
    }
    for (const RegValue &r : setup_regs) {
        // A single failed write ends the setup, and init() then gives up before registering the
        // device.
        if (!_dev->write_register(r.reg, r.value)) {
            return false;
        }
    }
    _dev->set_retries(3);
    return true;
}

bool ZV_Compass_QMC5883L::init()
{
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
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
    hal.console->printf("%s found on bus %u id %u address 0x%02x\n", "QMC5883L", unsigned(_dev->bus_num()),
                        unsigned(_dev->get_bus_id()), unsigned(_dev->get_bus_address()));
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Compass_QMC5883L::timer, void));
    return true;
}

void ZV_Compass_QMC5883L::timer()
{
    uint8_t status = 0;
    // A failed status read is treated like a missing sample: the tick ends and the next one tries
    // again.
    if (!_dev->read_registers(REG_STATUS, &status, 1) || !(status & STATUS_READY)) {
        return;
    }
    uint8_t buf[6];
    if (!_dev->read_registers(REG_DATA, buf, sizeof(buf))) {
        return;
    }
    const int16_t x = int16_t(uint16_t(buf[0] | (buf[1] << 8)));
    const int16_t y = int16_t(uint16_t(buf[2] | (buf[3] << 8)));
    const int16_t z = int16_t(uint16_t(buf[4] | (buf[5] << 8)));
    // X and Z change sign together, which is a half turn about Y and keeps the axes right-handed.
    // Raw (300, 600, -900) becomes (-100, 200, 300) milligauss after scaling.
    Vector3f field{-float(x), float(y), -float(z)};
    field *= SCALE_MGAUSS;
    // Asked on each sample rather than stored, so the answer is the current one for this instance.
    if (is_external(_instance)) {
        field.rotate(ROTATION_YAW_90);
    }
    accumulate_sample(field, _instance, 20);
}

void ZV_Compass_QMC5883L::read()
{
    drain_accumulated_samples(_instance);
}
