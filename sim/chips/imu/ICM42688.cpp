/*
 * Builds a 16-byte packet on each tick and serves the packets through a banked register map.
 * Writes land in the selected bank; in bank 0 they can also reset the chip, flush the FIFO or make
 * update_rates choose a new tick period. make_packet takes a sample from the base class, encodes
 * it as the registers ask and appends it to a byte queue, which reads of the FIFO port consume.
 */
#include "sim/chips/imu/ICM42688.h"

#include <math.h>

namespace zavik {
namespace chips {

namespace {

constexpr uint8_t REG_DEVICE_CONFIG = 0x11;
constexpr uint8_t REG_FIFO_CONFIG = 0x16;
constexpr uint8_t REG_FIFO_COUNTH = 0x2E;
constexpr uint8_t REG_FIFO_COUNTL = 0x2F;
constexpr uint8_t REG_FIFO_DATA = 0x30;
constexpr uint8_t REG_SIGNAL_PATH_RESET = 0x4B;
constexpr uint8_t REG_INTF_CONFIG0 = 0x4C;
constexpr uint8_t REG_FIFO_CONFIG1 = 0x5F;
constexpr uint8_t REG_WHOAMI = 0x75;
constexpr uint8_t REG_BANK_SEL = 0x76;

constexpr uint8_t INTF_COUNT_RECORDS = 1U << 6;
constexpr uint8_t INTF_COUNT_BIG_ENDIAN = 1U << 5;
constexpr uint8_t INTF_DATA_BIG_ENDIAN = 1U << 4;
constexpr uint8_t FIFO_ACCEL_EN = 1U << 0;
constexpr uint8_t FIFO_GYRO_EN = 1U << 1;
constexpr uint8_t SIGNAL_PATH_FIFO_FLUSH = 1U << 1;

constexpr uint8_t HEADER_ACCEL_GYRO_ODR_TIMESTAMP = 0x68;
constexpr uint8_t HEADER_EMPTY = 0x80;
constexpr float DEG_PER_RAD = 57.29578f;
constexpr float GRAVITY = 9.80665f;

// Output data rate of an ODR code, 0 for a reserved code.
float odr_hz(uint8_t code)
{
    switch (code) {
    case 1:
        return 32000.0f;
    case 2:
        return 16000.0f;
    case 3:
        return 8000.0f;
    case 4:
        return 4000.0f;
    case 5:
        return 2000.0f;
    case 6:
        return 1000.0f;
    case 7:
        return 200.0f;
    case 8:
        return 100.0f;
    case 9:
        return 50.0f;
    case 10:
        return 25.0f;
    case 11:
        return 12.5f;
    // 500 Hz sits outside the falling sequence: code 6 is 1000 Hz and code 7 already 200 Hz.
    case 15:
        return 500.0f;
    default:
        return 0.0f;
    }
}

} // namespace

ICM42688::ICM42688(enum Rotation mounting) : ImuChipModel(mounting)
{
    soft_reset();
    _soft_resets = 0;
}

void ICM42688::soft_reset()
{
    for (uint8_t &r : _regs) {
        r = 0;
    }
    for (auto &bank : _banks) {
        for (uint8_t &r : bank) {
            r = 0;
        }
    }
    // Both byte-order bits are set and the records bit is clear, so counts and data start out
    // big-endian and the count is in bytes.
    _regs[REG_INTF_CONFIG0] = 0x30;
    _regs[REG_INTF_CONFIG1] = 0x91;
    _regs[REG_GYRO_CONFIG0] = 0x06;
    _regs[REG_ACCEL_CONFIG0] = 0x06;
    _banks[0][0x0B] = 0xA0;
    _banks[0][0x0C] = 0x0D;
    _banks[0][0x0D] = 0xAA;
    _banks[0][0x0E] = 0x80;
    _soft_resets++;
    _fifo.clear();
    _fifo_bytes = 0;
    update_rates();
}

void ICM42688::fifo_flush()
{
    _fifo.clear();
    _fifo_bytes = 0;
    _fifo_flushes++;
}

uint8_t *ICM42688::bank_regs(uint8_t bank)
{
    // The select field has three bits, so 5 to 7 can be chosen as well; they land in bank 0's
    // storage.
    return bank == 0 || bank > 4 ? _regs : _banks[bank - 1];
}

uint8_t ICM42688::peek_bank(uint8_t bank, uint8_t reg) const
{
    // Reads plain storage with no side effects: no FIFO byte is taken, no count is latched, and
    // the identity in _whoami is not seen.
    return bank == 0 || bank > 4 ? _regs[reg] : _banks[bank - 1][reg];
}

void ICM42688::poke_bank(uint8_t bank, uint8_t reg, uint8_t value)
{
    // Goes around write_register, so poking a rate or power register does not change the tick
    // period.
    bank_regs(bank)[reg] = value;
}

void ICM42688::update_rates()
{
    const bool fifo_on = (_regs[REG_FIFO_CONFIG] & 0xC0) != 0;
    const uint8_t fifo_sensors = _regs[REG_FIFO_CONFIG1];
    const bool gyro_on = (_regs[REG_PWR_MGMT0] & 0x0C) != 0 && (fifo_sensors & FIFO_GYRO_EN) != 0;
    const bool accel_on = (_regs[REG_PWR_MGMT0] & 0x03) != 0 && (fifo_sensors & FIFO_ACCEL_EN) != 0;
    float rate = 0.0f;
    // One rate serves the whole packet: the gyro's if it feeds the FIFO, otherwise the
    // accelerometer's. A reserved code gives 0, and so a tick period of 0.
    if (fifo_on && gyro_on) {
        rate = odr_hz(_regs[REG_GYRO_CONFIG0] & 0x0F);
    } else if (fifo_on && accel_on) {
        rate = odr_hz(_regs[REG_ACCEL_CONFIG0] & 0x0F);
    }
    _packet_rate_hz = rate;
    set_tick_period(rate > 0.0f ? uint32_t(lroundf(1.0e6f / rate)) : 0);
}

void ICM42688::make_packet()
{
    // Full-scale code 0 is 2000 deg/s and 16 g, giving 938.7 LSB per rad/s and 208.8 LSB per
    // m/s^2.
    const float gyro_lsb = 32768.0f / (float(2000 >> (_regs[REG_GYRO_CONFIG0] >> 5)) / DEG_PER_RAD);
    const float accel_lsb = 32768.0f / (float(16 >> (_regs[REG_ACCEL_CONFIG0] >> 5)) * GRAVITY);
    int16_t g[3], a[3];
    make_sample(gyro_lsb, accel_lsb, g, a);
    // The packet layout is fixed, so a sensor that is powered down still fills its words, with the
    // invalid marker.
    if ((_regs[REG_PWR_MGMT0] & 0x03) == 0) {
        a[0] = a[1] = a[2] = INT16_MIN;
    }
    if ((_regs[REG_PWR_MGMT0] & 0x0C) == 0) {
        g[0] = g[1] = g[2] = INT16_MIN;
    }

    uint8_t packet[PACKET_BYTES];
    packet[0] = _bad_packet_pending ? HEADER_EMPTY : HEADER_ACCEL_GYRO_ODR_TIMESTAMP;
    _bad_packet_pending = false;
    const bool big_endian = (_regs[REG_INTF_CONFIG0] & INTF_DATA_BIG_ENDIAN) != 0;
    const int16_t words[6] = {a[0], a[1], a[2], g[0], g[1], g[2]};
    for (uint8_t i = 0; i < 6; i++) {
        const uint16_t w = uint16_t(words[i]);
        packet[1 + 2 * i] = uint8_t(big_endian ? w >> 8 : w & 0xFF);
        packet[2 + 2 * i] = uint8_t(big_endian ? w & 0xFF : w >> 8);
    }
    // 35 degrees gives 20.7, stored as 21. The clamp comes before the cast because converting an
    // out-of-range float to an integer is undefined.
    const float t = roundf((temperature() - 25.0f) * 2.07f);
    packet[13] = uint8_t(int8_t(fmaxf(-128.0f, fminf(127.0f, t))));
    // Counts packets, not time, and wraps after 65535. It advances before the full check, so a
    // refused packet leaves a gap. Its bytes are big-endian whatever INTF_CONFIG0 says.
    _timestamp = uint16_t(_timestamp + 1);
    packet[14] = uint8_t(_timestamp >> 8);
    packet[15] = uint8_t(_timestamp & 0xFF);

    // 128 packets fit. After that, bit 7 of FIFO_CONFIG refuses the new packet; without it the
    // oldest 16 bytes make way. Both count as a drop.
    if (_fifo_bytes + PACKET_BYTES > FIFO_CAPACITY) {
        if ((_regs[REG_FIFO_CONFIG] & 0x80) != 0) {
            _packets_dropped++;
            return;
        }
        for (uint8_t i = 0; i < PACKET_BYTES && !_fifo.empty(); i++) {
            _fifo.pop_front();
            _fifo_bytes--;
        }
        _packets_dropped++;
    }
    _fifo.insert(_fifo.end(), packet, packet + PACKET_BYTES);
    _fifo_bytes += PACKET_BYTES;
}

void ICM42688::on_tick(uint64_t now_us)
{
    if (stuck() || absent()) {
        return;
    }
    make_packet();
}

uint8_t ICM42688::fifo_read_byte()
{
    if (_fifo.empty()) {
        // Reading past the end gives the empty header and leaves the count at 0. Bytes that were
        // read are gone at once, even from a half-read packet.
        return HEADER_EMPTY;
    }
    const uint8_t v = _fifo.front();
    _fifo.pop_front();
    _fifo_bytes--;
    return v;
}

uint8_t ICM42688::read_register(uint8_t reg)
{
    if (absent()) {
        return 0xFF;
    }
    // Handled before the bank lookup, so the select register can be reached from every bank.
    if (reg == REG_BANK_SEL) {
        return _regs[REG_BANK_SEL];
    }
    const uint8_t bank = _regs[REG_BANK_SEL];
    if (bank != 0) {
        return bank_regs(bank)[reg];
    }
    const bool big_endian = (_regs[REG_INTF_CONFIG0] & INTF_COUNT_BIG_ENDIAN) != 0;
    switch (reg) {
    case REG_WHOAMI:
        return _whoami;
    case REG_FIFO_COUNTH:
        // Latches the count for both halves, so this register must be read before COUNTL. Three
        // packets read as 48 bytes or 3 records; big-endian 48 is 0x00, then 0x30.
        _count_latched = uint16_t((_regs[REG_INTF_CONFIG0] & INTF_COUNT_RECORDS) != 0 ? _fifo_bytes / PACKET_BYTES
                                                                                        : _fifo_bytes);
        return uint8_t(big_endian ? _count_latched >> 8 : _count_latched & 0xFF);
    case REG_FIFO_COUNTL:
        return uint8_t(big_endian ? _count_latched & 0xFF : _count_latched >> 8);
    case REG_FIFO_DATA:
        return fifo_read_byte();
    default:
        return _regs[reg];
    }
}

void ICM42688::write_register(uint8_t reg, uint8_t value)
{
    if (absent()) {
        return;
    }
    if (reg == REG_BANK_SEL) {
        _regs[REG_BANK_SEL] = uint8_t(value & 0x07);
        return;
    }
    const uint8_t bank = _regs[REG_BANK_SEL];
    if (bank != 0) {
        // Other banks only store: 0x11 resets the chip in bank 0 but is a plain register here.
        bank_regs(bank)[reg] = value;
        return;
    }
    switch (reg) {
    case REG_DEVICE_CONFIG:
        if ((value & 0x01) != 0) {
            soft_reset();
        }
        return;
    case REG_SIGNAL_PATH_RESET:
        if ((value & SIGNAL_PATH_FIFO_FLUSH) != 0) {
            fifo_flush();
        }
        return;
    case REG_WHOAMI:
    case REG_FIFO_COUNTH:
    case REG_FIFO_COUNTL:
    case REG_FIFO_DATA:
        return;
    default:
        _regs[reg] = value;
        break;
    }
    if (reg == REG_FIFO_CONFIG || reg == REG_PWR_MGMT0 || reg == REG_GYRO_CONFIG0 || reg == REG_ACCEL_CONFIG0 ||
        reg == REG_FIFO_CONFIG1) {
        update_rates();
    }
}

uint8_t ICM42688::next_register(uint8_t reg) const
{
    // Addresses from 0x2E run through both count bytes and then stay on the FIFO port. In other
    // banks 0x30 is an ordinary register and steps on.
    if (reg == REG_FIFO_DATA && _regs[REG_BANK_SEL] == 0) {
        return reg;
    }
    return uint8_t(reg + 1);
}

} // namespace chips
} // namespace zavik
