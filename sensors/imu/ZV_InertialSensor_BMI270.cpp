/*
 * Brings up a BMI270 over SPI and turns its FIFO contents into rotated, corrected gyro and
 * accelerometer samples. probe() builds the object and lets init() identify and configure the
 * chip; start() then sets the measuring configuration, registers both sensors and hands
 * read_fifo() to the bus as a periodic callback. From there each callback walks the frames it
 * fetched and passes the samples to the backend's notify methods, while update() publishes what
 * has accumulated. start() has to follow a successful probe(), because the instance numbers used
 * by read_fifo() come from the registration done there.
 */
#include "sensors/imu/ZV_InertialSensor_BMI270.h"

#include <new>
#include <string.h>

namespace {

// Registers.
constexpr uint8_t REG_CHIP_ID = 0x00;
constexpr uint8_t REG_ERR_REG = 0x02;
constexpr uint8_t REG_INTERNAL_STATUS = 0x21;
constexpr uint8_t REG_TEMPERATURE = 0x22;
constexpr uint8_t REG_FIFO_LENGTH = 0x24;
constexpr uint8_t REG_FIFO_DATA = 0x26;
constexpr uint8_t REG_ACC_CONF = 0x40;
constexpr uint8_t REG_ACC_RANGE = 0x41;
constexpr uint8_t REG_GYR_CONF = 0x42;
constexpr uint8_t REG_GYR_RANGE = 0x43;
constexpr uint8_t REG_FIFO_DOWNS = 0x45;
constexpr uint8_t REG_FIFO_CONFIG_0 = 0x48;
constexpr uint8_t REG_FIFO_CONFIG_1 = 0x49;
constexpr uint8_t REG_INIT_CTRL = 0x59;
constexpr uint8_t REG_PWR_CONF = 0x7C;
constexpr uint8_t REG_PWR_CTRL = 0x7D;
constexpr uint8_t REG_CMD = 0x7E;

constexpr uint8_t CHIP_ID = 0x24;
constexpr uint8_t CMD_SOFT_RESET = 0xB6;
constexpr uint8_t CMD_FIFO_FLUSH = 0xB0;
constexpr uint8_t ERR_FIFO = 1U << 6;
constexpr uint8_t STATUS_INIT_OK = 1U << 0;
constexpr uint8_t READ_FLAG = 0x80;
constexpr uint8_t INIT_ATTEMPTS = 5;
constexpr uint8_t WRITE_ATTEMPTS = 8;
constexpr uint8_t TEMPERATURE_EVERY = 100;
constexpr int16_t TEMPERATURE_INVALID = -32768;

// FIFO frame headers (two low bits masked) and the bytes each takes, header included.
constexpr uint8_t FRAME_ACCEL = 0x84;
constexpr uint8_t FRAME_GYRO = 0x88;
constexpr uint8_t FRAME_GYRO_ACCEL = 0x8C;
constexpr uint8_t FRAME_CONFIG_CHANGE = 0x48;
constexpr uint8_t FRAME_SENSOR_TIME = 0x44;
constexpr uint8_t FRAME_INVALID = 0x80;
// Frames are walked only while this much is left, the length of the longest data frame less one.
constexpr uint16_t FRAME_WALK_MIN = 12;

// Words arrive low byte first. The bytes are joined as unsigned and only then reinterpreted, so
// 0x00 0x80 becomes 0x8000 and comes out as -32768.
int16_t le16(const uint8_t *p)
{
    return int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

Vector3f le16_vector(const uint8_t *p, float scale)
{
    return Vector3f(le16(p) * scale, le16(p + 2) * scale, le16(p + 4) * scale);
}

// Lengths include the header byte: a combined frame is 1 + 6 gyro + 6 accelerometer = 13 bytes. An
// unlisted header advances by 2, never by 0, so the walk in read_fifo() cannot stall on it.
uint16_t frame_length(uint8_t header)
{
    switch (header) {
    case FRAME_ACCEL:
    case FRAME_GYRO:
        return 7;
    case FRAME_GYRO_ACCEL:
        return 13;
    case FRAME_CONFIG_CHANGE:
        return 5;
    case FRAME_SENSOR_TIME:
        return 4;
    default:
        return 2;
    }
}

} // namespace

ZV_InertialSensor_BMI270::ZV_InertialSensor_BMI270(ZV_InertialSensor &imu, ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev,
                                                   enum Rotation rotation)
    : ZV_InertialSensor_Backend(imu), _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> &&>(dev)),
      _rotation(rotation)
{
}

