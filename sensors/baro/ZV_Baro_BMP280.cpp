/*
 * Reads a digital pressure chip over I2C or SPI and turns its raw counts into pascals and degrees.
 * probe() builds the driver and init() checks the chip, loads its calibration, claims a front-end
 * slot and starts a 20 ms callback. From then on timer() compensates a reading and adds it to a
 * sum, and update() hands the average to the front end and empties the sum. The two share the sum,
 * the count and the temperature under _sem.
 */
#include "sensors/baro/ZV_Baro_BMP280.h"

#include <new>

#include "sensors/baro/ZV_Baro.h"

namespace {
constexpr uint8_t REG_CALIB = 0x88;
constexpr uint8_t REG_ID = 0xD0;
constexpr uint8_t ID_BMP280 = 0x58;
constexpr uint8_t ID_BME280 = 0x60;
constexpr uint8_t REG_CTRL_MEAS = 0xF4;
// Temperature x2, pressure x16 oversampling, normal mode.
constexpr uint8_t CTRL_MEAS = 0x57;
constexpr uint8_t REG_CONFIG = 0xF5;
// 0.5 ms standby, IIR filter 4.
constexpr uint8_t CONFIG = 0x08;
constexpr uint8_t REG_DATA = 0xF7;
constexpr uint32_t PERIOD_US = 20000;

// Low byte first: 0x34, 0x12 gives 0x1234. The final cast restores the sign, so 0xFF, 0xFF gives
// -1.
int16_t le16(const uint8_t *p)
{
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

// High byte first, with the last four bits in the upper half of the third byte: 0x80, 0x00, 0x00
// gives 0x80000, or 524288.
int32_t raw20(const uint8_t *p)
{
    return int32_t((uint32_t(p[0]) << 12) | (uint32_t(p[1]) << 4) | (uint32_t(p[2]) >> 4));
}
} // namespace

ZV_Baro_BMP280::ZV_Baro_BMP280(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : ZV_Baro_Backend(baro), _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Baro_Backend *ZV_Baro_BMP280::probe(ZV_Baro &baro, ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
{
    if (!dev) {
        return nullptr;
    }
    ZV_Baro_BMP280 *sensor =
        new (std::nothrow) ZV_Baro_BMP280(baro, static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev));
    // Deleting null does nothing, so one branch serves both a failed allocation and a failed
    // init().
    if (sensor == nullptr || !sensor->init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

ZV_Baro_BMP280::Calibration ZV_Baro_BMP280::parse_calibration(const uint8_t raw[24])
{
    Calibration c{};
    // t1 and p1 are unsigned. Casting back keeps the bit pattern, so bytes 0xFF, 0xFF give 65535
    // here and not -1.
    c.t1 = uint16_t(le16(&raw[0]));
    c.t2 = le16(&raw[2]);
    c.t3 = le16(&raw[4]);
    c.p1 = uint16_t(le16(&raw[6]));
    c.p2 = le16(&raw[8]);
    c.p3 = le16(&raw[10]);
    c.p4 = le16(&raw[12]);
    c.p5 = le16(&raw[14]);
    c.p6 = le16(&raw[16]);
    c.p7 = le16(&raw[18]);
    c.p8 = le16(&raw[20]);
    c.p9 = le16(&raw[22]);
    return c;
}

bool ZV_Baro_BMP280::init()
{
    const bool spi = _dev->bus_type() == ZV_HAL::Device::BUS_TYPE_SPI;
    // On SPI bit 7 of the register address selects a read.
    const uint8_t write_mask = spi ? 0x7F : 0xFF;
    // Must come before the first register read. Writes need bit 7 clear instead, which write_mask
    // does: 0xF4 becomes 0x74 on SPI and stays 0xF4 on I2C.
    if (spi) {
        _dev->set_read_flag(0x80);
    }
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    _dev->set_speed(ZV_HAL::Device::SPEED_HIGH);

    uint8_t id = 0;
    uint8_t raw[24];
    bool ok = _dev->read_registers(REG_ID, &id, 1) && (id == ID_BMP280 || id == ID_BME280) &&
              _dev->read_registers(REG_CALIB, raw, sizeof(raw));
    if (ok) {
        _cal = parse_calibration(raw);
        // Room for the two checked writes that follow; timer() steps through them with
        // check_next_register().
        _dev->setup_checked_registers(2, 20);
        ok = _dev->write_register(REG_CTRL_MEAS & write_mask, CTRL_MEAS, true) &&
             _dev->write_register(REG_CONFIG & write_mask, CONFIG, true);
    }
    if (!ok) {
        sem->give();
        return false;
    }
    // Claimed after all the set-up has succeeded, so a failed probe uses up no slot.
    _instance = _frontend.register_sensor();
    _dev->set_device_type(DEVTYPE);
    set_bus_id(_instance, _dev->get_bus_id());
    sem->give();
    // Comes last because timer() relies on _cal and the configured chip from its first run.
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Baro_BMP280::timer, void));
    return true;
}

int32_t ZV_Baro_BMP280::compensate_temperature(const Calibration &cal, int32_t adc_t, int32_t &t_fine)
{
    const int32_t var1 = (((adc_t >> 3) - (int32_t(cal.t1) * 2)) * int32_t(cal.t2)) >> 11;
    const int32_t d = (adc_t >> 4) - int32_t(cal.t1);
    const int32_t var2 = (((d * d) >> 12) * int32_t(cal.t3)) >> 14;
    t_fine = var1 + var2;
    // t_fine counts 5120 to the degree, and adding 128 rounds to nearest: 128000 gives (640000 +
    // 128) >> 8 = 2500, that is 25.00 deg C.
    return (t_fine * 5 + 128) >> 8;
}

uint32_t ZV_Baro_BMP280::compensate_pressure(const Calibration &cal, int32_t adc_p, int32_t t_fine)
{
    // Shifts of possibly negative values are written as products, which is what they mean.
    int64_t var1 = int64_t(t_fine) - 128000;
    int64_t var2 = var1 * var1 * int64_t(cal.p6);
    var2 = var2 + var1 * int64_t(cal.p5) * (int64_t(1) << 17);
    var2 = var2 + int64_t(cal.p4) * (int64_t(1) << 35);
    var1 = ((var1 * var1 * int64_t(cal.p3)) >> 8) + var1 * int64_t(cal.p2) * (int64_t(1) << 12);
    var1 = (((int64_t(1) << 47) + var1) * int64_t(cal.p1)) >> 33;
    // A p1 of 0 makes this divisor 0, so the function leaves before dividing by it.
    if (var1 == 0) {
        return 0;
    }
    int64_t p = 1048576 - adc_p;
    p = ((p * (int64_t(1) << 31) - var2) * 3125) / var1;
    var1 = (int64_t(cal.p9) * (p >> 13) * (p >> 13)) >> 25;
    var2 = (int64_t(cal.p8) * p) >> 19;
    p = ((p + var1 + var2) >> 8) + int64_t(cal.p7) * 16;
    return uint32_t(p);
}

void ZV_Baro_BMP280::timer()
{
    uint8_t buf[6];
    // A failed read just loses one sample. If failures go on, update() has nothing to hand over
    // and the front end's time stamp grows old.
    if (!_dev->read_registers(REG_DATA, buf, sizeof(buf))) {
        return;
    }
    const int32_t adc_p = raw20(&buf[0]);
    const int32_t adc_t = raw20(&buf[3]);
    // Temperature first: the pressure compensation needs its t_fine.
    const int32_t t = compensate_temperature(_cal, adc_t, _t_fine);
    const float pressure = float(compensate_pressure(_cal, adc_p, _t_fine)) / 256.0f;
    {
        WITH_SEMAPHORE(_sem);
        _temperature = float(t) * 0.01f;
        // The temperature has already been stored, so a pressure the filter rejects does not hold
        // it back.
        if (pressure_ok(pressure)) {
            _pressure_sum += pressure;
            _pressure_count++;
        }
    }
    _dev->check_next_register();
}

void ZV_Baro_BMP280::update()
{
    WITH_SEMAPHORE(_sem);
    // Returning without a copy leaves last_update_ms alone, which is how a silent chip becomes
    // unhealthy.
    if (_pressure_count == 0) {
        return;
    }
    _copy_to_frontend(_instance, _pressure_sum / float(_pressure_count), _temperature);
    _pressure_sum = 0.0f;
    _pressure_count = 0;
}
