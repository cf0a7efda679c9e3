/*
 * Gives the camera back ends a common base: a derived class takes in pose and speed estimates, and
 * the shared helpers bound the errors, track resets and write the log. Derived handlers read
 * settings and hooks through the front end reference, then stamp the time of the last update.
 * Alignment and the pre-arm check are optional and have do-nothing defaults.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sensors/visual_odom/ZV_VisualOdom.h"

class ZV_VisualOdom_Backend {
public:
    explicit ZV_VisualOdom_Backend(ZV_VisualOdom &frontend);
    virtual ~ZV_VisualOdom_Backend() {}
    ZV_VisualOdom_Backend(const ZV_VisualOdom_Backend &) = delete;
    ZV_VisualOdom_Backend &operator=(const ZV_VisualOdom_Backend &) = delete;

    virtual void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                                      const Quaternion &attitude, float posErr, float angErr, uint8_t reset_counter,
                                      int8_t quality) = 0;
    virtual void handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                              uint8_t reset_counter, int8_t quality) = 0;
    // Empty by default, so a back end that keeps no alignment simply drops the request.
    virtual void request_align_yaw_to_ahrs() {}
    virtual void align_position_to_ahrs(bool align_xy, bool align_z) {}
    // Passing by default leaves failure_msg unwritten; an override that returns false fills it in
    // first.
    virtual bool pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const { return true; }

    bool healthy() const;
    uint32_t last_update_ms() const { return _last_update_ms; }
    void set_last_update_ms(uint32_t ms) { _last_update_ms = ms; }

protected:
    // The time the reset counter last changed (stamped on change).
    uint32_t get_reset_timestamp_ms(uint8_t reset_ctr);

    // The pose's errors held within their floors and ceilings.
    float constrain_pos_err(float posErr) const;
    float constrain_ang_err(float angErr) const;

    void log_pose(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &pos, const Quaternion &att,
                  float posErr, float angErr, uint8_t reset_counter, bool ignored, int8_t quality) const;
    void log_velocity(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel, uint8_t reset_counter,
                      bool ignored, int8_t quality) const;

    // Held by reference, so the front end has to outlive its back end.
    ZV_VisualOdom &_frontend;
    uint32_t _last_update_ms = 0;
    uint8_t _last_reset_counter = 0;
    uint32_t _reset_timestamp_ms = 0;
};