ZV_InertialSensor_Backend *ZV_InertialSensor_BMI270::probe(ZV_InertialSensor &imu,
                                                           ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev,
                                                           enum Rotation rotation)
{
    if (!dev) {
        return nullptr;
    }
    ZV_InertialSensor_BMI270 *sensor = new (std::nothrow)
        ZV_InertialSensor_BMI270(imu, static_cast<ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> &&>(dev), rotation);
    // Covers two failures: nothrow new gives null when memory runs out, and deleting null does
    // nothing; a sensor whose init() failed is destroyed along with the device it took over.
    if (sensor == nullptr || !sensor->init()) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

bool ZV_InertialSensor_BMI270::read_registers(uint8_t reg, uint8_t *data, uint8_t len)
{
    // One buffer serves both directions of the full-duplex transfer: byte 0 carries the register
    // address and the reply is taken from byte 2 onwards. The caller's data is written only on
    // success, so a value it preset survives a failed read.
    uint8_t buf[FIFO_READ_MAX + 2] = {};
    if (len > FIFO_READ_MAX) {
        return false;
    }
    buf[0] = uint8_t(reg | READ_FLAG);
    if (!_dev->transfer_fullduplex(buf, buf, uint32_t(len) + 2U)) {
        return false;
    }
    memcpy(data, &buf[2], len);
    return true;
}

bool ZV_InertialSensor_BMI270::write_register(uint8_t reg, uint8_t value)
{
    for (uint8_t attempt = 0; attempt < WRITE_ATTEMPTS; attempt++) {
        const uint8_t buf[2] = {reg, value};
        // The transfer's own result is ignored because the readback decides. False means that no
        // attempt read back the value written.
        _dev->transfer(buf, sizeof(buf), nullptr, 0);
        uint8_t readback = 0;
        if (read_registers(reg, &readback, 1) && readback == value) {
            return true;
        }
    }
    return false;
}

bool ZV_InertialSensor_BMI270::init()
{
    _dev->set_read_flag(READ_FLAG);
    hal.scheduler->delay(5);
    // Held until init() returns, so the reset and upload sequence is not interleaved with other
    // holders of the bus semaphore.
    WITH_SEMAPHORE(_dev->get_semaphore());
    _dev->set_speed(ZV_HAL::Device::SPEED_LOW);

    bool identified = false;
    bool initialised = false;
    for (uint8_t attempt = 1; attempt <= INIT_ATTEMPTS && !initialised; attempt++) {
        uint8_t chip_id = 0;
        // The first read after power-up or reset only switches the chip to SPI.
        read_registers(REG_CHIP_ID, &chip_id, 1);
        hal.scheduler->delay(1);
        write_register(REG_CMD, CMD_SOFT_RESET);
        hal.scheduler->delay(5);
        read_registers(REG_CHIP_ID, &chip_id, 1);
        hal.scheduler->delay(1);
        read_registers(REG_CHIP_ID, &chip_id, 1);
        // A wrong identity goes straight to the next attempt. If none matches, init() returns
        // false without printing, unlike a recognised chip that fails to initialise.
        if (chip_id != CHIP_ID) {
            continue;
        }
        identified = true;

        write_register(REG_PWR_CONF, 0x00);
        hal.scheduler->delay(1);
        write_register(REG_INIT_CTRL, 0x00);
        // The upload sits between writing 0 and 1 to INIT_CTRL. The array begins with its own
        // register number, so it goes out as one raw burst instead of through write_register(),
        // which handles single bytes.
        _dev->transfer(maximum_fifo_config_file, sizeof(maximum_fifo_config_file), nullptr, 0);
        write_register(REG_INIT_CTRL, 0x01);
        hal.scheduler->delay(20);

        uint8_t status = 0;
        read_registers(REG_INTERNAL_STATUS, &status, 1);
        if ((status & STATUS_INIT_OK) != 0) {
            hal.console->printf("BMI270 initialized after %d retries\n", int(attempt));
            initialised = true;
        }
    }

    _dev->set_speed(ZV_HAL::Device::SPEED_HIGH);
    if (identified && !initialised) {
        hal.console->printf("BMI270: failed to init\n");
    }
    return initialised;
}

// A flush loses samples, so the rate measurement of both sensors restarts with it; otherwise the
// lost samples would pull the measured rate down.
void ZV_InertialSensor_BMI270::fifo_reset()
{
    write_register(REG_CMD, CMD_FIFO_FLUSH);
    notify_accel_fifo_reset(_accel_instance);
    notify_gyro_fifo_reset(_gyro_instance);
}

void ZV_InertialSensor_BMI270::start()
{
    {
        WITH_SEMAPHORE(_dev->get_semaphore());
        // 1.6 kHz accelerometer at 16 g; gyro at 2000 deg/s, halved into the FIFO.
        write_register(REG_ACC_CONF, 0x8C);
        write_register(REG_ACC_RANGE, 0x03);
        write_register(REG_GYR_CONF, 0xED);
        write_register(REG_GYR_RANGE, 0x08);
        // Headered FIFO of both sensors, stopping when full; sensors and temperature on.
        write_register(REG_FIFO_CONFIG_0, 0x01);
        write_register(REG_FIFO_CONFIG_1, 0xD0);
        write_register(REG_FIFO_DOWNS, 0x89);
        write_register(REG_PWR_CONF, 0x02);
        write_register(REG_PWR_CTRL, 0x0E);
        // Flushed after the configuration writes, so that read_fifo() does not start on frames
        // sampled under earlier settings.
        fifo_reset();
    }

    const uint32_t id = _dev->get_bus_id_devtype(DEVTYPE);
    // If either registration is refused, the method returns before the callback is installed and
    // the FIFO is not read. The callback comes after the orientations too, since its first run may
    // already deliver samples.
    if (!_imu.register_accel(_accel_instance, SAMPLE_RATE_HZ, id) ||
        !_imu.register_gyro(_gyro_instance, SAMPLE_RATE_HZ, id)) {
        return;
    }
    _set_accel_orientation(_accel_instance, _rotation);
    _set_gyro_orientation(_gyro_instance, _rotation);
    _periodic_handle = _dev->register_periodic_callback(
        FIFO_PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_InertialSensor_BMI270::read_fifo, void));
}

