/*
 * Brings up a BMM150, polls it from a periodic bus callback and turns raw counts into milligauss.
 * init() resets the chip, loads its trim values, writes the measurement settings, registers the
 * compass and only then starts timer(). Each poll compensates the axes with the stored trim and
 * passes the field to the backend's accumulator, which read() later drains. The trim must be
 * loaded before the first poll, because every conversion depends on it. A chip that delivers no
 * ready sample for too long is reset from the same callback.
 */
#include "sensors/compass/ZV_Compass_BMM150.h"

#include <string.h>

namespace {
constexpr uint8_t REG_CHIP_ID = 0x40;
constexpr uint8_t CHIP_ID = 0x32;
constexpr uint8_t REG_DATA = 0x42;
constexpr uint8_t REG_POWER = 0x4B;
constexpr uint8_t POWER_SOFT_RESET = 0x82;
constexpr uint8_t POWER_ON = 0x01;
constexpr uint8_t REG_OP_MODE = 0x4C;
constexpr uint8_t OP_MODE_NORMAL_20HZ = 0x38;
constexpr uint8_t REG_REP_XY = 0x51;
constexpr uint8_t REP_XY = 0x17;
constexpr uint8_t REG_REP_Z = 0x52;
constexpr uint8_t REP_Z = 0x52;
constexpr uint8_t REG_TRIM = 0x5D;
constexpr uint8_t TRIM_LEN = 21;
constexpr uint32_t PERIOD_US = 16667;
constexpr uint32_t DATA_TIMEOUT_MS = 250;

// Joins two bytes with the low one first: 0x34, 0x12 becomes 0x1234. The cast to a signed type
// makes 0xFF, 0xFF read as -1.
int16_t le16(const uint8_t *p)
{
    return int16_t(uint16_t(p[0]) | uint16_t(p[1] << 8));
}
} // namespace

ZV_Compass_BMM150::ZV_Compass_BMM150(ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Compass_Backend *ZV_Compass_BMM150::probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                             enum Rotation rotation)
{
    return probe_driver<ZV_Compass_BMM150>(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external, rotation);
}

// Indexes are offsets from REG_TRIM, so raw[5] is register 0x62. Bytes 2 to 4, 9 and 10 are not
// used. Signedness differs between fields and matters: dig_xy1 stays unsigned while dig_xy2 is
// sign-extended.
ZV_Compass_BMM150::Trim ZV_Compass_BMM150::parse_trim(const uint8_t raw[21])
{
    Trim t{};
    t.dig_x1 = int8_t(raw[0]);
    t.dig_y1 = int8_t(raw[1]);
    t.dig_z4 = le16(&raw[5]);
    t.dig_x2 = int8_t(raw[7]);
    t.dig_y2 = int8_t(raw[8]);
    t.dig_z2 = le16(&raw[11]);
    t.dig_z1 = uint16_t(le16(&raw[13]));
    t.dig_xyz1 = uint16_t(le16(&raw[15]));
    t.dig_z3 = le16(&raw[17]);
    t.dig_xy2 = int8_t(raw[19]);
    t.dig_xy1 = raw[20];
    return t;
}

// Makes up to four attempts, each with two full reads. _trim is written only after a match, and a
// false result makes init() give up before any measurement is started.
bool ZV_Compass_BMM150::load_trim()
{
    uint8_t a[TRIM_LEN];
    uint8_t b[TRIM_LEN];
    // Two equal reads in a row: a glitch on the bus must not become the calibration.
    for (uint8_t attempt = 0; attempt < 4; attempt++) {
        if (_dev->read_registers(REG_TRIM, a, sizeof(a)) && _dev->read_registers(REG_TRIM, b, sizeof(b)) &&
            memcmp(a, b, sizeof(a)) == 0) {
            _trim = parse_trim(a);
            return true;
        }
    }
    return false;
}

bool ZV_Compass_BMM150::init()
{
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    // Held over the whole reset, trim and setup sequence so that other users of the bus cannot get
    // in between; each early return below has to give it back.
    sem->take_blocking();
    _dev->set_retries(10);
    // The count of 4 matches the four registers written below with true as third argument: power,
    // both repetition registers and operation mode.
    _dev->setup_checked_registers(4, 10);

    uint8_t chip_id = 0;
    bool found = false;
    for (uint8_t attempt = 0; attempt < 4 && !found; attempt++) {
        _dev->write_register(REG_POWER, POWER_SOFT_RESET);
        hal.scheduler->delay(2);
        _dev->write_register(REG_POWER, POWER_ON, true);
        hal.scheduler->delay(2);
        // Cleared on each attempt so that the error message does not show an ID left over from an
        // earlier one.
        chip_id = 0;
        found = _dev->read_registers(REG_CHIP_ID, &chip_id, 1) && chip_id == CHIP_ID;
    }
    if (!found) {
        hal.console->printf("BMM150: Wrong chip ID 0x%02x should be 0x%02x\n", unsigned(chip_id), unsigned(CHIP_ID));
        sem->give();
        return false;
    }
    if (!load_trim()) {
        hal.console->printf("BMM150: Failed to load trim registers\n");
        sem->give();
        return false;
    }
    const bool configured = _dev->write_register(REG_REP_XY, REP_XY, true) &&
                            _dev->write_register(REG_REP_Z, REP_Z, true) &&
                            _dev->write_register(REG_OP_MODE, OP_MODE_NORMAL_20HZ, true);
    sem->give();
    if (!configured) {
        return false;
    }

    _dev->set_device_type(DEVTYPE);
    if (!register_device(_dev->get_bus_id(), _instance)) {
        return false;
    }
    // Fewer retries than during setup, so a failing transfer takes less time in the periodic
    // callback.
    _dev->set_retries(2);
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Compass_BMM150::timer, void));
    // Starts the timeout at the end of setup. If this stayed 0, an early poll without data could
    // reset the chip just because the system had been up for more than 250 ms.
    _last_read_ms = ZV_HAL::millis();
    return true;
}

