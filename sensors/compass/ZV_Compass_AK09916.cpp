/*
 * Drives the AK09916 magnetometer and relatives with other identity codes, either alone on the bus
 * or behind an ICM20948 that first has to connect it through. init() resets and identifies the
 * chip, starts continuous measurement, registers the compass and only then the periodic timer().
 * The timer checks and scales each measurement and accumulates it, and read() later drains what
 * was collected.
 */
#include "sensors/compass/ZV_Compass_AK09916.h"

namespace {
constexpr uint8_t REG_WIA2 = 0x01;
constexpr uint8_t REG_ST1 = 0x10;
constexpr uint8_t REG_CNTL2 = 0x31;
constexpr uint8_t CNTL2_CONTINUOUS_100HZ = 0x08;
constexpr uint8_t REG_CNTL3 = 0x32;
constexpr uint8_t CNTL3_SOFT_RESET = 0x01;
constexpr uint8_t ST1_DRDY = 0x01;
constexpr uint8_t ST2_HOFL = 0x08;
constexpr uint32_t PERIOD_US = 10000;
constexpr uint8_t NOT_READY_LIMIT = 5;
// 0.15 microtesla per LSB.
constexpr float SCALE_MGAUSS = 1.5f;

struct Identity {
    uint8_t wia;
    uint8_t devtype;
};
// Pairs an identity byte with the device type reported for it. A chip missing here is rejected by
// check_identity().
constexpr Identity identities[] = {{0x09, 9}, {0x0C, 20}, {0x10, 21}};

// ICM20948 registers for the bypass.
constexpr uint8_t ICM_REG_WHO_AM_I = 0x00;
constexpr uint8_t ICM_WHO_AM_I = 0xEA;
constexpr uint8_t ICM_REG_PWR_MGMT_1 = 0x06;
constexpr uint8_t ICM_PWR_RESET = 0x80;
constexpr uint8_t ICM_PWR_SLEEP = 0x40;
constexpr uint8_t ICM_REG_INT_PIN_CFG = 0x0F;
constexpr uint8_t ICM_BYPASS_EN = 0x02;
} // namespace

ZV_Compass_AK09916::ZV_Compass_AK09916(ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Compass_Backend *ZV_Compass_AK09916::probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                              enum Rotation rotation)
{
    return probe_driver<ZV_Compass_AK09916>(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external,
                                            rotation);
}

// Wakes the ICM20948 and opens its bypass so that the magnetometer becomes reachable on the outer
// bus, then probes it like a standalone chip. The semaphore is given back on each way out.
ZV_Compass_Backend *ZV_Compass_AK09916::probe_ICM20948(ZV_HAL::OwnPtr<ZV_HAL::Device> mag_dev,
                                                       ZV_HAL::OwnPtr<ZV_HAL::Device> icm_dev, bool force_external,
                                                       enum Rotation rotation)
{
    if (!mag_dev || !icm_dev) {
        return nullptr;
    }
    ZV_HAL::Semaphore *sem = icm_dev->get_semaphore();
    sem->take_blocking();
    uint8_t whoami = 0;
    if (!icm_dev->read_registers(ICM_REG_WHO_AM_I, &whoami, 1) || whoami != ICM_WHO_AM_I) {
        sem->give();
        return nullptr;
    }
    // Resets and wakes the chip up to six times, stopping once the sleep bit reads back as clear.
    for (uint8_t attempt = 0; attempt < 6; attempt++) {
        icm_dev->write_register(ICM_REG_PWR_MGMT_1, ICM_PWR_RESET);
        hal.scheduler->delay(10);
        icm_dev->write_register(ICM_REG_PWR_MGMT_1, 0x00);
        hal.scheduler->delay(10);
        uint8_t pwr = ICM_PWR_SLEEP;
        if (icm_dev->read_registers(ICM_REG_PWR_MGMT_1, &pwr, 1) && !(pwr & ICM_PWR_SLEEP)) {
            break;
        }
    }
    icm_dev->write_register(ICM_REG_INT_PIN_CFG, 0x00);
    hal.scheduler->delay(1);
    // With the bypass off the magnetometer must be invisible; if it answers, something else
    // sits at its address.
    uint8_t probe_buf[2];
    if (mag_dev->read_registers(0x00, probe_buf, sizeof(probe_buf))) {
        hal.console->printf("ICM20948: AK09916 bus conflict\n");
        sem->give();
        return nullptr;
    }
    icm_dev->write_register(ICM_REG_INT_PIN_CFG, ICM_BYPASS_EN);
    hal.scheduler->delay(1);
    // Given back before probe(), because init() takes a semaphore of its own for the magnetometer.
    sem->give();
    return probe(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(mag_dev), force_external, rotation);
}

