/*
 * Declares the back end that needs no alignment state: it inherits the base constructor, and
 * alignment requests and the pre-arm check fall through to the base's defaults, which do nothing
 * and pass.
 */
#pragma once

#include "sensors/visual_odom/ZV_VisualOdom_Backend.h"

// Estimates passed through as they come, scaled and with their errors bounded.
class ZV_VisualOdom_MAV : public ZV_VisualOdom_Backend {
public:
    using ZV_VisualOdom_Backend::ZV_VisualOdom_Backend;

    void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                              const Quaternion &attitude, float posErr, float angErr, uint8_t reset_counter,
                              int8_t quality) override;
    void handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                      uint8_t reset_counter, int8_t quality) override;

private:
    int8_t _quality = 0;
};
