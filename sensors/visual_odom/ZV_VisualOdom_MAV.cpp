/*
 * Forwards external pose and velocity estimates to the AHRS without aligning them. Each handler
 * compares the sample's quality with the front end's minimum, sends it on if it reaches that, and
 * logs it either way with the outcome. Both stamp the update time from the local clock, even for a
 * rejected sample.
 */
#include "sensors/visual_odom/ZV_VisualOdom_MAV.h"

#include "core/hal/system.h"

void ZV_VisualOdom_MAV::handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                             const Quaternion &attitude, float posErr, float angErr,
                                             uint8_t reset_counter, int8_t quality)
{
    const float scale = _frontend.get_pos_scale();
    const Vector3f pos(x * scale, y * scale, z * scale);
    // Bounded before the quality test, so the log shows the same errors the AHRS gets.
    posErr = constrain_pos_err(posErr);
    angErr = constrain_ang_err(angErr);
    _quality = quality;
    const bool consume = quality >= _frontend.get_quality_min();
    if (consume) {
        _frontend.hooks().ahrs_write_ext_nav_data(pos, attitude, posErr, angErr, time_ms, _frontend.get_delay_ms(),
                                                  get_reset_timestamp_ms(reset_counter));
    }
    log_pose(remote_time_us, time_ms, pos, attitude, posErr, angErr, reset_counter, !consume, quality);
    _last_update_ms = ZV_HAL::millis();
}

void ZV_VisualOdom_MAV::handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                                     uint8_t reset_counter, int8_t quality)
{
    // The reset counter plays no part in accepting a velocity; it goes to the log alone.
    const bool consume = quality >= _frontend.get_quality_min();
    if (consume) {
        _frontend.hooks().ahrs_write_ext_nav_velocity(vel, _frontend.get_vel_noise(), time_ms,
                                                      _frontend.get_delay_ms());
    }
    log_velocity(remote_time_us, time_ms, vel, reset_counter, !consume, quality);
    _last_update_ms = ZV_HAL::millis();
}
