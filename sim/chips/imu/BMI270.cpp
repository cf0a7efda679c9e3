/*
 * Turns clock ticks into FIFO frames and plays the chip's side of an SPI transaction. Writes reach
 * _regs through exchange and chip_write, and those that affect rates call update_rates, which sets
 * the tick period and each sensor's share of the ticks. on_tick then picks the sensors due,
 * make_frame packs their samples and push_frame queues the result. Reads drain the queue through
 * chip_read and fifo_read_byte, and deselect settles what a transaction leaves behind.
 */
#include "sim/chips/imu/BMI270.h"

#include <math.h>

namespace zavik {
namespace chips {

namespace {

constexpr uint8_t REG_CHIP_ID = 0x00;
constexpr uint8_t REG_TEMPERATURE_0 = 0x22;
constexpr uint8_t REG_TEMPERATURE_1 = 0x23;
constexpr uint8_t REG_FIFO_LENGTH_0 = 0x24;
constexpr uint8_t REG_FIFO_LENGTH_1 = 0x25;
constexpr uint8_t REG_FIFO_DATA = 0x26;
constexpr uint8_t REG_ACC_RANGE = 0x41;
constexpr uint8_t REG_GYR_RANGE = 0x43;
constexpr uint8_t REG_FIFO_DOWNS = 0x45;
constexpr uint8_t REG_FIFO_CONFIG_0 = 0x48;
constexpr uint8_t REG_FIFO_CONFIG_1 = 0x49;
constexpr uint8_t REG_INIT_CTRL = 0x59;
constexpr uint8_t REG_INIT_DATA = 0x5E;
constexpr uint8_t REG_PWR_CONF = 0x7C;
constexpr uint8_t REG_CMD = 0x7E;

constexpr uint8_t ERR_FIFO = 1U << 6;
constexpr uint8_t CMD_SOFT_RESET = 0xB6;
constexpr uint8_t CMD_FIFO_FLUSH = 0xB0;
constexpr uint8_t PWR_GYR_EN = 1U << 1;
constexpr uint8_t PWR_ACC_EN = 1U << 2;
constexpr uint8_t PWR_TEMP_EN = 1U << 3;
constexpr uint8_t FIFO_HEADER_EN = 1U << 4;
constexpr uint8_t FIFO_ACC_EN = 1U << 6;
constexpr uint8_t FIFO_GYR_EN = 1U << 7;
constexpr uint8_t FIFO_STOP_ON_FULL = 1U << 0;

constexpr uint8_t HEADER_ACCEL = 0x84;
constexpr uint8_t HEADER_GYRO = 0x88;
constexpr uint8_t HEADER_GYRO_ACCEL = 0x8C;
constexpr uint8_t OVER_READ = 0x80;

constexpr float DEG_PER_RAD = 57.29578f;
constexpr float GRAVITY = 9.80665f;
constexpr int16_t TEMPERATURE_INVALID = INT16_MIN;

// Output data rate of an ODR field: 100 Hz at 8, doubling per step.
float odr_hz(uint8_t code)
{
    // Code 10 gives 100 * 2^2 = 400 Hz, code 6 gives 100 * 2^-2 = 25 Hz.
    return 100.0f * powf(2.0f, float(int(code) - 8));
}

void put_le16(uint8_t *p, int16_t v)
{
    p[0] = uint8_t(uint16_t(v) & 0xFF);
    p[1] = uint8_t(uint16_t(v) >> 8);
}

} // namespace

BMI270::BMI270(enum Rotation mounting) : ImuChipModel(mounting)
{
    // soft_reset counts itself and starts the busy time. Both are undone, so power-up is no reset
    // and needs no wait, but the first transaction is still ignored.
    soft_reset();
    _soft_resets = 0;
    _busy_until_us = 0;
}

void BMI270::soft_reset()
{
    for (uint8_t &r : _regs) {
        r = 0;
    }
    _regs[REG_CHIP_ID] = CHIP_ID;
    _regs[REG_ACC_CONF] = 0xA8;
    _regs[REG_ACC_RANGE] = 0x02;
    _regs[REG_GYR_CONF] = 0xA9;
    _regs[REG_FIFO_DOWNS] = 0x88;
    _regs[REG_FIFO_CONFIG_0] = 0x02;
    _regs[REG_FIFO_CONFIG_1] = 0x10;
    // Bit 0 starts out set and has to be cleared before a configuration load can succeed.
    _regs[REG_PWR_CONF] = 0x03;
    _spi_mode = false;
    _busy_until_us = now_us() + RESET_BUSY_US;
    _config_bytes = 0;
    _soft_resets++;
    _fifo.clear();
    _fifo_bytes = 0;
    _front_offset = 0;
    update_rates();
}

void BMI270::fifo_flush()
{
    _fifo.clear();
    _fifo_bytes = 0;
    _front_offset = 0;
    _regs[REG_ERR] = uint8_t(_regs[REG_ERR] & ~ERR_FIFO);
    _fifo_flushes++;
}

void BMI270::inject_fifo_overflow()
{
    _regs[REG_ERR] |= ERR_FIFO;
}

void BMI270::inject_bad_frame()
{
    push_frame(Frame{2, {OVER_READ, 0x00}});
}

void BMI270::inject_backlog(uint16_t frames)
{
    for (uint16_t i = 0; i < frames; i++) {
        // A sensor with any rate goes into each of these frames, whatever its phase. With both
        // steps at 0 nothing is added.
        make_frame(_gyro_step > 0.0f, _accel_step > 0.0f);
    }
}

void BMI270::inject_accel_frames(uint16_t frames)
{
    for (uint16_t i = 0; i < frames; i++) {
        make_frame(false, true);
    }
}

float BMI270::accel_rate_hz() const
{
    if ((_regs[REG_PWR_CTRL] & PWR_ACC_EN) == 0 || (_regs[REG_FIFO_CONFIG_1] & FIFO_ACC_EN) == 0) {
        return 0.0f;
    }
    const uint8_t downs = uint8_t((_regs[REG_FIFO_DOWNS] >> 4) & 0x07);
    return odr_hz(_regs[REG_ACC_CONF] & 0x0F) / float(1U << downs);
}

float BMI270::gyro_rate_hz() const
{
    if ((_regs[REG_PWR_CTRL] & PWR_GYR_EN) == 0 || (_regs[REG_FIFO_CONFIG_1] & FIFO_GYR_EN) == 0) {
        return 0.0f;
    }
    const uint8_t downs = uint8_t(_regs[REG_FIFO_DOWNS] & 0x07);
    return odr_hz(_regs[REG_GYR_CONF] & 0x0F) / float(1U << downs);
}

void BMI270::update_rates()
{
    const float accel = accel_rate_hz();
    const float gyro = gyro_rate_hz();
    // Only the headered FIFO is modelled.
    const bool headered = (_regs[REG_FIFO_CONFIG_1] & FIFO_HEADER_EN) != 0;
    // The FIFO runs at the faster sensor's rate and the slower one joins a fraction of the frames.
    // Gyro at 1600 Hz and accelerometer at 800 Hz give steps of 1 and 0.5 and a 625 us tick.
    _frame_rate_hz = headered ? fmaxf(accel, gyro) : 0.0f;
    _accel_step = _frame_rate_hz > 0.0f ? accel / _frame_rate_hz : 0.0f;
    _gyro_step = _frame_rate_hz > 0.0f ? gyro / _frame_rate_hz : 0.0f;
    _accel_phase = 0.0f;
    _gyro_phase = 0.0f;
    set_tick_period(_frame_rate_hz > 0.0f ? uint32_t(lroundf(1.0e6f / _frame_rate_hz)) : 0);
}

bool BMI270::push_frame(const Frame &frame)
{
    // _fifo_bytes is the sum of the queued lengths, a partly read front frame included. 472 frames
    // of 13 bytes fit (6136); one more would make 6149.
    if (_fifo_bytes + frame.length > FIFO_CAPACITY) {
        if ((_regs[REG_FIFO_CONFIG_0] & FIFO_STOP_ON_FULL) != 0) {
            _frames_dropped++;
            _regs[REG_ERR] |= ERR_FIFO;
            return false;
        }
        // Lengths differ, so evicting one 7-byte frame may not make room for 13. The read offset
        // belonged to the evicted frame and goes with it.
        while (!_fifo.empty() && _fifo_bytes + frame.length > FIFO_CAPACITY) {
            _fifo_bytes -= _fifo.front().length;
            _fifo.pop_front();
            _front_offset = 0;
            _frames_dropped++;
        }
    }
    _fifo.push_back(frame);
    _fifo_bytes += frame.length;
    return true;
}

void BMI270::make_frame(bool gyro, bool accel)
{
    if (!gyro && !accel) {
        return;
    }
    // Gyro range code 0 is 2000 deg/s, or 34.9 rad/s: 938.7 LSB per rad/s. Accelerometer code 2 is
    // 8 g: 417.7 LSB per m/s^2.
    const float gyro_lsb = 32768.0f / (float(2000 >> (_regs[REG_GYR_RANGE] & 0x07)) / DEG_PER_RAD);
    const float accel_lsb = 32768.0f / (float(2U << (_regs[REG_ACC_RANGE] & 0x03)) * GRAVITY);
    int16_t g[3], a[3];
    make_sample(gyro_lsb, accel_lsb, g, a);
    Frame f{};
    uint8_t *p = &f.bytes[1];
    if (gyro) {
        for (uint8_t i = 0; i < 3; i++, p += 2) {
            put_le16(p, g[i]);
        }
    }
    if (accel) {
        for (uint8_t i = 0; i < 3; i++, p += 2) {
            put_le16(p, a[i]);
        }
    }
    f.bytes[0] = gyro && accel ? HEADER_GYRO_ACCEL : (gyro ? HEADER_GYRO : HEADER_ACCEL);
    // One sensor makes 7 bytes with the header, both make 13, which exactly fills Frame::bytes.
    f.length = uint8_t(p - f.bytes);
    if (push_frame(f)) {
        _gyro_samples_queued += gyro ? 1 : 0;
        _accel_samples_queued += accel ? 1 : 0;
    }
}

void BMI270::on_tick(uint64_t now_us)
{
    if (stuck() || absent()) {
        return;
    }
    _gyro_phase += _gyro_step;
    _accel_phase += _accel_step;
    // A small margin keeps equal rates from drifting apart on rounding.
    const bool gyro = _gyro_phase >= 0.999f;
    const bool accel = _accel_phase >= 0.999f;
    // With a step of 0.5 the phase runs 0.5, 1.0, then back to 0, so the sensor joins every second
    // frame.
    if (gyro) {
        _gyro_phase -= 1.0f;
    }
    if (accel) {
        _accel_phase -= 1.0f;
    }
    make_frame(gyro, accel);
}

uint8_t BMI270::fifo_read_byte()
{
    _txn_fifo_bytes++;
    if (_fifo.empty()) {
        // The marker comes once per transaction and zeros follow it. These bytes count towards the
        // burst length too.
        const uint8_t v = _txn_overread ? 0x00 : OVER_READ;
        _txn_overread = true;
        return v;
    }
    const Frame &front = _fifo.front();
    const uint8_t v = front.bytes[_front_offset++];
    if (_front_offset == front.length) {
        // The fill level drops only with a frame's last byte, so deselect can rewind a half-read
        // frame without correcting the count.
        _fifo_bytes -= front.length;
        _fifo.pop_front();
        _front_offset = 0;
    }
    return v;
}

uint8_t BMI270::chip_read(uint8_t reg)
{
    switch (reg) {
    case REG_FIFO_LENGTH_0:
        // Latches the high byte, so a frame arriving between the two reads cannot split the value.
        // The low byte must be read first: 300 bytes read as 0x2C, then 0x01.
        _fifo_length_high = uint8_t((_fifo_bytes >> 8) & 0x3F);
        return uint8_t(_fifo_bytes & 0xFF);
    case REG_FIFO_LENGTH_1:
        return _fifo_length_high;
    case REG_FIFO_DATA:
        return fifo_read_byte();
    case REG_TEMPERATURE_0:
        // Each LSB is 0.002 degrees from 23, so 25 degrees gives 1000. The low byte latches the
        // pair here too.
        _temperature_latched = (_regs[REG_PWR_CTRL] & PWR_TEMP_EN) == 0
                                   ? TEMPERATURE_INVALID
                                   : int16_t(lroundf((temperature() - 23.0f) / 0.002f));
        return uint8_t(uint16_t(_temperature_latched) & 0xFF);
    case REG_TEMPERATURE_1:
        return uint8_t(uint16_t(_temperature_latched) >> 8);
    case REG_CMD:
        return 0;
    default:
        return _regs[reg];
    }
}

void BMI270::chip_write(uint8_t reg, uint8_t value)
{
    switch (reg) {
    case REG_CMD:
        if (value == CMD_SOFT_RESET) {
            soft_reset();
        } else if (value == CMD_FIFO_FLUSH) {
            fifo_flush();
        }
        return;
    case REG_INIT_CTRL:
        _regs[reg] = value;
        if (value == 0x00) {
            _config_bytes = 0;
            _regs[REG_INTERNAL_STATUS] = 0x00;
        } else if (value == 0x01) {
            // Only the number of bytes is checked, not their content: it must be exactly
            // CONFIG_FILE_BYTES, with bit 0 of PWR_CONF clear.
            const bool ok = !_config_load_fails && _config_bytes == CONFIG_FILE_BYTES &&
                            (_regs[REG_PWR_CONF] & 0x01) == 0;
            _regs[REG_INTERNAL_STATUS] = ok ? 0x01 : 0x02;
        }
        return;
    case REG_INIT_DATA:
        if (_regs[REG_INIT_CTRL] == 0x00) {
            _config_bytes++;
        }
        return;
    case REG_CHIP_ID:
    case REG_ERR:
    case REG_INTERNAL_STATUS:
    case REG_TEMPERATURE_0:
    case REG_TEMPERATURE_1:
    case REG_FIFO_LENGTH_0:
    case REG_FIFO_LENGTH_1:
    case REG_FIFO_DATA:
        return;
    default:
        _regs[reg] = value;
        break;
    }
    // The rates are worked out from _regs, so this must follow the store. Range registers need no
    // update, as make_frame reads them each time.
    if (reg == REG_ACC_CONF || reg == REG_GYR_CONF || reg == REG_FIFO_DOWNS || reg == REG_FIFO_CONFIG_1 ||
        reg == REG_PWR_CTRL) {
        update_rates();
    }
}

void BMI270::select()
{
    // Decided once, so a transaction begun in the busy time is ignored to its end.
    _txn_ignored = now_us() < _busy_until_us || !_spi_mode;
    _txn_index = 0;
    _txn_fifo_bytes = 0;
    _txn_overread = false;
}

uint8_t BMI270::exchange(uint8_t mosi)
{
    if (absent()) {
        return 0xFF;
    }
    if (_txn_ignored) {
        return 0x00;
    }
    if (_txn_index == 0) {
        _txn_index = 1;
        _txn_reading = (mosi & 0x80) != 0;
        _txn_reg = uint8_t(mosi & 0x7F);
        return 0x00;
    }
    const uint8_t reg = _txn_reg;
    // The data and configuration ports take and give byte after byte at one address.
    if (reg != REG_FIFO_DATA && reg != REG_INIT_DATA) {
        // A burst from 0x24 reads both length bytes and then stays on the FIFO port at 0x26.
        _txn_reg = uint8_t((reg + 1) & 0x7F);
    }
    if (!_txn_reading) {
        chip_write(reg, mosi);
        return 0x00;
    }
    if (_txn_index == 1) {
        // The dummy byte of a read.
        _txn_index = 2;
        // The address has already stepped on; without this, a read of 0x24 would return 0x25
        // first.
        _txn_reg = reg;
        return 0x00;
    }
    return chip_read(reg);
}

void BMI270::deselect()
{
    // The chip select edge of a transaction it ignored is what switches it to SPI.
    if (!_spi_mode && now_us() >= _busy_until_us) {
        // Set only at the end, so the waking transaction itself is lost. One that ends within the
        // busy time does not wake the chip.
        _spi_mode = true;
    }
    if (_txn_fifo_bytes > 0) {
        _last_fifo_burst = _txn_fifo_bytes;
        if (_txn_fifo_bytes > _longest_fifo_burst) {
            _longest_fifo_burst = _txn_fifo_bytes;
        }
    }
    // A frame read only in part is read again from its start.
    _front_offset = 0;
}

} // namespace chips
} // namespace zavik
