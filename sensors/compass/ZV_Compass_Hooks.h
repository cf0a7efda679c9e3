#pragma once

#include <stdint.h>

#include "core/math/Location.h"
#include "core/math/matrix3.h"
#include "core/math/vector3.h"

class Compass;

/*
 * What the compass needs from the rest of the vehicle: attitude and position (AHRS), the
 * yaw estimator, the flying state, the battery current, the motor outputs, logging, the
 * notification flags and the CAN text log. The vehicle installs one implementation; until
 * it does, every answer is "not available" and every report goes nowhere.
 */
class ZV_Compass_Hooks {
public:
    virtual ~ZV_Compass_Hooks() {}

    // AHRS.
    virtual bool ahrs_position(Location &loc) const { return false; }
    // The AHRS body-to-earth rotation, from a bus thread: it must be a consistent copy (taken
    // under a lock or sequence counter), never a matrix the main thread is writing.
    virtual bool ahrs_attitude_snapshot(Matrix3f &dcm) const { return false; }
    // Roll and pitch in radians.
    virtual bool ahrs_roll_pitch(float &roll, float &pitch) const { return false; }
    // The compass asks the AHRS to re-read the board and sensor orientations.
    virtual void ahrs_update_orientation() {}
    // Gaussian-sum yaw estimator: yaw (rad), its variance (rad^2) and the clip count.
    virtual bool yaw_estimate(float &yaw_rad, float &yaw_variance, uint8_t &clip_count) const { return false; }

    // GPS primary position when it has at least a 3-D fix and the GPS is enabled.
    virtual bool gps_position_3d(Location &loc) const { return false; }

    // Time the vehicle has been flying, 0 when it is not.
    virtual uint32_t flying_time_ms() const { return 0; }

    // Battery current in amperes.
    virtual bool battery_current(float &amps) const { return false; }

    // Output channel of a servo function (33..36 for motors 1..4).
    virtual bool find_function_channel(uint8_t function, uint8_t &chan) const { return false; }

    // Logging.
    virtual bool should_log(uint32_t mask) const { return false; }
    virtual void write_compass_log(const Compass &compass) {}
    // ERR record; the logger drops it when it logs nothing.
    virtual void write_error(uint8_t subsystem, uint8_t code) {}

    // Notification flag: a compass calibration is running.
    virtual void set_compass_cal_running(bool running) {}
    // Notification events of the calibration. STARTED_WITHDRAWN takes back a started event
    // that has not been seen yet.
    enum class CalEvent : uint8_t { STARTED, SAVED, FAILED, CANCELLED, STARTED_WITHDRAWN };
    virtual void compass_cal_event(CalEvent event) {}

    // CAN text log (level is the CAN manager's).
    virtual void can_log_text(uint8_t level, const char *tag, const char *text) {}

    // Custom rotation 2 from roll, pitch and yaw in degrees (migrated orientation).
    virtual void set_custom_rotation_2(float roll_deg, float pitch_deg, float yaw_deg) {}

    // Samples for the calibrator of a priority position; true when one exists.
    virtual bool calibrator_sample(uint8_t position, const Vector3f &field) { return false; }
};