// The hall reading scales the result relative to dig_xyz1. When both are equal, quotient is 0x4000
// and inter is 0; with txy2 = 0, b >> 12 is 40960, so xy = 100 gives 100 * 40960 >> 13 = 500, plus
// txy1 * 8. A zero rhall takes quotient 0 instead of dividing by zero.
int16_t ZV_Compass_BMM150::compensate_xy(const Trim &trim, int16_t xy, uint16_t rhall, int8_t txy1, int8_t txy2)
{
    // 64-bit: inter * inter overflows 32 bits when rhall is tiny.
    const uint32_t quotient = rhall != 0 ? (uint32_t(trim.dig_xyz1) << 14) / rhall : 0;
    const int64_t inter = int64_t(quotient) - 0x4000;
    const int64_t a = int64_t(trim.dig_xy2) * ((inter * inter) >> 7) + inter * (int64_t(trim.dig_xy1) * 128);
    const int64_t b = ((a >> 9) + 0x100000) * (int64_t(txy2) + 0xA0);
    const int64_t r = ((int64_t(xy) * (b >> 12)) >> 13) + int64_t(txy1) * 8;
    return int16_t(r);
}

// With rhall equal to dig_xyz1 and dig_z1 = 0, a z that is 100 above dig_z4 and dig_z2 = 1000 give
// 3276800 / 1000 = 3276. The added 0x8000 rounds the divisor term to nearest before the shift by
// 16.
int16_t ZV_Compass_BMM150::compensate_z(const Trim &trim, int16_t z, uint16_t rhall)
{
    const int64_t dividend = (int64_t(z) - trim.dig_z4) * 32768 -
                             ((int64_t(int32_t(rhall) - int32_t(trim.dig_xyz1)) * trim.dig_z3) >> 2);
    const int64_t divisor = int64_t(trim.dig_z2) + ((int64_t(trim.dig_z1) * (int64_t(rhall) * 2) + 0x8000) >> 16);
    if (divisor == 0) {
        return 0;
    }
    // 32767, not 32768: a full-scale reading must not wrap to the opposite sign.
    return int16_t(constrain_int64(dividend / divisor, -32768, 32767));
}

void ZV_Compass_BMM150::timer()
{
    uint8_t buf[8];
    const bool ok = _dev->read_registers(REG_DATA, buf, sizeof(buf));
    _dev->check_next_register();
    const uint16_t rhall_raw = uint16_t(le16(&buf[6]));
    // Bit 0 of the last word marks a ready sample; it is tested before the word is shifted down to
    // the hall value.
    if (ok && (rhall_raw & 0x01)) {
        const uint16_t rhall = uint16_t(rhall_raw >> 2);
        // The shifts drop the low bits that are not part of the reading and keep the sign: a word
        // of 0xFFF8 becomes -8 >> 3 = -1.
        const int16_t x = compensate_xy(_trim, int16_t(le16(&buf[0]) >> 3), rhall, _trim.dig_x1, _trim.dig_x2);
        const int16_t y = compensate_xy(_trim, int16_t(le16(&buf[2]) >> 3), rhall, _trim.dig_y1, _trim.dig_y2);
        const int16_t z = compensate_z(_trim, int16_t(le16(&buf[4]) >> 1), rhall);
        Vector3f field{float(x), float(y), float(z)};
        // 16 LSB per microtesla; 10 milligauss per microtesla.
        field *= 10.0f / 16.0f;
        _last_read_ms = ZV_HAL::millis();
        accumulate_sample(field, _instance, 10);
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    // Unsigned subtraction stays correct when the millisecond counter wraps: from 0xFFFFFFF0 to
    // 0x10 is 32 ms.
    if (now - _last_read_ms > DATA_TIMEOUT_MS) {
        // The chip stopped converting: power-cycle it.
        _dev->write_register(REG_POWER, POWER_SOFT_RESET);
        _dev->write_register(REG_POWER, POWER_ON, true);
        // Gives the restarted chip a fresh 250 ms; without this the next poll, about 17 ms later,
        // would reset it again.
        _last_read_ms = now;
    }
}

void ZV_Compass_BMM150::read()
{
    drain_accumulated_samples(_instance);
}
