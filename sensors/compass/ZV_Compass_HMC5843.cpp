/*
 * Runs an HMC5843-family magnetometer in single-measurement mode. init() checks the identity,
 * derives per-axis scale factors from a self-test with a known bias, sets the working gain,
 * registers the compass and starts the periodic callback. Each callback collects the previous
 * measurement and triggers the next, so the chain depends on configure() having started the first
 * one. Samples are accumulated in milligauss, and the self-test factors are applied when read()
 * drains them.
 */
#include "sensors/compass/ZV_Compass_HMC5843.h"

namespace {
constexpr uint8_t REG_CONFIG_A = 0x00;
constexpr uint8_t REG_CONFIG_B = 0x01;
constexpr uint8_t REG_MODE = 0x02;
constexpr uint8_t REG_DATA = 0x03;
constexpr uint8_t REG_ID = 0x0A;
constexpr uint8_t MODE_SINGLE = 0x01;
constexpr uint8_t CONFIG_A_POSITIVE_BIAS = 0x11;
constexpr uint8_t CONFIG_A_NORMAL = 0x10;
constexpr uint8_t CONFIG_A_SAMPLING = 0x98;
constexpr uint8_t GAIN_SELF_TEST = 0x60;
constexpr uint8_t GAIN_1_3_GAUSS = 0x20;
// 1090 LSB per gauss at the 1.3 gauss range.
constexpr float GAIN_SCALE = 0.9174312f;
constexpr int16_t OVERFLOW = -4096;
constexpr uint32_t PERIOD_US = 13333;
// Expected self-test counts per axis at the self-test gain.
constexpr float EXPECTED_X = 696.0f;
constexpr float EXPECTED_Y = 648.0f;
constexpr float EXPECTED_Z = 696.0f;

// Accepts expected/measured ratios strictly between the limits; for the X axis with 696 expected,
// that is about 516 to 994 counts.
bool ratio_ok(float r)
{
    return r > 0.7f && r < 1.35f;
}
} // namespace

ZV_Compass_HMC5843::ZV_Compass_HMC5843(ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Compass_Backend *ZV_Compass_HMC5843::probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                              enum Rotation rotation)
{
    return probe_driver<ZV_Compass_HMC5843>(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external,
                                            rotation);
}

bool ZV_Compass_HMC5843::check_id()
{
    uint8_t id[3];
    return _dev->read_registers(REG_ID, id, sizeof(id)) && id[0] == 'H' && id[1] == '4' && id[2] == '3';
}

// Each axis arrives high byte first. raw is written only on success, so callers must not use it
// after false.
bool ZV_Compass_HMC5843::read_raw(int16_t raw[3])
{
    uint8_t buf[6];
    if (!_dev->read_registers(REG_DATA, buf, sizeof(buf))) {
        return false;
    }
    // The chip sends X, Z, Y.
    const int16_t x = int16_t(uint16_t((buf[0] << 8) | buf[1]));
    const int16_t z = int16_t(uint16_t((buf[2] << 8) | buf[3]));
    const int16_t y = int16_t(uint16_t((buf[4] << 8) | buf[5]));
    if (x == OVERFLOW || y == OVERFLOW || z == OVERFLOW) {
        return false;
    }
    raw[0] = x;
    raw[1] = y;
    raw[2] = z;
    return true;
}

