/*
 * The BMI270 as its driver sees it over SPI: the chip starts in I2C mode and the first
 * transaction after power-up or a soft reset only switches it to SPI; a read clocks one dummy
 * byte before the data; the feature configuration must be loaded (with advanced power save
 * off) before the chip reports itself initialised; samples go into a headered FIFO at the
 * configured rates, a frame read only in part is read again next time, and an empty FIFO
 * reads as the over-read marker 0x80.
 */
#pragma once

#include <stdint.h>

#include <deque>

#include "sim/chips/imu/ImuChipModel.h"

namespace zavik {
namespace chips {

class BMI270 : public ImuChipModel {
public:
    static constexpr uint8_t CHIP_ID = 0x24;
    static constexpr uint16_t CONFIG_FILE_BYTES = 328;
    static constexpr uint32_t FIFO_CAPACITY = 6144;
    // After a soft reset the chip answers nothing for this long.
    static constexpr uint32_t RESET_BUSY_US = 2000;

    // Registers the tests look at.
    static constexpr uint8_t REG_ERR = 0x02;
    static constexpr uint8_t REG_INTERNAL_STATUS = 0x21;
    static constexpr uint8_t REG_ACC_CONF = 0x40;
    static constexpr uint8_t REG_GYR_CONF = 0x42;
    static constexpr uint8_t REG_PWR_CTRL = 0x7D;

    // The board mounts it turned: the driver's rotation takes its axes to the body.
    explicit BMI270(enum Rotation mounting = ROTATION_ROLL_180_YAW_270);

    // The configuration load ends in an error however it is done.
    void set_config_load_fails(bool fails) { _config_load_fails = fails; }
    // The chip reports an overfilled FIFO until the FIFO is flushed.
    void inject_fifo_overflow();
    // An invalid frame header at the end of the FIFO.
    void inject_bad_frame();
    // Frames at once, as when reads were missed: of both sensors, or of the accelerometer alone.
    void inject_backlog(uint16_t frames);
    void inject_accel_frames(uint16_t frames);

    uint32_t soft_resets() const { return _soft_resets; }
    uint32_t fifo_flushes() const { return _fifo_flushes; }
    uint32_t fifo_bytes() const { return _fifo_bytes; }
    uint32_t frames_dropped() const { return _frames_dropped; }
    // Samples of each sensor put into the FIFO.
    uint32_t gyro_samples_queued() const { return _gyro_samples_queued; }
    uint32_t accel_samples_queued() const { return _accel_samples_queued; }
    // Bytes read from the FIFO data register in the last transaction that read it, and the most.
    uint32_t last_fifo_burst() const { return _last_fifo_burst; }
    uint32_t longest_fifo_burst() const { return _longest_fifo_burst; }
    bool initialised() const { return _regs[REG_INTERNAL_STATUS] == 0x01; }
    // Frames per second the FIFO fills at (0 while nothing goes into it).
    float frame_rate_hz() const { return _frame_rate_hz; }

protected:
    void on_tick(uint64_t now_us) override;

private:
    struct Frame {
        uint8_t length;
        uint8_t bytes[13];
    };

    void select() override;
    uint8_t exchange(uint8_t mosi) override;
    void deselect() override;

    uint8_t chip_read(uint8_t reg);
    void chip_write(uint8_t reg, uint8_t value);
    void soft_reset();
    void fifo_flush();
    bool push_frame(const Frame &frame);
    void make_frame(bool gyro, bool accel);
    void update_rates();
    uint8_t fifo_read_byte();
    float accel_rate_hz() const;
    float gyro_rate_hz() const;

    // SPI transaction.
    bool _spi_mode = false;
    uint64_t _busy_until_us = 0;
    bool _txn_ignored = false;
    uint8_t _txn_index = 0;
    bool _txn_reading = false;
    uint8_t _txn_reg = 0;
    uint32_t _txn_fifo_bytes = 0;
    bool _txn_overread = false;
    uint8_t _fifo_length_high = 0;
    int16_t _temperature_latched = 0;

    // FIFO.
    std::deque<Frame> _fifo;
    uint32_t _fifo_bytes = 0;
    uint8_t _front_offset = 0;
    float _frame_rate_hz = 0.0f;
    float _accel_phase = 0.0f;
    float _gyro_phase = 0.0f;
    float _accel_step = 0.0f;
    float _gyro_step = 0.0f;

    uint16_t _config_bytes = 0;
    bool _config_load_fails = false;
    uint32_t _soft_resets = 0;
    uint32_t _fifo_flushes = 0;
    uint32_t _frames_dropped = 0;
    uint32_t _gyro_samples_queued = 0;
    uint32_t _accel_samples_queued = 0;
    uint32_t _last_fifo_burst = 0;
    uint32_t _longest_fifo_burst = 0;
};

} // namespace chips
} // namespace zavik
