// Lock-step runs of the inertial sensors on the simulated board: the board's SPI devices with
// the chip models on the buses named in its device table.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "platform/board/SPIDevice.h"
#include "sensors/imu/ZV_InertialSensor.h"
#include "sensors/imu/ZV_InertialSensor_Backend.h"
#include "sensors/imu/ZV_InertialSensor_Hooks.h"
#include "sim/chips/imu/BMI270.h"
#include "sim/chips/imu/ICM42688.h"

namespace imu_test {

// Status texts sent since the fixture started, as "severity:text".
std::vector<std::string> &status_texts();
bool has_text(const std::string &text);

// A console that keeps what is printed.
class CaptureConsole : public Empty::UARTDriver {
public:
    std::string text;
    uint32_t txspace() override { return 4096; }

protected:
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        text.append(reinterpret_cast<const char *>(buffer), size);
        return size;
    }
};

// The vehicle's side, recorded.
class RecordingHooks : public ZV_InertialSensor_Hooks {
public:
    std::vector<std::string> config_errors;
    std::vector<ZV_HAL::Device::checkreg> register_changes;
    Vector3f trim;
    int trims_set = 0;
    int gyro_drift_resets = 0;
    int ahrs_resets = 0;
    bool initialising = false;
    int gyro_calibrated = 0;
    int primary_gyro = -1;

    bool ahrs_primary_gyro(uint8_t &instance) const override
    {
        if (primary_gyro < 0) {
            return false;
        }
        instance = uint8_t(primary_gyro);
        return true;
    }
    Vector3f ahrs_get_trim() const override { return trim; }
    void ahrs_set_trim(const Vector3f &t) override
    {
        trim = t;
        trims_set++;
    }
    void ahrs_reset_gyro_drift() override { gyro_drift_resets++; }
    void ahrs_reset() override { ahrs_resets++; }
    void notify_initialising(bool on) override { initialising = on; }
    void notify_gyro_calibrated() override { gyro_calibrated++; }
    void config_error(const char *text) override { config_errors.push_back(text); }
    void write_register_change(uint32_t bus_id, const ZV_HAL::Device::checkreg &reg) override
    {
        register_changes.push_back(reg);
    }

    // The log: every record accepted, unless refuse says no (as a full buffer does).
    bool logging = true;
    std::function<bool(const uint8_t *record, uint16_t size)> refuse;
    std::vector<std::vector<uint8_t>> records;
    bool should_log(uint32_t mask) const override { return logging; }
    bool write_log_record(const void *record, uint16_t size) override
    {
        const uint8_t *bytes = static_cast<const uint8_t *>(record);
        if (!logging || (refuse && refuse(bytes, size))) {
            return false;
        }
        records.emplace_back(bytes, bytes + size);
        return true;
    }
};

// Runs body as the board's main thread; the run ends when it returns.
int run(std::function<void()> body);
uint64_t now_us();
// A thread running fn, which must outlive the run.
zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio);

/*
 * A powered board with both IMUs on their buses and a front end built for the test (not
 * started: a test calls init itself, inside run).
 */
class ImuFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The front end with INS_GYR_CAL off, so that init does not calibrate.
    ZV_InertialSensor &make_ins(bool gyro_cal_at_start = false);
    // Front end parameters by name within the INS group (no root table in these tests).
    void set_param(const char *name, float value);
    float get_param(const char *name);
    void set_vector_param(const char *name, const Vector3f &value);

    zavik::chips::BMI270 bmi270;
    zavik::chips::ICM42688 icm42688;
    ChibiOS::SPIDeviceManager spi_mgr;
    CaptureConsole console;
    RecordingHooks hooks;
    ZV_InertialSensor *ins = nullptr;

private:
    ZV_HAL::SPIDeviceManager *_saved_spi = nullptr;
    ZV_HAL::UARTDriver *_saved_console = nullptr;
};

// A driver with nothing behind it: the test hands it raw samples.
class TestBackend : public ZV_InertialSensor_Backend {
public:
    static constexpr uint16_t RATE_HZ = 1600;

    TestBackend(ZV_InertialSensor &imu, uint8_t count) : ZV_InertialSensor_Backend(imu), _count(count) {}

    void start() override
    {
        for (uint8_t k = 0; k < _count; k++) {
            _imu.register_gyro(gyro_instance[k], RATE_HZ, 0x100u + k);
            _imu.register_accel(accel_instance[k], RATE_HZ, 0x100u + k);
        }
    }
    void update() override
    {
        for (uint8_t k = 0; k < _count; k++) {
            update_accel(accel_instance[k]);
            update_gyro(gyro_instance[k]);
        }
    }

    void gyro(uint8_t k, Vector3f g)
    {
        _rotate_and_correct_gyro(gyro_instance[k], g);
        _notify_new_gyro_raw_sample(gyro_instance[k], g);
    }
    void accel(uint8_t k, Vector3f a)
    {
        _rotate_and_correct_accel(accel_instance[k], a);
        _notify_new_accel_raw_sample(accel_instance[k], a);
    }
    void orient(uint8_t k, enum Rotation r)
    {
        _set_gyro_orientation(gyro_instance[k], r);
        _set_accel_orientation(accel_instance[k], r);
    }

    void count_errors(uint8_t k)
    {
        _inc_gyro_error_count(gyro_instance[k]);
        _inc_accel_error_count(accel_instance[k]);
    }

    uint8_t gyro_instance[2] = {};
    uint8_t accel_instance[2] = {};

private:
    uint8_t _count;
};

inline void expect_near(const Vector3f &a, const Vector3f &b, float tol)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// The body frame the models report at rest.
inline Vector3f gravity_at_rest()
{
    return Vector3f(0.0f, 0.0f, -ZV_InertialSensor::GRAVITY_MSS);
}

} // namespace imu_test