// Needs five good ratios and averages them. Skipping the first two attempts makes seven the
// minimum, about 0.7 s at 100 ms each; 25 attempts take about 2.5 s. If fewer than five are good
// but more than five reads succeeded, the sensor is still accepted with neutral scaling.
bool ZV_Compass_HMC5843::self_test()
{
    Vector3f sum;
    uint8_t good = 0;
    uint8_t samples = 0;
    for (uint8_t attempt = 0; attempt < 25 && good < 5; attempt++) {
        // Bias and gain are written again on each attempt, so a lost write spoils one reading and
        // not the whole test.
        _dev->write_register(REG_CONFIG_A, CONFIG_A_POSITIVE_BIAS);
        hal.scheduler->delay(50);
        _dev->write_register(REG_CONFIG_B, GAIN_SELF_TEST);
        _dev->write_register(REG_MODE, MODE_SINGLE);
        hal.scheduler->delay(50);
        int16_t raw[3];
        if (!read_raw(raw)) {
            continue;
        }
        // Counts readable samples before the quality checks, which lets the final return tell a
        // chip that answers from one that does not. The zero check that follows also protects the
        // divisions.
        samples++;
        // The first readings after a gain change are not settled.
        if (attempt < 2 || raw[0] == 0 || raw[1] == 0 || raw[2] == 0) {
            continue;
        }
        const Vector3f ratio(fabsf(EXPECTED_X / float(raw[0])), fabsf(EXPECTED_Y / float(raw[1])),
                             fabsf(EXPECTED_Z / float(raw[2])));
        if (ratio_ok(ratio.x) && ratio_ok(ratio.y) && ratio_ok(ratio.z)) {
            sum += ratio;
            good++;
        }
    }
    _dev->write_register(REG_CONFIG_A, CONFIG_A_NORMAL);
    if (good == 5) {
        _scaling = sum / 5.0f;
        return true;
    }
    _scaling = Vector3f(1.0f, 1.0f, 1.0f);
    return samples > 5;
}

// The self-test has to run before the sampling registers are written, because it leaves its own
// gain and bias settings behind.
bool ZV_Compass_HMC5843::configure()
{
    if (!check_id()) {
        return false;
    }
    if (!self_test()) {
        hal.console->printf("HMC5843: Could not calibrate sensor\n");
        return false;
    }
    _gain_scale = GAIN_SCALE;
    if (!_dev->write_register(REG_CONFIG_A, CONFIG_A_SAMPLING) ||
        !_dev->write_register(REG_CONFIG_B, GAIN_1_3_GAUSS) || !_dev->write_register(REG_MODE, MODE_SINGLE)) {
        hal.console->printf("HMC5843: Could not start measurements on bus\n");
        return false;
    }
    _initialised = true;
    _dev->set_retries(3);
    return true;
}

bool ZV_Compass_HMC5843::init()
{
    if (_dev->bus_type() == ZV_HAL::Device::BUS_TYPE_SPI) {
        // Has to be in place before configure() does the first register read over SPI.
        _dev->set_read_flag(0xC0);
    }
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    // Held through configure(), including the self-test delays, so no other bus user can disturb
    // the sequence.
    if (!sem->take(0)) {
        hal.console->printf("HMC5843: Unable to get bus semaphore\n");
        return false;
    }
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
    hal.console->printf("HMC5843 found on bus 0x%x\n", unsigned(_dev->get_bus_id()));
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Compass_HMC5843::timer, void));
    return true;
}

void ZV_Compass_HMC5843::timer()
{
    int16_t raw[3];
    const bool ok = read_raw(raw);
    // Triggered even when the read failed; otherwise one bus error or overflow would end the chain
    // of single measurements.
    _dev->write_register(REG_MODE, MODE_SINGLE);
    if (!ok) {
        return;
    }
    // X and Z are negated to match the axes expected by the rotations that follow. At this gain
    // 1090 counts become about 1000 milligauss.
    Vector3f field{-float(raw[0]), float(raw[1]), -float(raw[2])};
    field *= _gain_scale;
    // An extra quarter turn for external units, applied before the common rotation in
    // accumulate_sample().
    if (is_external(_instance)) {
        field.rotate(ROTATION_YAW_90);
    }
    accumulate_sample(field, _instance, 14);
}

void ZV_Compass_HMC5843::read()
{
    if (_initialised) {
        // Scaling the sum at this point means the calibrators and the range filter saw the samples
        // without the self-test factors.
        drain_accumulated_samples(_instance, &_scaling);
    }
}
