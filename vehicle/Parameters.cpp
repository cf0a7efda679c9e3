// The root of the parameter tree: the vehicle's scalars and the groups of its front ends.
#include "vehicle/Parameters.h"

#include "vehicle/Vanemast.h"

// Puts vanemast.g. in front of the member, so the YAW_TRIM row refers to vanemast.g.yaw_trim. A
// scalar listed this way must be a field of g, and its default stands in the row itself.
#define GSCALAR(name, key, member, def) ZV_ROOT_SCALAR(name, key, vanemast.g.member, def)
// The object is a path from the vehicle, so an array element such as _gcs.chan_parameters[2] works
// too. A base class cannot be written as such a path, which is why the ZV_Vehicle row calls
// ZV_ROOT_GROUP directly with a cast.
#define GGROUP(name, key, object, clazz) ZV_ROOT_GROUP(name, key, vanemast.object, clazz)

// No two rows share a key and the keys are not in numeric order, so a new row needs a number not
// used anywhere in the table. Keys go up to 257, more than one byte holds. Related rows need not
// have neighbouring keys: SR0_ to SR4_ use 100, 101, 116, 139 and 150 for links 0 to 4.
// ZV_ROOT_END must stay last. Some defaults decide behaviour elsewhere: INITIAL_MODE 10 is the
// number of auto mode, AUTO_OPTIONS 0 keeps auto from scanning until a target is chosen, and
// DISTANCE_MIN 5 switches on the hold for close targets.
const ZV_Param::Info Vanemast::var_info[] = {
    GSCALAR("FORMAT_VERSION", 0, format_version, 0),
    GSCALAR("SYSID_THISMAV", 102, sysid_this_mav, 2),
    GSCALAR("SYSID_MYGCS", 103, sysid_my_gcs, 255),
    GSCALAR("SYSID_TARGET", 138, sysid_target, 0),
    GSCALAR("YAW_SLEW_TIME", 118, yaw_slew_time, 2),
    GSCALAR("PITCH_SLEW_TIME", 119, pitch_slew_time, 2),
    GSCALAR("MIN_REVERSE_TIME", 120, min_reverse_time, 1),
    GSCALAR("START_LATITUDE", 121, start_latitude, 0),
    GSCALAR("START_LONGITUDE", 122, start_longitude, 0),
    GSCALAR("STARTUP_DELAY", 123, startup_delay, 0),
    GSCALAR("SERVO_PITCH_TYPE", 128, servo_pitch_type, SERVO_TYPE_POSITION),
    GSCALAR("SERVO_YAW_TYPE", 145, servo_yaw_type, SERVO_TYPE_POSITION),
    GSCALAR("ONOFF_YAW_RATE", 129, onoff_yaw_rate, 9.0f),
    GSCALAR("ONOFF_PITCH_RATE", 130, onoff_pitch_rate, 1.0f),
    GSCALAR("ONOFF_YAW_MINT", 131, onoff_yaw_mintime, 0.1f),
    GSCALAR("ONOFF_PITCH_MINT", 132, onoff_pitch_mintime, 0.1f),
    GSCALAR("YAW_TRIM", 133, yaw_trim, 0),
    GSCALAR("PITCH_TRIM", 134, pitch_trim, 0),
    GSCALAR("YAW_RANGE", 135, yaw_range, 360),
    GSCALAR("DISTANCE_MIN", 137, distance_min, 5),
    GSCALAR("ALT_SOURCE", 146, alt_source, ALT_SOURCE_BARO),
    GSCALAR("MAV_UPDATE_RATE", 147, mavlink_update_rate, 1),
    GSCALAR("PITCH_MIN", 148, pitch_min, -90),
    GSCALAR("PITCH_MAX", 149, pitch_max, 90),
    GSCALAR("LOG_BITMASK", 140, log_bitmask, 127),
    GSCALAR("CMD_TOTAL", 220, command_total, 0),
    GSCALAR("GCS_PID_MASK", 225, gcs_pid_mask, 0),
    GSCALAR("SCAN_SPEED_YAW", 226, scan_speed_yaw, 2),
    GSCALAR("SCAN_SPEED_PIT", 227, scan_speed_pitch, 5),
    GSCALAR("INITIAL_MODE", 228, initial_mode, 10),
    GSCALAR("SAFE_DISARM_PWM", 229, disarm_pwm, 0),
    GSCALAR("AUTO_OPTIONS", 230, auto_opts, 0),

    GGROUP("BARO", 110, barometer, ZV_Baro),
    GGROUP("COMPASS_", 108, compass, Compass),
    GGROUP("SCHED_", 111, scheduler, ZV_Scheduler),
    GGROUP("SR0_", 100, _gcs.chan_parameters[0], GCS_MAVLINK_Parameters),
    GGROUP("SR1_", 101, _gcs.chan_parameters[1], GCS_MAVLINK_Parameters),
    GGROUP("SR2_", 116, _gcs.chan_parameters[2], GCS_MAVLINK_Parameters),
    GGROUP("SR3_", 139, _gcs.chan_parameters[3], GCS_MAVLINK_Parameters),
    GGROUP("SR4_", 150, _gcs.chan_parameters[4], GCS_MAVLINK_Parameters),
    GGROUP("INS_", 112, ins, ZV_InertialSensor),
    GGROUP("BRD_", 124, boardConfig, ZV_BoardConfig),
    GGROUP("GPS", 125, gps, ZV_GPS),
    GGROUP("RC", 204, rc_channels, RC_Channels_Vanemast),
    GGROUP("SERVO", 205, servo_channels, SRV_Channels),
    GGROUP("SERIAL", 144, serial_manager, ZV_SerialManager),
    GGROUP("STAT", 218, stats, ZV_Stats),
    // The ground-station options, among them the switch that accepts control only from SYSID_MYGCS.
    GGROUP("MAV_", 231, _gcs, GCS),
    GGROUP("LOG", 253, logger, ZV_Logger),
    ZV_ROOT_GROUP("", 257, static_cast<ZV_Vehicle &>(vanemast), ZV_Vehicle),
    ZV_ROOT_END,
};
