#include "vehicle/pointing_math.h"

#include <float.h>
#include <math.h>

#include "core/math/scalar.h"

namespace {

// Seconds per tracking pass: the scan steps are sized for it.
constexpr float PASS_S = 0.02f;
constexpr float FULL_TURN_CD = 36000.0f;
constexpr float HALF_TURN_CD = 18000.0f;
constexpr float QUARTER_TURN_CD = 9000.0f;
// Beyond this the swing margin stops growing (some 84 degrees up).
constexpr float MIN_COS_PITCH = 0.1f;

} // namespace

void convert_ef_to_bf(const PointingAttitude &att, float pitch, float yaw, float &bf_pitch, float &bf_yaw)
{
    bf_pitch = att.cos_roll * pitch + att.sin_roll * att.cos_pitch * yaw;
    bf_yaw = -att.sin_roll * pitch + att.cos_pitch * att.cos_roll * yaw;
}

bool convert_bf_to_ef(const PointingAttitude &att, float pitch, float yaw, float &ef_pitch, float &ef_yaw)
{
    if (fabsf(att.cos_pitch) < FLT_EPSILON) {
        return false;
    }
    ef_pitch = att.cos_roll * pitch - att.sin_roll * yaw;
    ef_yaw = (att.sin_roll / att.cos_pitch) * pitch + (att.cos_roll / att.cos_pitch) * yaw;
    return true;
}

AngleError calc_angle_error(const PointingAttitude &att, float pitch, float yaw, bool reversed)
{
    const float ahrs_pitch = att.pitch_cd;
    const float ahrs_yaw = wrap_180_cd(att.yaw_cd);
    // Whole centidegrees, as the controllers have always seen them.
    const float pitch_err = truncf(pitch - ahrs_pitch);
    const float yaw_diff = yaw - ahrs_yaw;
    float yaw_err = truncf(wrap_180_cd(yaw_diff));
    if (reversed) {
        // From the wrapped error: the unwrapped difference can be most of a turn off.
        yaw_err = truncf(yaw_err > 0.0f ? yaw_err - FULL_TURN_CD : yaw_err + FULL_TURN_CD);
    }
    AngleError e;
    convert_ef_to_bf(att, pitch_err, yaw_err, e.pitch_bf, e.yaw_bf);
    e.pitch_target_deg = pitch * 0.01f;
    e.pitch_actual_deg = ahrs_pitch * 0.01f;
    e.yaw_target_deg = yaw * 0.01f;
    e.yaw_actual_deg = ahrs_yaw * 0.01f;
    return e;
}

bool ef_yaw_direction(const PointingAttitude &att, const PointingLimits &limits, float pan_filter_out,
                      float tilt_filter_out, float target_yaw_deg)
{
    const float half_range = float(limits.yaw_range_deg) * 50.0f;
    float yaw_lower = -half_range - pan_filter_out;
    float yaw_upper = half_range - pan_filter_out;
    const float pitch_lower = float(limits.pitch_min_deg) * 100.0f - tilt_filter_out;
    const float pitch_upper = float(limits.pitch_max_deg) * 100.0f - tilt_filter_out;

    float ef_pitch;
    float ef_yaw_lower = yaw_lower;
    float ef_yaw_upper = yaw_upper;
    if (convert_bf_to_ef(att, pitch_lower, yaw_lower, ef_pitch, ef_yaw_lower) == false) {
        ef_yaw_lower = yaw_lower;
    }
    if (convert_bf_to_ef(att, pitch_upper, yaw_upper, ef_pitch, ef_yaw_upper) == false) {
        ef_yaw_upper = yaw_upper;
    }

    const float err = yaw_error_cd(att, target_yaw_deg);
    const float err_upper = err >= 0.0f ? err : err + FULL_TURN_CD;
    const float err_lower = err >= 0.0f ? err - FULL_TURN_CD : err;
    const float short_lower = ef_yaw_lower - err_lower;
    const float short_upper = err_upper - ef_yaw_upper;

    if (short_lower > 0.0f && short_upper > 0.0f) {
        if (err > 0.0f && short_lower < short_upper) {
            return true;
        }
        if (err < 0.0f && short_lower > short_upper) {
            return true;
        }
        return false;
    }
    // One way reaches. Held at a stop with the target beyond it, a mount of a full turn would
    // otherwise wait there until the target is half a turn away; the margin keeps a target
    // that sits on the stop from swinging the antenna to and fro. It is an angle across the
    // line of sight: tilted up, a yaw error points the antenna off by less, and the yaw of a
    // head looking nearly straight up is mostly noise.
    const float margin = SWING_MARGIN_CD / fmaxf(fabsf(att.cos_pitch), MIN_COS_PITCH);
    if (err > 0.0f) {
        return short_upper > margin && short_lower <= 0.0f;
    }
    if (err < 0.0f) {
        return short_lower > margin && short_upper <= 0.0f;
    }
    return false;
}

