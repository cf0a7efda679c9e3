/*
 * Turns a tracking camera's poses and velocities into the AHRS's frame before passing them on.
 * Each pose first settles any pending alignment, which updates a yaw trim and a position
 * correction, and is then rotated, shifted, gated and logged. Velocities use the same yaw rotation
 * and the same ignore period, but start neither an alignment nor an ignore period. The last
 * corrected attitude is kept for the pre-arm comparison with the AHRS.
 */
#include "sensors/visual_odom/ZV_VisualOdom_IntelT265.h"

#include <math.h>
#include <stdio.h>

#include "core/hal/system.h"
#include "core/math/zv_math.h"

ZV_VisualOdom_IntelT265::ZV_VisualOdom_IntelT265(ZV_VisualOdom &frontend, bool voxl)
    : ZV_VisualOdom_Backend(frontend), _voxl(voxl)
{
    _posvel_rotation.identity();
}

// The correction is an offset in the already rotated frame, so it is added last; added before the
// rotation, it would be turned with the position.
void ZV_VisualOdom_IntelT265::rotate_and_correct_position(Vector3f &position) const
{
    if (_use_posvel_rotation) {
        position = _posvel_rotation * position;
    }
    position += _pos_correction;
}

// Takes no correction: a constant position offset does not alter a velocity.
void ZV_VisualOdom_IntelT265::rotate_velocity(Vector3f &velocity) const
{
    if (_use_posvel_rotation) {
        velocity = _posvel_rotation * velocity;
    }
}

// The mounting rotation multiplies from the right, on the sensor's side, and the yaw trim from the
// left, about the earth's vertical axis. Swapping the sides would give another attitude whenever
// the vehicle is tilted.
void ZV_VisualOdom_IntelT265::rotate_attitude(Quaternion &attitude) const
{
    if (_use_att_rotation) {
        attitude *= _att_rotation;
    }
    if (!is_zero(_yaw_trim)) {
        attitude = _yaw_rotation * attitude;
    }
}

// Takes the raw scaled position and raw attitude, since the trim worked out here replaces the old
// one rather than adding to it.
void ZV_VisualOdom_IntelT265::align_yaw(const Vector3f &position, const Quaternion &attitude, float yaw_rad)
{
    const enum Rotation orientation = _frontend.get_orientation();
    // Reset to identity first, so that the product below also holds for a sensor with no mounting
    // rotation.
    _att_rotation.initialise();
    _use_att_rotation = orientation != ROTATION_NONE;
    if (_use_att_rotation) {
        _att_rotation.from_rotation(orientation);
        _att_rotation.invert();
    }
    const Quaternion sensor_att = attitude * _att_rotation;
    const float sensor_yaw = sensor_att.get_euler_yaw();

    // With the sensor at 350 degrees and the AHRS at 10, the difference of -340 wraps to a trim of
    // 20; the message then wraps 370 back to 10.
    const float new_trim = wrap_2PI(yaw_rad - sensor_yaw);
    ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "VisOdom: yaw shifted %d to %d deg",
                             int(lroundf(degrees(new_trim - _yaw_trim))),
                             int(lroundf(wrap_360(degrees(sensor_yaw + new_trim)))));
    _yaw_trim = new_trim;
    _yaw_rotation.from_euler(0.0f, 0.0f, _yaw_trim);

    // The reported position keeps where it was: the new rotation's change goes into the
    // correction.
    Vector3f pos_old = position;
    // Has to run before the matrix is replaced, as it needs the old rotation. For a raw x of 10
    // and a trim going from 0 to 180 degrees, old x is 10 and new x is -10, so the correction
    // grows by 20 and the output stays at 10.
    rotate_and_correct_position(pos_old);
    _posvel_rotation.from_euler(0.0f, 0.0f, _yaw_trim);
    _use_posvel_rotation = !is_zero(_yaw_trim);
    Vector3f pos_new = position;
    rotate_and_correct_position(pos_new);
    _pos_correction += pos_old - pos_new;
}

// On false nothing has changed, so the caller can leave its request pending.
bool ZV_VisualOdom_IntelT265::align_yaw_to_ahrs(const Vector3f &position, const Quaternion &attitude)
{
    float yaw;
    if (!_frontend.hooks().ahrs_yaw_for_alignment(yaw)) {
        return false;
    }
    align_yaw(position, attitude, yaw);
    return true;
}

void ZV_VisualOdom_IntelT265::align_position(const Vector3f &sensor_pos, const Vector3f &target_pos, bool align_xy,
                                             bool align_z)
{
    Vector3f corrected = sensor_pos;
    rotate_and_correct_position(corrected);
    // Measured from the output under the present correction, hence the += below: an output z of -2
    // with a target of -5 moves the correction by -3. Axes not asked for keep theirs.
    const Vector3f diff = target_pos - corrected;
    if (align_xy) {
        _pos_correction.x += diff.x;
        _pos_correction.y += diff.y;
    }
    if (align_z) {
        _pos_correction.z += diff.z;
    }
}

bool ZV_VisualOdom_IntelT265::align_position_to_ahrs(const Vector3f &sensor_pos, bool align_xy, bool align_z)
{
    Vector3f ahrs_pos;
    if (!_frontend.hooks().ahrs_position_NED(ahrs_pos)) {
        return false;
    }
    align_position(sensor_pos, ahrs_pos, align_xy, align_z);
    return true;
}

void ZV_VisualOdom_IntelT265::align_position_to_ahrs(bool align_xy, bool align_z)
{
    // Requests add up: one for xy and a later one for z are both served by the next pose for which
    // the AHRS has a position.
    _align_posxy |= align_xy;
    _align_posz |= align_z;
}

