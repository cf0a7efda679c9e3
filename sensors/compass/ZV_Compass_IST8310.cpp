/*
 * Drives a magnetometer that measures only on request, so each timer() tick collects the previous
 * conversion and starts the next one. init() resets and configures the chip, starts the first
 * conversion and registers the callback; read() drains the accumulated samples.
 * _ignore_next_sample links the ticks: it is set when a start fails, and the following tick then
 * retries the start instead of reading output that no conversion has renewed.
 */
#include "sensors/compass/ZV_Compass_IST8310.h"

namespace {
constexpr uint8_t REG_WHO_AM_I = 0x00;
constexpr uint8_t WHO_AM_I = 0x10;
constexpr uint8_t REG_OUTPUT = 0x03;
constexpr uint8_t REG_CNTL1 = 0x0A;
constexpr uint8_t CNTL1_SINGLE = 0x01;
constexpr uint8_t REG_CNTL2 = 0x0B;
constexpr uint8_t CNTL2_SOFT_RESET = 0x01;
constexpr uint8_t REG_AVGCNTL = 0x41;
constexpr uint8_t AVG_16 = 0x24;
constexpr uint8_t REG_PDCNTL = 0x42;
constexpr uint8_t PULSE_NORMAL = 0xC0;
constexpr uint32_t PERIOD_US = 10000;
// Limits in raw counts, checked before scaling: 5334 counts are 16002 milligauss on X and Y, and
// 8334 counts are 25002 on Z.
constexpr int16_t XY_LIMIT = 5334;
constexpr int16_t Z_LIMIT = 8334;
// 0.3 microtesla per LSB.
constexpr float SCALE_MGAUSS = 3.0f;
} // namespace

ZV_Compass_IST8310::ZV_Compass_IST8310(ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Compass_Backend *ZV_Compass_IST8310::probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                              enum Rotation rotation)
{
    return probe_driver<ZV_Compass_IST8310>(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external,
                                            rotation);
}

bool ZV_Compass_IST8310::start_conversion()
{
    return _dev->write_register(REG_CNTL1, CNTL1_SINGLE);
}

bool ZV_Compass_IST8310::configure()
{
    // This first reset comes before the identity check and its result is ignored; the loop below
    // is what confirms a reset.
    _dev->write_register(REG_CNTL2, CNTL2_SOFT_RESET);
    hal.scheduler->delay(10);
    uint8_t whoami = 0;
    if (!_dev->read_registers(REG_WHO_AM_I, &whoami, 1) || whoami != WHO_AM_I) {
        return false;
    }
    bool reset = false;
    // The loop ends as soon as the chip has cleared its own reset bit. The write result is not
    // needed, since the read-back decides, and five failures take about 50 ms.
    for (uint8_t attempt = 0; attempt < 5 && !reset; attempt++) {
        _dev->write_register(REG_CNTL2, CNTL2_SOFT_RESET);
        hal.scheduler->delay(10);
        uint8_t cntl2 = 0xFF;
        reset = _dev->read_registers(REG_CNTL2, &cntl2, 1) && !(cntl2 & CNTL2_SOFT_RESET);
    }
    if (!reset) {
        hal.console->printf("IST8310: failed to reset device\n");
        return false;
    }
    if (!_dev->write_register(REG_AVGCNTL, AVG_16) || !_dev->write_register(REG_PDCNTL, PULSE_NORMAL)) {
        hal.console->printf("IST8310: found device but could not set it up\n");
        return false;
    }
    _dev->set_retries(3);
    // A failed start does not fail the setup; the flag makes the first tick try again.
    _ignore_next_sample = !start_conversion();
    return true;
}

bool ZV_Compass_IST8310::init()
{
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    _dev->set_retries(10);
    // The bus semaphore is held for the whole setup, including the reset delays.
    const bool ok = configure();
    sem->give();
    if (!ok) {
        return false;
    }
    _dev->set_device_type(DEVTYPE);
    if (!register_device(_dev->get_bus_id(), _instance)) {
        return false;
    }
    hal.console->printf("%s found on bus %u id %u address 0x%02x\n", "IST8310", unsigned(_dev->bus_num()),
                        unsigned(_dev->get_bus_id()), unsigned(_dev->get_bus_address()));
    // The handle is kept because timer() passes it back on the ticks that read the chip.
    _periodic_handle =
        _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Compass_IST8310::timer, void));
    return true;
}

void ZV_Compass_IST8310::timer()
{
    // If the start fails on tick 1, tick 2 only starts a conversion and tick 3 is the first to
    // read again.
    if (_ignore_next_sample) {
        _ignore_next_sample = !start_conversion();
        return;
    }
    uint8_t buf[6];
    // No status register is polled; the 10 ms between ticks is the time given to the conversion.
    // The result is kept in ok so that the next conversion is started even after a failed read.
    const bool ok = _dev->read_registers(REG_OUTPUT, buf, sizeof(buf));
    // The next conversion runs while this sample is processed.
    _ignore_next_sample = !start_conversion();
    _dev->adjust_periodic_callback(_periodic_handle, PERIOD_US);
    if (!ok) {
        return;
    }
    const int16_t x = int16_t(uint16_t(buf[0] | (buf[1] << 8)));
    const int16_t y = int16_t(uint16_t(buf[2] | (buf[3] << 8)));
    const int16_t z = int16_t(uint16_t(buf[4] | (buf[5] << 8)));
    // One axis out of range discards the whole sample, as a field vector with a bad component
    // would be wrong in direction too.
    if (x > XY_LIMIT || x < -XY_LIMIT || y > XY_LIMIT || y < -XY_LIMIT || z > Z_LIMIT || z < -Z_LIMIT) {
        return;
    }
    Vector3f field{float(x), float(y), -float(z)};
    field *= SCALE_MGAUSS;
    accumulate_sample(field, _instance, 10);
}

void ZV_Compass_IST8310::read()
{
    drain_accumulated_samples(_instance);
}
