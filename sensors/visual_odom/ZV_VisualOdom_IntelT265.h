#pragma once

#include "core/math/matrix3.h"
#include "sensors/visual_odom/ZV_VisualOdom_Backend.h"

/*
 * A tracking camera: its yaw is aligned to the AHRS once (and on request), its position to
 * the AHRS's on request, and the data after a reset of its own are ignored for a second. The
 * VOXL camera keeps its position across its resets instead.
 */
class ZV_VisualOdom_IntelT265 : public ZV_VisualOdom_Backend {
public:
    static constexpr uint32_t RESET_IGNORE_MS = 1000;
    static constexpr float ATTITUDE_DIFF_MAX_DEG = 10.0f;

    ZV_VisualOdom_IntelT265(ZV_VisualOdom &frontend, bool voxl);

    void handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y, float z,
                              const Quaternion &attitude, float posErr, float angErr, uint8_t reset_counter,
                              int8_t quality) override;
    void handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                      uint8_t reset_counter, int8_t quality) override;
    void request_align_yaw_to_ahrs() override { _align_yaw = true; }
    void align_position_to_ahrs(bool align_xy, bool align_z) override;
    bool pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const override;

    float yaw_trim() const { return _yaw_trim; }

private:
    void rotate_and_correct_position(Vector3f &position) const;
    void rotate_velocity(Vector3f &velocity) const;
    void rotate_attitude(Quaternion &attitude) const;
    void align_yaw(const Vector3f &position, const Quaternion &attitude, float yaw_rad);
    bool align_yaw_to_ahrs(const Vector3f &position, const Quaternion &attitude);
    // The correction that puts the sensor's corrected position at the target's axes.
    void align_position(const Vector3f &sensor_pos, const Vector3f &target_pos, bool align_xy, bool align_z);
    bool align_position_to_ahrs(const Vector3f &sensor_pos, bool align_xy, bool align_z);
    bool should_consume_sensor_data(bool vision_position_estimate, uint8_t reset_counter);

    const bool _voxl;
    int8_t _quality = 0;
    float _yaw_trim = 0.0f;
    Quaternion _yaw_rotation;
    Quaternion _att_rotation;
    bool _use_att_rotation = false;
    Matrix3f _posvel_rotation;
    bool _use_posvel_rotation = false;
    Vector3f _pos_correction;
    bool _align_yaw = true;
    bool _align_posxy = false;
    bool _align_posz = false;
    Quaternion _attitude_last;
    bool _have_attitude = false;
    uint8_t _pos_reset_counter_last = 0;
    uint32_t _pos_reset_ignore_start_ms = 0;
    uint8_t _voxl_reset_counter_last = 0;
    Vector3f _voxl_position_last;
};