void ZV_InertialSensor_BMI270::update()
{
    update_accel(_accel_instance);
    update_gyro(_gyro_instance);
}

void ZV_InertialSensor_BMI270::count_read_error()
{
    _inc_accel_error_count(_accel_instance);
    _inc_gyro_error_count(_gyro_instance);
}

void ZV_InertialSensor_BMI270::read_fifo()
{
    uint8_t err = 0;
    // A failed read leaves err at 0, so the callback carries on to the length read, which does
    // count its failures.
    read_registers(REG_ERR_REG, &err, 1);
    if ((err & ERR_FIFO) != 0) {
        fifo_reset();
        return;
    }

    uint8_t len_buf[2];
    if (!read_registers(REG_FIFO_LENGTH, len_buf, sizeof(len_buf))) {
        count_read_error();
        return;
    }
    uint16_t fifo_length = uint16_t(len_buf[0] | len_buf[1] << 8);
    if ((fifo_length & 0x8000U) != 0 || fifo_length == 0) {
        return;
    }
    // 104 bytes hold exactly eight combined frames of 13. The cap also keeps the length within the
    // buffer and within the uint8_t cast below.
    if (fifo_length > FIFO_READ_MAX) {
        fifo_length = FIFO_READ_MAX;
    }

    uint8_t data[FIFO_READ_MAX];
    if (!read_registers(REG_FIFO_DATA, data, uint8_t(fifo_length))) {
        count_read_error();
        return;
    }
    _dev->adjust_periodic_callback(_periodic_handle, FIFO_PERIOD_US);

    const uint8_t *p = data;
    uint16_t remaining = fifo_length;
    // Example: 30 bytes of combined frames give two steps of 13 and leave 4, which ends the walk.
    while (remaining >= FRAME_WALK_MIN) {
        const uint8_t header = uint8_t(p[0] & 0xFC);
        // An invalid header gives no length to step over, so the rest of this read is dropped and
        // the FIFO flushed. Samples already parsed from it stay delivered.
        if (header == FRAME_INVALID) {
            fifo_reset();
            return;
        }
        const uint16_t length = frame_length(header);
        // A frame cut off by the read is left alone: its bytes are not all here.
        if (length > remaining) {
            break;
        }
        switch (header) {
        case FRAME_ACCEL:
            parse_accel_frame(p + 1);
            break;
        case FRAME_GYRO:
            parse_gyro_frame(p + 1);
            break;
        case FRAME_GYRO_ACCEL:
            // The gyro's six bytes follow the header and the accelerometer's six follow those,
            // hence offsets 1 and 7.
            parse_gyro_frame(p + 1);
            parse_accel_frame(p + 7);
            break;
        default:
            break;
        }
        p += length;
        remaining = uint16_t(remaining - length);
    }

    read_temperature();
}

void ZV_InertialSensor_BMI270::parse_accel_frame(const uint8_t *data)
{
    // The scale takes 32768 counts to about 156.9 m/s/s, which is 16 g.
    Vector3f accel = le16_vector(data, ACCEL_SCALE);
    _rotate_and_correct_accel(_accel_instance, accel);
    _notify_new_accel_raw_sample(_accel_instance, accel);
}

void ZV_InertialSensor_BMI270::parse_gyro_frame(const uint8_t *data)
{
    // The scale takes 32767 counts to about 34.9 rad/s, which is 2000 deg/s.
    Vector3f gyro = le16_vector(data, GYRO_SCALE);
    _rotate_and_correct_gyro(_gyro_instance, gyro);
    _notify_new_gyro_raw_sample(_gyro_instance, gyro);
}

void ZV_InertialSensor_BMI270::read_temperature()
{
    // Only callbacks that finish the frame walk count, so with data in every 625 us period the
    // temperature is read about every 62.5 ms.
    if (++_temperature_counter < TEMPERATURE_EVERY) {
        return;
    }
    _temperature_counter = 0;
    uint8_t buf[2];
    if (!read_registers(REG_TEMPERATURE, buf, sizeof(buf))) {
        count_read_error();
        return;
    }
    const int16_t raw = le16(buf);
    // A raw value of 500 gives 23 + 500 * 0.002 = 24 degrees. The invalid marker is skipped
    // without counting an error, so the last published temperature stands.
    if (raw != TEMPERATURE_INVALID) {
        _publish_temperature(_accel_instance, 23.0f + raw * 0.002f);
    }
}
