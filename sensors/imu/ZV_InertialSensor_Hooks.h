#pragma once

#include <stdint.h>

#include "core/hal/Device.h"
#include "core/math/vector3.h"

class ZV_InertialSensor;

/*
 * What the inertial sensors need from the rest of the vehicle: the AHRS (primary gyro, trim,
 * resets), the notification flags, the board's configuration-error loop and logging. The
 * vehicle installs one implementation; until it does, the AHRS is absent, flags and records go
 * nowhere, and a configuration error stops the system with a panic.
 */
class ZV_InertialSensor_Hooks {
public:
    virtual ~ZV_InertialSensor_Hooks() {}

    // AHRS. The primary gyro is asked from the bus threads, for every sample.
    virtual bool ahrs_primary_gyro(uint8_t &instance) const { return false; }
    // Trim in radians (roll, pitch, yaw).
    virtual Vector3f ahrs_get_trim() const { return Vector3f(); }
    virtual void ahrs_set_trim(const Vector3f &trim_rad) {}
    virtual void ahrs_reset_gyro_drift() {}
    virtual void ahrs_reset() {}

    // Notification flags.
    virtual void notify_initialising(bool initialising) {}
    virtual void notify_gyro_calibrated() {}

    // The endless configuration-error loop; the front end does not go on after it either way.
    virtual void config_error(const char *text);

    // Logging: whether records of the mask's bits would be written, one whole record (header
    // included; false when the logger refused it), the 10 Hz IMU records and the record of a
    // checked register found changed.
    virtual bool should_log(uint32_t mask) const { return false; }
    virtual bool write_log_record(const void *record, uint16_t size) { return false; }
    virtual void write_imu_log(const ZV_InertialSensor &ins) {}
    virtual void write_register_change(uint32_t bus_id, const ZV_HAL::Device::checkreg &reg) {}
};
