/*
 * Reads two related pressure chips that differ in set-up, sample rate and temperature scale.
 * init() identifies the chip, configures it, claims a front-end slot and starts a callback at the
 * chip's own rate. timer() collects whatever the status register reports as ready, and update()
 * passes the average pressure with the latest temperature to the front end. Both work under _sem,
 * since they share the sum, the count and the temperature.
 */
#include "sensors/baro/ZV_Baro_LPS2XH.h"

#include <new>

#include "sensors/baro/ZV_Baro.h"

namespace {
constexpr uint8_t REG_WHO_AM_I = 0x0F;
constexpr uint8_t WHOAMI_LPS22H = 0xB1;
constexpr uint8_t WHOAMI_LPS25H = 0xBD;
constexpr uint8_t REG_STATUS = 0x27;
constexpr uint8_t STATUS_P_DA = 0x01;
constexpr uint8_t STATUS_T_DA = 0x02;
constexpr uint8_t REG_PRESS_OUT_XL = 0x28;
constexpr uint8_t REG_TEMP_OUT_L = 0x2B;

// LPS25H
constexpr uint8_t LPS25H_CTRL_REG1 = 0x20;
constexpr uint8_t LPS25H_CTRL_REG2 = 0x21;
constexpr uint8_t LPS25H_FIFO_CTRL = 0x2E;
constexpr uint32_t LPS25H_PERIOD_US = 40000;
// LPS22H
constexpr uint8_t LPS22H_CTRL_REG1 = 0x10;
constexpr uint8_t LPS22H_CTRL_REG2 = 0x11;
constexpr uint32_t LPS22H_PERIOD_US = 13333;
} // namespace

ZV_Baro_LPS2XH::ZV_Baro_LPS2XH(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : ZV_Baro_Backend(baro), _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Baro_Backend *ZV_Baro_LPS2XH::probe(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
{
    if (!dev) {
        return nullptr;
    }
    ZV_Baro_LPS2XH *sensor =
        new (std::nothrow) ZV_Baro_LPS2XH(baro, static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev));
    // A chip that does not identify itself ends up here too. Deleting the driver also releases the
    // device it owns, and null tells the caller that nothing was found.
    if (sensor == nullptr || !sensor->init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

// Sets _type, on which the register set-up, the callback period and the temperature formula
// depend, so init() calls it before any of them. An unknown ID or a failed read returns false.
bool ZV_Baro_LPS2XH::identify()
{
    uint8_t whoami = 0;
    if (!_dev->read_registers(REG_WHO_AM_I, &whoami, 1)) {
        return false;
    }
    hal.console->printf("LPS2XH whoami 0x%02x\n", unsigned(whoami));
    if (whoami == WHOAMI_LPS22H) {
        _type = BARO_LPS22H;
        return true;
    }
    if (whoami == WHOAMI_LPS25H) {
        _type = BARO_LPS25H;
        return true;
    }
    return false;
}

bool ZV_Baro_LPS2XH::init()
{
    const bool spi = _dev->bus_type() == ZV_HAL::Device::BUS_TYPE_SPI;
    // The read flag has to be in place before identify() makes the first register read.
    if (spi) {
        _dev->set_read_flag(0x80);
    }
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    _dev->set_speed(ZV_HAL::Device::SPEED_HIGH);
    if (!identify()) {
        // The bus semaphore is given back before the failure return, because probe() then destroys
        // the device.
        sem->give();
        return false;
    }
    uint32_t period_us;
    if (_type == BARO_LPS25H) {
        // Power down, then 25 Hz with the FIFO averaging.
        _dev->write_register(LPS25H_CTRL_REG1, 0x00);
        _dev->write_register(LPS25H_CTRL_REG2, 0x00);
        _dev->write_register(LPS25H_FIFO_CTRL, 0x01);
        _dev->write_register(LPS25H_CTRL_REG1, 0xC0);
        period_us = LPS25H_PERIOD_US;
    } else {
        // 75 Hz, low-pass filter, block data update; I2C off when on SPI.
        _dev->write_register(LPS22H_CTRL_REG1, 0x00);
        _dev->write_register(LPS22H_CTRL_REG1, 0x5E);
        _dev->write_register(LPS22H_CTRL_REG2, spi ? 0x18 : 0x10);
        // One callback per sample: 1000000 / 75 is 13333 us, just as 25 Hz gives 40000 us for the
        // other chip.
        period_us = LPS22H_PERIOD_US;
    }
    _instance = _frontend.register_sensor();
    _dev->set_device_type(DEVTYPE);
    set_bus_id(_instance, _dev->get_bus_id());
    sem->give();
    // Registered after _type and _instance are set and the bus is released, as timer() may run
    // from here on.
    _dev->register_periodic_callback(period_us, FUNCTOR_BIND_MEMBER(&ZV_Baro_LPS2XH::timer, void));
    return true;
}

void ZV_Baro_LPS2XH::timer()
{
    uint8_t status = 0;
    if (!_dev->read_registers(REG_STATUS, &status, 1)) {
        return;
    }
    // Temperature and pressure have separate ready bits and are handled independently, so one can
    // arrive without the other.
    if (status & STATUS_T_DA) {
        uint8_t buf[2];
        if (_dev->read_registers(REG_TEMP_OUT_L, buf, sizeof(buf))) {
            const int16_t raw = int16_t(uint16_t(buf[0] | (buf[1] << 8)));
            WITH_SEMAPHORE(_sem);
            // A raw 480 means 42.5 + 1 = 43.5 deg C on the LPS25H, while a raw 2500 means 25.00
            // deg C on the LPS22H.
            _temperature = _type == BARO_LPS25H ? 42.5f + float(raw) / 480.0f : float(raw) * 0.01f;
        }
    }
    if (status & STATUS_P_DA) {
        uint8_t buf[3];
        if (_dev->read_registers(REG_PRESS_OUT_XL, buf, sizeof(buf))) {
            // Low byte first. Bytes 0x00, 0x80, 0x3E give 0x3E8000 = 4096000, and 4096000 * 100 /
            // 4096 is 100000 Pa.
            uint32_t raw = uint32_t(buf[0]) | (uint32_t(buf[1]) << 8) | (uint32_t(buf[2]) << 16);
            // Bit 23 is the sign of the 24-bit value. Filling the top byte extends it, so 0xFFFFFF
            // becomes -1 as a 32-bit integer.
            if (raw & 0x800000U) {
                raw |= 0xFF000000U;
            }
            // 4096 LSB per hPa; whole pascals.
            const int32_t pascals = int32_t(int64_t(int32_t(raw)) * 100 / 4096);
            WITH_SEMAPHORE(_sem);
            _pressure_sum += float(pascals);
            _pressure_count++;
        }
    }
}

void ZV_Baro_LPS2XH::update()
{
    WITH_SEMAPHORE(_sem);
    // With no new sample the front end keeps its old values and time stamp, and the sensor goes
    // stale.
    if (_pressure_count == 0) {
        return;
    }
    _copy_to_frontend(_instance, _pressure_sum / float(_pressure_count), _temperature);
    _pressure_sum = 0.0f;
    _pressure_count = 0;
}
