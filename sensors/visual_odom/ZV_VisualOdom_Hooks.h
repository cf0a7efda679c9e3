#pragma once

#include <stdint.h>

#include "core/math/quaternion.h"
#include "core/math/vector3.h"

/*
 * What visual odometry needs from the rest of the vehicle: the AHRS that takes its estimates
 * and whose attitude and position it aligns to, and logging. The vehicle installs one
 * implementation; until then the estimates go nowhere.
 */
class ZV_VisualOdom_Hooks {
public:
    virtual ~ZV_VisualOdom_Hooks() {}

    // External-navigation input of the AHRS (earth frame NED, metres, radians).
    virtual void ahrs_write_ext_nav_data(const Vector3f &pos, const Quaternion &att, float pos_err, float ang_err,
                                         uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms)
    {
    }
    virtual void ahrs_write_ext_nav_velocity(const Vector3f &vel, float err, uint32_t time_ms, uint16_t delay_ms) {}
    virtual void ahrs_write_body_frame_odom(float quality, const Vector3f &delta_pos, const Vector3f &delta_ang,
                                            float delta_time_s, uint32_t time_ms, uint16_t delay_ms,
                                            const Vector3f &pos_offset)
    {
    }

    // The AHRS yaw to align to: false while the AHRS is not initialised, has no yaw yet or
    // takes its yaw from external navigation.
    virtual bool ahrs_yaw_for_alignment(float &yaw_rad) const { return false; }
    virtual bool ahrs_attitude(Quaternion &att) const { return false; }
    // Relative to the origin, NED.
    virtual bool ahrs_position_NED(Vector3f &pos) const { return false; }

    virtual bool should_log() const { return false; }
    // One whole log record, header included.
    virtual void write_log_record(const void *record, uint8_t size) {}
};