// Called for both message kinds, but a velocity passes false and so its reset counter is not
// looked at; it just obeys the period a pose started.
bool ZV_VisualOdom_IntelT265::should_consume_sensor_data(bool vision_position_estimate, uint8_t reset_counter)
{
    if (_voxl) {
        return true;
    }
    const uint32_t now_ms = ZV_HAL::millis();
    if (vision_position_estimate && reset_counter != _pos_reset_counter_last) {
        _pos_reset_counter_last = reset_counter;
        // 0 means no ignore period.
        _pos_reset_ignore_start_ms = now_ms != 0 ? now_ms : 1;
    }
    // Unsigned subtraction stays right when the millisecond clock wraps. A period begun at 5000
    // still holds at 6000 and ends at 6001.
    if (_pos_reset_ignore_start_ms != 0 && now_ms - _pos_reset_ignore_start_ms > RESET_IGNORE_MS) {
        _pos_reset_ignore_start_ms = 0;
    }
    return _pos_reset_ignore_start_ms == 0;
}

void ZV_VisualOdom_IntelT265::handle_pose_estimate(uint64_t remote_time_us, uint32_t time_ms, float x, float y,
                                                   float z, const Quaternion &attitude, float posErr, float angErr,
                                                   uint8_t reset_counter, int8_t quality)
{
    const float scale = _frontend.get_pos_scale();
    Vector3f pos(x * scale, y * scale, z * scale);
    Quaternion att = attitude;

    // Runs before _voxl_position_last is overwritten below: the first pose after a reset is made
    // to come out at the last position sent before it, even if no AHRS yaw was available.
    if (_voxl && reset_counter != _voxl_reset_counter_last) {
        ZV_HAL::send_status_text(MAV_SEVERITY_WARNING, "VisOdom: reset");
        align_yaw_to_ahrs(pos, attitude);
        align_position(pos, _voxl_position_last, true, true);
        _voxl_reset_counter_last = reset_counter;
    }
    // Cleared on success alone, so each pose tries again until the AHRS offers a yaw.
    if (_align_yaw && align_yaw_to_ahrs(pos, attitude)) {
        _align_yaw = false;
    }
    if ((_align_posxy || _align_posz) && align_position_to_ahrs(pos, _align_posxy, _align_posz)) {
        _align_posxy = false;
        _align_posz = false;
    }

    // Follows the alignments because they expect the uncorrected position; correcting earlier
    // would apply the rotation and offset twice.
    rotate_and_correct_position(pos);
    rotate_attitude(att);
    if (_voxl) {
        _voxl_position_last = pos;
        _voxl_reset_counter_last = reset_counter;
    }
    posErr = constrain_pos_err(posErr);
    angErr = constrain_ang_err(angErr);
    _quality = quality;

    // The reset check stands first so that a low-quality pose still starts the ignore period; the
    // other way round, && would skip it.
    const bool consume = should_consume_sensor_data(true, reset_counter) && quality >= _frontend.get_quality_min();
    if (consume) {
        _frontend.hooks().ahrs_write_ext_nav_data(pos, att, posErr, angErr, time_ms, _frontend.get_delay_ms(),
                                                  get_reset_timestamp_ms(reset_counter));
    }
    log_pose(remote_time_us, time_ms, pos, att, posErr, angErr, reset_counter, !consume, quality);
    // Stored for ignored poses too, after rotation, so the pre-arm check compares what the AHRS
    // would be given.
    _attitude_last = att;
    _have_attitude = true;
    _last_update_ms = ZV_HAL::millis();
}

void ZV_VisualOdom_IntelT265::handle_vision_speed_estimate(uint64_t remote_time_us, uint32_t time_ms,
                                                           const Vector3f &vel, uint8_t reset_counter,
                                                           int8_t quality)
{
    Vector3f velocity = vel;
    rotate_velocity(velocity);
    const bool consume = should_consume_sensor_data(false, reset_counter) && quality >= _frontend.get_quality_min();
    if (consume) {
        _frontend.hooks().ahrs_write_ext_nav_velocity(velocity, _frontend.get_vel_noise(), time_ms,
                                                      _frontend.get_delay_ms());
    }
    log_velocity(remote_time_us, time_ms, velocity, reset_counter, !consume, quality);
    _last_update_ms = ZV_HAL::millis();
}

// Reports the first failure found. A difference of exactly 10 degrees passes, and the limit is
// also written out in the message texts, which have to follow ATTITUDE_DIFF_MAX_DEG.
bool ZV_VisualOdom_IntelT265::pre_arm_check(char *failure_msg, uint8_t failure_msg_len) const
{
    if (!healthy()) {
        snprintf(failure_msg, failure_msg_len, "not healthy");
        return false;
    }
    Quaternion ahrs_att;
    if (!_frontend.hooks().ahrs_attitude(ahrs_att)) {
        snprintf(failure_msg, failure_msg_len, "waiting for AHRS attitude");
        return false;
    }
    const float rp_diff_deg = degrees(ahrs_att.roll_pitch_difference(_attitude_last));
    if (rp_diff_deg > ATTITUDE_DIFF_MAX_DEG) {
        snprintf(failure_msg, failure_msg_len, "roll/pitch diff %4.1f deg (>10)", (double)rp_diff_deg);
        return false;
    }
    const float yaw_diff_deg = fabsf(degrees(ahrs_att.angular_difference(_attitude_last).get_euler_yaw()));
    if (yaw_diff_deg > ATTITUDE_DIFF_MAX_DEG) {
        snprintf(failure_msg, failure_msg_len, "yaw diff %4.1f deg (>10)", (double)yaw_diff_deg);
        return false;
    }
    return true;
}
