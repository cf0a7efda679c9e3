/*
 * The vehicle's own scalar parameters, the top of the parameter tree. The root table that
 * names them, and the groups of the front ends, is Vanemast::var_info.
 */
#pragma once

#include "core/param/ZV_Param.h"

class Parameters {
public:
    // Storage format of this firmware; any other stored value erases the storage.
    static constexpr int16_t k_format_version = 1;

    ZV_Int16 format_version;
    ZV_Int16 sysid_this_mav;
    ZV_Int16 sysid_my_gcs;
    ZV_Int16 sysid_target;
    ZV_Float yaw_slew_time;
    ZV_Float pitch_slew_time;
    ZV_Float min_reverse_time;
    ZV_Float start_latitude;
    ZV_Float start_longitude;
    ZV_Float startup_delay;
    ZV_Int8 servo_pitch_type;
    ZV_Int8 servo_yaw_type;
    ZV_Float onoff_yaw_rate;
    ZV_Float onoff_pitch_rate;
    ZV_Float onoff_yaw_mintime;
    ZV_Float onoff_pitch_mintime;
    ZV_Float yaw_trim;
    ZV_Float pitch_trim;
    ZV_Int16 yaw_range;
    ZV_Int16 distance_min;
    ZV_Int8 alt_source;
    ZV_Int8 mavlink_update_rate;
    ZV_Int16 pitch_min;
    ZV_Int16 pitch_max;
    ZV_Int32 log_bitmask;
    ZV_Int8 command_total;
    ZV_Int16 gcs_pid_mask;
    ZV_Int16 scan_speed_yaw;
    ZV_Int16 scan_speed_pitch;
    ZV_Int8 initial_mode;
    ZV_Int8 disarm_pwm;
    ZV_Int8 auto_opts;
};

// Servo laws of SERVO_PITCH_TYPE and SERVO_YAW_TYPE.
enum ServoType : int8_t {
    SERVO_TYPE_POSITION = 0,
    SERVO_TYPE_ONOFF = 1,
    SERVO_TYPE_CR = 2,
};

// Where the target's altitude difference comes from (ALT_SOURCE).
enum AltSource : int8_t {
    ALT_SOURCE_BARO = 0,
    ALT_SOURCE_GPS = 1,
    ALT_SOURCE_GPS_VEH_ONLY = 2,
};

// LOG_BITMASK bits.
enum LogBit : uint32_t {
    MASK_LOG_ATTITUDE = 1u << 0,
    MASK_LOG_GPS = 1u << 1,
    MASK_LOG_RCIN = 1u << 2,
    MASK_LOG_IMU = 1u << 3,
    MASK_LOG_RCOUT = 1u << 4,
    MASK_LOG_COMPASS = 1u << 5,
    MASK_LOG_CURRENT = 1u << 6,
};
