#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "sensors/imu/ZV_InertialSensor_Backend.h"

/*
 * The BMI270 on SPI: configured for 1.6 kHz gyro and accelerometer samples in a headered FIFO,
 * read every 625 us in the bus thread.
 */
class ZV_InertialSensor_BMI270 : public ZV_InertialSensor_Backend {
public:
    static constexpr uint8_t DEVTYPE = 0x38;
    static constexpr uint16_t SAMPLE_RATE_HZ = 1600;
    static constexpr uint32_t FIFO_PERIOD_US = 625;
    // Bytes read from the FIFO per callback.
    static constexpr uint16_t FIFO_READ_MAX = 104;
    static constexpr float ACCEL_SCALE = 0.0047884034f;
    static constexpr float GYRO_SCALE = 0.0010652969f;

    // Null without a device or when the chip does not come up.
    static ZV_InertialSensor_Backend *probe(ZV_InertialSensor &imu, ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev,
                                            enum Rotation rotation);

    void update() override;
    void start() override;

    // The chip's feature configuration, written once at start-up (register number first).
    static const uint8_t maximum_fifo_config_file[329];

private:
    ZV_InertialSensor_BMI270(ZV_InertialSensor &imu, ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev, enum Rotation rotation);

    bool init();
    void read_fifo();
    void fifo_reset();
    void parse_frames(const uint8_t *data, uint16_t length);
    void parse_accel_frame(const uint8_t *data);
    void parse_gyro_frame(const uint8_t *data);
    void read_temperature();
    void count_read_error();

    // A read clocks out the register, one dummy byte, then the data.
    bool read_registers(uint8_t reg, uint8_t *data, uint8_t len);
    // Written and read back, up to 8 attempts.
    bool write_register(uint8_t reg, uint8_t value);

    ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> _dev;
    ZV_HAL::Device::PeriodicHandle _periodic_handle = nullptr;
    enum Rotation _rotation;
    uint8_t _accel_instance = 0;
    uint8_t _gyro_instance = 0;
    uint8_t _temperature_counter = 0;
};