float yaw_error_cd(const PointingAttitude &att, float target_yaw_deg)
{
    return wrap_180_cd(wrap_180_cd(target_yaw_deg * 100.0f) - wrap_180_cd(att.yaw_cd));
}

bool long_way_round(int8_t &swing, float err_cd, bool start, float pan_filter_out, const PointingLimits &limits)
{
    // The travel left is judged from the filtered outputs, which lag the head by seconds: judged
    // afresh every pass, a swing would turn back halfway.
    if (swing == 0 && start) {
        swing = err_cd > 0.0f ? -1 : 1;
    }
    if (swing == 0) {
        return false;
    }
    const bool reversed = (err_cd > 0.0f ? 1 : -1) != swing;
    const float remaining = reversed ? FULL_TURN_CD - fabsf(err_cd) : fabsf(err_cd);
    const float stop = float(limits.yaw_range_deg) * 50.0f - SWING_MARGIN_CD;
    const bool at_stop = swing > 0 ? pan_filter_out >= stop : pan_filter_out <= -stop;
    if (remaining < SWING_MARGIN_CD || at_stop) {
        swing = 0;
        return false;
    }
    return reversed;
}

void update_bearing_and_distance(PointingStatus &status, const Location &own, const Location &target,
                                 int32_t target_relative_alt_cm, int8_t alt_source, bool hold_angles)
{
    if (!hold_angles && !status.manual_yaw) {
        // Degrees rounded to a hundredth.
        status.bearing_deg = truncf(own.get_bearing(target) * 5729.578f + 0.5f) * 0.01f;
    }
    status.distance_m = own.get_distance(target);
    if (alt_source == 1) {
        status.gps_alt_diff_m = float(int64_t(target.alt) - int64_t(own.alt)) * 0.01f;
    } else {
        status.gps_alt_diff_m = float(target_relative_alt_cm) * 0.01f;
    }
    if (!hold_angles && !status.manual_pitch) {
        const float h = alt_source == 0 ? status.baro_alt_diff_m : status.gps_alt_diff_m;
        status.pitch_deg = atan2f(h, status.distance_m) * 57.29578f;
    }
}

void scan_step(PointingStatus &status, const PointingLimits &limits, int16_t speed_yaw, int16_t speed_pitch)
{
    if (!status.manual_yaw) {
        const float step = float(speed_yaw) * PASS_S;
        status.bearing_deg += status.scan_yaw_reverse ? -step : step;
        if (status.bearing_deg < 0.0f) {
            status.scan_yaw_reverse = false;
        }
        if (status.bearing_deg > 360.0f && !status.scan_yaw_reverse) {
            status.scan_yaw_reverse = true;
        }
        status.bearing_deg = constrain_float(status.bearing_deg, 0.0f, 360.0f);
    }
    if (!status.manual_pitch) {
        const float step = float(speed_pitch) * PASS_S;
        const float lo = float(limits.pitch_min_deg);
        const float hi = float(limits.pitch_max_deg);
        if (status.scan_pitch_down) {
            status.pitch_deg -= step;
            if (status.pitch_deg < lo) {
                status.scan_pitch_down = false;
            }
        } else {
            status.pitch_deg += step;
            if (status.pitch_deg > hi) {
                status.scan_pitch_down = true;
            }
        }
        status.pitch_deg = constrain_float(status.pitch_deg, lo, hi);
    }
}