// Tries up to five times, and an unknown identity is retried just like a failed read. devtype is
// set only on success.
bool ZV_Compass_AK09916::check_identity(uint8_t &devtype)
{
    for (uint8_t attempt = 0; attempt < 5; attempt++) {
        uint8_t wia = 0;
        if (!_dev->read_registers(REG_WIA2, &wia, 1)) {
            continue;
        }
        for (const Identity &id : identities) {
            if (id.wia == wia) {
                devtype = id.devtype;
                return true;
            }
        }
    }
    return false;
}

bool ZV_Compass_AK09916::setup_mode()
{
    return _dev->write_register(REG_CNTL2, CNTL2_CONTINUOUS_100HZ, true);
}

bool ZV_Compass_AK09916::init()
{
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    _dev->write_register(REG_CNTL3, CNTL3_SOFT_RESET);
    uint8_t devtype = 0;
    if (!check_identity(devtype)) {
        sem->give();
        return false;
    }
    // Needed before setup_mode(), whose write asks for the register to be checked. timer() then
    // verifies it step by step through check_next_register().
    _dev->setup_checked_registers(1);
    if (!setup_mode()) {
        hal.console->printf("AK09916: Could not setup mode\n");
        sem->give();
        return false;
    }
    sem->give();
    _dev->set_device_type(devtype);
    if (!register_device(_dev->get_bus_id(), _instance)) {
        return false;
    }
    // Set only after registration has supplied _instance, which both timer() and read() use.
    _initialised = true;
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Compass_AK09916::timer, void));
    return true;
}

void ZV_Compass_AK09916::timer()
{
    // One read covers the status, data and overflow registers 0x10 to 0x18: buf[0] is the ready
    // status, buf[1] to buf[6] the axes and buf[8] the overflow status.
    uint8_t buf[9];
    if (!_dev->read_registers(REG_ST1, buf, sizeof(buf))) {
        return;
    }
    _dev->check_next_register();
    if (!(buf[0] & ST1_DRDY)) {
        // Only misses in a row count, as a ready sample clears the counter. Five at 10 ms each
        // mean about 50 ms without data. The reset also ends continuous mode, so the mode is
        // written again.
        if (++_not_ready_count >= NOT_READY_LIMIT) {
            // The chip stopped measuring: reset it and start again.
            _not_ready_count = 0;
            _dev->write_register(REG_CNTL3, CNTL3_SOFT_RESET);
            setup_mode();
        }
        return;
    }
    _not_ready_count = 0;
    // On magnetic overflow the axis values are not valid, so the sample is dropped.
    if (buf[8] & ST2_HOFL) {
        return;
    }
    // Low byte first, in two's complement: 0x38, 0xFF is 0xFF38 or -200, which scales to -300
    // mGauss.
    const int16_t x = int16_t(uint16_t(buf[1] | (buf[2] << 8)));
    const int16_t y = int16_t(uint16_t(buf[3] | (buf[4] << 8)));
    const int16_t z = int16_t(uint16_t(buf[5] | (buf[6] << 8)));
    if (x == 0 && y == 0 && z == 0) {
        return;
    }
    Vector3f field{float(x), float(y), float(z)};
    field *= SCALE_MGAUSS;
    accumulate_sample(field, _instance, 10);
}

void ZV_Compass_AK09916::read()
{
    if (_initialised) {
        drain_accumulated_samples(_instance);
    }
}
