/*
 * The ICM-42688 as its driver sees it over SPI: banked registers (the bank in register 0x76),
 * a soft reset, power modes, output data rates and full scales, the anti-alias filter
 * registers kept as written, and a FIFO of 16-byte packets (header 0x68, accelerometer, gyro,
 * temperature, time stamp) with its count in records or bytes and in either byte order as
 * configured. The FIFO holds 2 KiB and, in stop-on-full mode, drops what does not fit.
 */
#pragma once

#include <stdint.h>

#include <deque>

#include "sim/chips/imu/ImuChipModel.h"

namespace zavik {
namespace chips {

class ICM42688 : public ImuChipModel {
public:
    static constexpr uint8_t WHOAMI = 0x47;
    static constexpr uint8_t PACKET_BYTES = 16;
    static constexpr uint32_t FIFO_CAPACITY = 2048;

    // Bank 0 registers the tests look at.
    static constexpr uint8_t REG_INTF_CONFIG1 = 0x4D;
    static constexpr uint8_t REG_PWR_MGMT0 = 0x4E;
    static constexpr uint8_t REG_GYRO_CONFIG0 = 0x4F;
    static constexpr uint8_t REG_ACCEL_CONFIG0 = 0x50;

    explicit ICM42688(enum Rotation mounting = ROTATION_NONE);

    // Another identity, to stand for a chip the driver does not know.
    void set_identity(uint8_t whoami) { _whoami = whoami; }
    // The next packet made carries a header the driver must refuse.
    void inject_bad_packet() { _bad_packet_pending = true; }
    // A register of a bank, as the world sees it.
    uint8_t peek_bank(uint8_t bank, uint8_t reg) const;
    void poke_bank(uint8_t bank, uint8_t reg, uint8_t value);

    uint32_t fifo_flushes() const { return _fifo_flushes; }
    uint32_t fifo_packets() const { return uint32_t(_fifo_bytes / PACKET_BYTES); }
    uint32_t packets_dropped() const { return _packets_dropped; }
    uint32_t soft_resets() const { return _soft_resets; }
    // Packets per second the FIFO fills at (0 while nothing goes into it).
    float packet_rate_hz() const { return _packet_rate_hz; }

protected:
    uint8_t read_register(uint8_t reg) override;
    void write_register(uint8_t reg, uint8_t value) override;
    uint8_t next_register(uint8_t reg) const override;
    void on_tick(uint64_t now_us) override;

private:
    void soft_reset();
    void fifo_flush();
    void update_rates();
    void make_packet();
    uint8_t *bank_regs(uint8_t bank);
    uint8_t fifo_read_byte();

    // Banks 1 to 4; bank 0 is the register file.
    uint8_t _banks[4][256] = {};
    uint8_t _whoami = WHOAMI;

    std::deque<uint8_t> _fifo;
    uint32_t _fifo_bytes = 0;
    uint16_t _count_latched = 0;
    float _packet_rate_hz = 0.0f;
    bool _bad_packet_pending = false;

    uint32_t _fifo_flushes = 0;
    uint32_t _packets_dropped = 0;
    uint32_t _soft_resets = 0;
    uint16_t _timestamp = 0;
};

} // namespace chips
} // namespace zavik