void pan_tilt_norm(const PointingStatus &status, const PointingLimits &limits, float yaw_trim, float pitch_trim,
                   float &pan_norm, float &tilt_norm)
{
    const float lo = float(limits.pitch_min_deg);
    const float span = float(limits.pitch_max_deg) - lo;
    if (span > 0.0f) {
        const float tilt = constrain_float(status.pitch_deg + pitch_trim, lo, float(limits.pitch_max_deg));
        tilt_norm = (tilt - lo) * 2.0f / span - 1.0f;
    } else {
        tilt_norm = 0.0f;
    }
    if (limits.yaw_range_deg > 0) {
        pan_norm = wrap_360(status.bearing_deg + yaw_trim) * 2.0f / float(limits.yaw_range_deg) - 1.0f;
    } else {
        pan_norm = 0.0f;
    }
}

bool servo_half_range_cd(int32_t range_deg, uint16_t &angle_cd)
{
    if (range_deg <= 0 || range_deg * 50 > int32_t(UINT16_MAX)) {
        return false;
    }
    angle_cd = uint16_t(range_deg * 50);
    return true;
}

float onoff_pitch_output(float pitch_error_bf, float pitch, float rate, float min_time, const PointingLimits &limits,
                         float previous)
{
    // The error is in centidegrees and the dead band in degrees: the drive stops only very
    // close to the target, as it always has.
    if (fabsf(pitch_error_bf) < rate * min_time) {
        return 0.0f;
    }
    // pitch is in centidegrees, like the limits it is held against.
    if (pitch_error_bf > 0.0f && pitch > float(limits.pitch_min_deg) * 100.0f) {
        return -QUARTER_TURN_CD;
    }
    if (pitch < float(limits.pitch_max_deg) * 100.0f) {
        return QUARTER_TURN_CD;
    }
    return previous;
}

float onoff_yaw_output(float yaw_error_bf, float rate, float min_time)
{
    const float err_deg = yaw_error_bf * 0.01f;
    if (fabsf(err_deg) < rate * min_time) {
        return 0.0f;
    }
    return err_deg > 0.0f ? HALF_TURN_CD : -HALF_TURN_CD;
}

float position_pitch_output(float current, float pid_step, const PointingLimits &limits, bool &at_limit)
{
    const float lo = float(limits.pitch_min_deg) * 100.0f;
    const float hi = float(limits.pitch_max_deg) * 100.0f;
    float out = current + pid_step;
    at_limit = false;
    if (out <= lo) {
        out = lo;
        at_limit = true;
    }
    if (out >= hi) {
        out = hi;
        at_limit = true;
    }
    return out;
}

float position_yaw_output(float current, float pid_step, const PointingLimits &limits, bool &at_limit)
{
    const float lim = float(limits.yaw_range_deg) * 50.0f;
    const float step = constrain_float(pid_step, -HALF_TURN_CD, HALF_TURN_CD);
    float out = constrain_float(current + step, -HALF_TURN_CD, HALF_TURN_CD);
    at_limit = false;
    if (out <= -lim) {
        out = -lim;
        at_limit = true;
    }
    if (out >= lim) {
        out = lim;
        at_limit = true;
    }
    return out;
}

float cr_pitch_output(float pid_out, const PointingLimits &limits)
{
    const float span = float(limits.pitch_max_deg) - float(limits.pitch_min_deg);
    const float half = span > 0.0f ? span * 50.0f : 0.0f;
    return constrain_float(pid_out, -half, half);
}

float cr_yaw_output(float pid_out, const PointingLimits &limits)
{
    const float half = limits.yaw_range_deg > 0 ? float(limits.yaw_range_deg) * 50.0f : 0.0f;
    // The pan rate command runs the other way to the tilt one.
    return constrain_float(-pid_out, -half, half);
}
