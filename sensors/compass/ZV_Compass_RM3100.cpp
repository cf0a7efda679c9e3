/*
 * Drives the magnetometer over I2C or SPI in continuous mode. init() recognises the chip by its
 * cycle counts, writes the configuration as checked registers and registers timer(). Each tick
 * reads three signed 24-bit values if they are ready, scales them to milligauss, accumulates them
 * and has one configuration register checked. read() drains the accumulated samples.
 */
#include "sensors/compass/ZV_Compass_RM3100.h"

namespace {
constexpr uint8_t REG_CMM = 0x01;
constexpr uint8_t CMM_CONTINUOUS_XYZ = 0x71;
constexpr uint8_t REG_CCX = 0x04;
constexpr uint8_t REG_TMRC = 0x0B;
constexpr uint8_t TMRC_75HZ = 0x94;
constexpr uint8_t REG_MX = 0x24;
constexpr uint8_t REG_STATUS = 0x34;
constexpr uint8_t STATUS_DRDY = 0x80;
constexpr uint32_t PERIOD_US = 12500;
// 75 LSB per microtesla at a cycle count of 200.
constexpr float SCALE_MGAUSS = 0.13333334f;
// Cycle counts of X, Y and Z, most significant byte first.
constexpr uint8_t cycle_counts[6] = {0x00, 0xC8, 0x00, 0xC8, 0x00, 0xC8};

int32_t be24(const uint8_t *p)
{
    uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    // Copies the sign bit of the 24-bit value into the top byte: 0xFFFF38 becomes 0xFFFFFF38,
    // which is -200, or about -26.7 milligauss.
    if (v & 0x800000U) {
        v |= 0xFF000000U;
    }
    return int32_t(v);
}
} // namespace

ZV_Compass_RM3100::ZV_Compass_RM3100(ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Compass_Backend *ZV_Compass_RM3100::probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                             enum Rotation rotation)
{
    return probe_driver<ZV_Compass_RM3100>(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external,
                                           rotation);
}

bool ZV_Compass_RM3100::configure()
{
    uint8_t ccs[6];
    // The chip has no identity register; its reset cycle counts stand in for one.
    if (!_dev->read_registers(REG_CCX, ccs, sizeof(ccs))) {
        return false;
    }
    for (uint8_t i = 0; i < sizeof(ccs); i++) {
        // A chip whose counts were changed earlier and not reset is rejected here, so new values
        // in cycle_counts would affect detection as well.
        if (ccs[i] != cycle_counts[i]) {
            return false;
        }
    }
    // Eight checked registers: the rate, the mode and the six cycle count bytes.
    _dev->setup_checked_registers(8, 10);
    bool ok = _dev->write_register(REG_TMRC, TMRC_75HZ, true) && _dev->write_register(REG_CMM, CMM_CONTINUOUS_XYZ, true);
    // The loop stops at the first failed write, and ok then carries the failure to init().
    for (uint8_t i = 0; i < sizeof(cycle_counts) && ok; i++) {
        ok = _dev->write_register(uint8_t(REG_CCX + i), cycle_counts[i], true);
    }
    if (ok) {
        _dev->set_retries(3);
    }
    return ok;
}

bool ZV_Compass_RM3100::init()
{
    // Needed before configure(), because on SPI its first read already depends on the flag.
    if (_dev->bus_type() == ZV_HAL::Device::BUS_TYPE_SPI) {
        _dev->set_read_flag(0x80);
    }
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
    hal.console->printf("RM3100: Found at address 0x%x as compass %u\n", unsigned(_dev->get_bus_address()),
                        unsigned(_instance));
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Compass_RM3100::timer, void));
    return true;
}

void ZV_Compass_RM3100::timer()
{
    uint8_t status = 0;
    if (!_dev->read_registers(REG_STATUS, &status, 1) || !(status & STATUS_DRDY)) {
        return;
    }
    // Three bytes per axis, most significant first, read in one transfer so that the axes belong
    // together.
    uint8_t buf[9];
    if (!_dev->read_registers(REG_MX, buf, sizeof(buf))) {
        return;
    }
    // Reached only after a good sample, so the register checks pause while no data arrives.
    _dev->check_next_register();
    Vector3f field{float(be24(&buf[0])), float(be24(&buf[3])), float(be24(&buf[6]))};
    field *= SCALE_MGAUSS;
    accumulate_sample(field, _instance, 10);
}

void ZV_Compass_RM3100::read()
{
    drain_accumulated_samples(_instance);
}
