#pragma once

// A small synthetic world for the estimators: a rigid body with a true attitude and body
// rates, gravity and the Earth's field, sampled into the estimator's sensor inputs one main
// loop pass at a time, and a GPS with a settable fix.

#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "core/math/Location.h"
#include "core/math/zv_math.h"
#include "estimation/ahrs/ZV_AHRS_Hooks.h"
#include "estimation/ahrs/ZV_AHRS_Sensors.h"

namespace ahrs_test {

class SimSensors : public ZV_AHRS_Sensors {
public:
    // Truth.
    Matrix3f body_to_ned;
    Vector3f body_rate;           // rad/s
    Vector3f earth_field{200.0f, 0.0f, 400.0f};  // milligauss, NED
    float declination = 0.0f;

    // Sensor set-up.
    float loop_dt = 0.02f;
    bool have_imu = true;
    bool have_compass = true;
    uint32_t compass_period_us = 100000;
    Vector3f gyro_bias;

    // GPS, as the front end would report it.
    uint8_t fix = 0;
    uint8_t sats = 10;
    uint32_t fix_ms = 0;
    Location location;
    Vector3f velocity;
    float ground_speed = 0.0f;
    float ground_course_deg = 0.0f;

    float baro_alt_m = 0.0f;

    SimSensors();
    void set_attitude_deg(float roll, float pitch, float yaw);
    // Moves the truth by one pass (body rates integrated) and samples the sensors for it.
    void step();
    // Samples the sensors for the current truth without moving it.
    void sample();

    float ins_delta_time() const override { return have_imu ? _dt : 0.0f; }
    uint8_t ins_gyro_count() const override { return have_imu ? 1 : 0; }
    uint8_t ins_accel_count() const override { return have_imu ? 1 : 0; }
    bool ins_use_accel(uint8_t i) const override { return have_imu && i == 0; }
    bool ins_gyro_healthy(uint8_t i) const override { return have_imu && i == 0; }
    bool ins_accel_healthy(uint8_t i) const override { return have_imu && i == 0; }
    Vector3f ins_gyro(uint8_t i) const override { return _gyro; }
    Vector3f ins_accel(uint8_t i) const override { return _accel; }
    bool ins_delta_angle(uint8_t i, Vector3f &angle, float &dt) const override;
    bool ins_delta_velocity(uint8_t i, Vector3f &velocity, float &dt) const override;

    bool compass_use_for_yaw() const override { return have_compass; }
    uint32_t compass_last_update_usec() const override { return _compass_us; }
    bool compass_read() override { return have_compass; }
    float compass_heading(const Matrix3f &dcm) const override;
    Vector3f compass_field() const override { return _field; }
    float compass_declination() const override { return declination; }

    uint8_t gps_status() const override { return fix; }
    uint8_t gps_num_sats() const override { return sats; }
    uint32_t gps_last_fix_time_ms() const override { return fix_ms; }
    Location gps_location() const override { return location; }
    Vector3f gps_velocity() const override { return velocity; }
    float gps_ground_speed() const override { return ground_speed; }
    float gps_ground_course() const override { return ground_course_deg; }

    bool baro_healthy() const override { return true; }
    float baro_altitude() const override { return baro_alt_m; }
    // A barometer reading every 100 ms.
    uint32_t baro_last_update_ms() const override { return ZV_HAL::millis() / 100 * 100; }

    // Overrides the delta time of the next pass (for the zero and long-gap cases).
    void force_dt(float dt) { _dt = dt; }

private:
    float _dt = 0.0f;
    Vector3f _gyro;
    Vector3f _accel;
    Vector3f _field;
    uint32_t _compass_us = 0;
};

// What the AHRS hands the vehicle, kept.
class RecordingHooks : public ZV_AHRS_Hooks {
public:
    struct Record {
        std::vector<uint8_t> bytes;
    };
    std::vector<Record> records;
    std::vector<uint8_t> events;
    int home_messages = 0;
    int dcm_records = 0;

    void write_block(const void *record, uint16_t size) override;
    void write_event(uint8_t id) override { events.push_back(id); }
    void write_dcm(uint64_t, float, float, float) override { dcm_records++; }
    void send_home_and_origin() override { home_messages++; }
};

// Angle difference in degrees, wrapped into -180..180.
float angle_diff_deg(float a_rad, float b_rad);

} // namespace ahrs_test
