/*
 * The arithmetic of pointing, free of the vehicle's objects so that it can be checked alone:
 * frame conversions, angle errors, the long-way-round decision, the scan step, the servo laws'
 * output rules and the normalised pan/tilt outputs. Angles are centidegrees unless named
 * otherwise.
 */
#pragma once

#include <stdint.h>

#include "core/math/Location.h"

// The unit's attitude as the pointing laws use it.
struct PointingAttitude {
    float cos_roll = 1.0f;
    float sin_roll = 0.0f;
    float cos_pitch = 1.0f;
    float pitch_cd = 0.0f;
    float yaw_cd = 0.0f;
};

// The mount's travel, from YAW_RANGE, PITCH_MIN and PITCH_MAX (degrees).
struct PointingLimits {
    int16_t yaw_range_deg = 360;
    int16_t pitch_min_deg = -90;
    int16_t pitch_max_deg = 90;
};

// The pointing solution and the flags the modes keep with it.
struct PointingStatus {
    float bearing_deg = 0.0f;
    float distance_m = 0.0f;
    float pitch_deg = 0.0f;
    float pitch_error_bf = 0.0f;
    float yaw_error_bf = 0.0f;
    float baro_alt_diff_m = 0.0f;
    float gps_alt_diff_m = 0.0f;
    float baro_alt_offset_m = 0.0f;
    bool manual_yaw = false;
    bool manual_pitch = false;
    bool baro_recalibrated = false;
    bool scan_pitch_down = false;
    bool scan_yaw_reverse = false;
    // The pan's turn the long way round while it lasts: +1 clockwise, -1 anticlockwise.
    int8_t yaw_swing = 0;
};

// What calc_angle_error finds: the body-frame errors and, for the controllers' records,
// target and actual angles in degrees.
struct AngleError {
    float pitch_bf;
    float yaw_bf;
    float pitch_target_deg;
    float pitch_actual_deg;
    float yaw_target_deg;
    float yaw_actual_deg;
};

void convert_ef_to_bf(const PointingAttitude &att, float pitch, float yaw, float &bf_pitch, float &bf_yaw);
// False, outputs untouched, when the unit stands on its end (cos pitch near zero).
bool convert_bf_to_ef(const PointingAttitude &att, float pitch, float yaw, float &ef_pitch, float &ef_yaw);

// reversed: go the long way round to the target yaw.
AngleError calc_angle_error(const PointingAttitude &att, float pitch, float yaw, bool reversed);

// The short-way yaw error from the unit's yaw to a target yaw (degrees), centidegrees.
float yaw_error_cd(const PointingAttitude &att, float target_yaw_deg);

// True when the pan axis should go the long way round to the target yaw (bearing plus trim,
// degrees): when the target lies outside the arc it can still reach either way and the long
// way is the shorter shortfall, or when the short way ends at a stop more than SWING_MARGIN_CD
// (across the line of sight, so more in yaw the higher the unit looks) short of the target
// while the long way reaches it. The filter outputs are the pan and tilt servo outputs,
// centidegrees.
constexpr float SWING_MARGIN_CD = 500.0f;
bool ef_yaw_direction(const PointingAttitude &att, const PointingLimits &limits, float pan_filter_out,
                      float tilt_filter_out, float target_yaw_deg);

// Whether this pass goes the long way: a swing that `start` begins goes on in its direction
// until the antenna is within SWING_MARGIN_CD of the target, or until the filtered pan output
// has come to the stop the swing turns towards (the target is not to be found that way).
// err_cd: yaw_error_cd.
bool long_way_round(int8_t &swing, float err_cd, bool start, float pan_filter_out, const PointingLimits &limits);

// The bearing, distance and elevation from the unit to the target's estimated position.
// hold_angles (scanning) keeps bearing and pitch; the manual flags keep their angle.
// alt_source: 0 the pressure difference, 1 the positions, 2 the target's own relative altitude.
void update_bearing_and_distance(PointingStatus &status, const Location &own, const Location &target,
                                 int32_t target_relative_alt_cm, int8_t alt_source, bool hold_angles);

// One 50 Hz step of the scan pattern (speeds in degrees per second).
void scan_step(PointingStatus &status, const PointingLimits &limits, int16_t speed_yaw, int16_t speed_pitch);

// get_pan_tilt_norm: -1..1 over the travel. An axis whose range is empty or inverted reads 0.
void pan_tilt_norm(const PointingStatus &status, const PointingLimits &limits, float yaw_trim, float pitch_trim,
                   float &pan_norm, float &tilt_norm);

// The servo angle of a travel of range_deg, as the servo channels take it (centidegrees for
// either side of centre). False for a range that is not positive or does not fit.
bool servo_half_range_cd(int32_t range_deg, uint16_t &angle_cd);

// On-off laws: the scaled output, or `previous` where the law leaves it.
float onoff_pitch_output(float pitch_error_bf, float pitch, float rate, float min_time, const PointingLimits &limits,
                         float previous);
float onoff_yaw_output(float yaw_error_bf, float rate, float min_time);

// Position laws: the new output clamped to lo..hi; at_limit when it reached either end.
float position_pitch_output(float current, float pid_step, const PointingLimits &limits, bool &at_limit);
float position_yaw_output(float current, float pid_step, const PointingLimits &limits, bool &at_limit);

// Continuous-rotation laws: the rate command limited to the axis's half travel.
float cr_pitch_output(float pid_out, const PointingLimits &limits);
float cr_yaw_output(float pid_out, const PointingLimits &limits);
