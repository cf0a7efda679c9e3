/*
 * Declares the driver object for one chip, which holds both a gyro and an accelerometer behind a
 * single device handle. Objects come only from probe, as the constructor is private; start then
 * completes the configuration and update is called from the front end. The scales, rate and
 * instance numbers are written during set-up and afterwards read by the periodic FIFO callback.
 */
#pragma once

#include <stdint.h>

#include "core/filters/LowPassFilter2p.h"
#include "core/hal/ZV_HAL.h"
#include "sensors/imu/ZV_InertialSensor_Backend.h"

/*
 * The family of Invensense chips of the third register generation. The identity register
 * selects one of seven chip types, which differ in scales, register banking and filter set-up;
 * the FIFO of 16-byte packets is read every backend period in the bus thread.
 */
class ZV_InertialSensor_Invensensev3 : public ZV_InertialSensor_Backend {
public:
    // Chip types by the identity that selects them.
    enum class ChipType : uint8_t {
        // The values index the table of chip constants in the source file, so a new type needs a
        // row at the same position.
        Id3B = 0,
        Id47 = 1,
        Id42 = 2,
        Id33 = 3,
        Id6F = 4,
        Id67 = 5,
        IndirectE9 = 6,
    };

    static constexpr uint16_t FIFO_BUFFER_BYTES = 128;
    static constexpr uint8_t PACKET_BYTES = 16;
    // 128 / 16 = 8 packets for each bus read.
    static constexpr uint8_t PACKETS_PER_READ = FIFO_BUFFER_BYTES / PACKET_BYTES;

    static ZV_InertialSensor_Backend *probe(ZV_InertialSensor &imu, ZV_HAL::OwnPtr<ZV_HAL::Device> dev,
                                            enum Rotation rotation);
    ~ZV_InertialSensor_Invensensev3() override;

    void update() override;
    void start() override;
    void accumulate() override {}
    bool get_output_banner(char *banner, uint8_t banner_len) override;

    ChipType chip_type() const { return _inv_type; }
    // Reads 1000 until start has chosen the real rate.
    uint16_t backend_rate_hz() const { return _backend_rate_hz; }

private:
    // Anti-alias filter settings of one sensor.
    struct AntiAliasFilter {
        uint8_t delta;
        // Close to the square of delta, and at most 12 bits wide, because its upper part shares a
        // register with bitshift.
        uint16_t delta_sqr;
        uint8_t bitshift;
    };

    ZV_InertialSensor_Invensensev3(ZV_InertialSensor &imu, ZV_HAL::OwnPtr<ZV_HAL::Device> dev,
                                   enum Rotation rotation);

    // The set-up helpers down to set_filter_and_scaling_indirect expect the bus semaphore to be
    // held by their caller, hardware_init or start.
    bool hardware_init();
    bool check_whoami();
    bool init_chip_specific();
    void fifo_reset();
    bool enable_fast_sampling();
    void set_filter_and_scaling();
    void set_filter_and_scaling_banked_42670();
    void set_filter_and_scaling_indirect();
    void read_fifo();
    bool accumulate_samples(uint8_t n_samples);
    void check_registers();

    uint8_t register_read(uint8_t reg);
    void register_write(uint8_t reg, uint8_t value, bool checked = false);
    uint8_t register_read_bank(uint8_t bank, uint8_t reg);
    void register_write_bank(uint8_t bank, uint8_t reg, uint8_t value);
    uint8_t register_read_indirect(uint16_t address);
    void register_write_indirect(uint16_t address, uint8_t value);
    void pause_us(uint16_t us);

    // Owned by this object and released with it.
    ZV_HAL::OwnPtr<ZV_HAL::Device> _dev;
    uint8_t _gyro_instance = 0;
    uint8_t _accel_instance = 0;
    uint8_t _fifo_config = 7;
    float _temp_sensitivity = 0.4830918f;
    float _temp_zero = 25.0f;
    float _accel_scale = 0.0047884034f;
    float _gyro_scale = 0.0010652643f;
    // Keeps the largest reading within 16 bits: 313.8 m/s/s times 104 is about 32636, just under
    // 32767.
    int16_t _accel_raw_multiplier = 104;
    enum Rotation _rotation;
    bool _fast_sampling = false;
    uint16_t _backend_rate_hz = 1000;
    uint32_t _backend_period_us = 1000;
    ZV_HAL::Device::PeriodicHandle _periodic_handle = nullptr;
    // Null until start allocates it, which the destructor relies on.
    uint8_t *_fifo_buffer = nullptr;
    ChipType _inv_type = ChipType::Id47;
    LowPassFilter2pFloat _temp_filter;
    float _temp_filtered = 0.0f;
};
