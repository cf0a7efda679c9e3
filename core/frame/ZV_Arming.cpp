/*
 * Decides whether the vehicle may arm, holds the armed flag and reports what blocks arming.
 * update() runs pre_arm_checks() and limits how often failures are shown; arm() runs the same
 * checks followed by arm_checks(), or just mandatory_checks() when its caller skips the checks. A
 * check returns true on a pass and normally reports a failure through check_failed(), which adds
 * the prefix and the severity. Sensors and drivers are reached through their own accessors, the
 * rest of the vehicle through _hooks. arm() and disarm() change the flag before they log, because
 * the log records read it.
 */
#include "core/frame/ZV_Arming.h"

#include <stdarg.h>
#include <string.h>

#include "core/can/ZV_DroneCAN.h"
#include "core/can/ZV_PiccoloCAN.h"
#include "core/common/LogPacketHeader.h"
#include "core/frame/ZV_InternalError.h"
#include "core/frame/ZV_SerialManager.h"
#include "core/rc/RC_Channels.h"
#include "core/servo/SRV_Channels.h"
#include "platform/peripherals/ZV_Button.h"
#include "platform/peripherals/ZV_Relay.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/compass/Compass.h"
#include "sensors/visual_odom/ZV_VisualOdom.h"
#include "sensors/compass/ZV_Declination.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/imu/ZV_InertialSensor.h"
#include "sensors/other/RangeFinder.h"

// The one registered instance, set by the constructor and cleared by the destructor.
ZV_Arming *ZV_Arming::_singleton;
// Default target of _hooks after set_hooks(nullptr), so that hook calls need no null test.
ZV_Arming_Hooks ZV_Arming::_no_hooks;

// The group is not in the vehicle's tree: these defaults always apply.
const ZV_Param::GroupInfo ZV_Arming::var_info[] = {
    ZV_GROUPINFO("REQUIRE", 1, ZV_Arming, require, 1),
    ZV_GROUPINFO("ACCTHRESH", 2, ZV_Arming, accel_error_threshold, 0.75f),
    ZV_GROUPINFO("RUDDER", 3, ZV_Arming, rudder_arming, 2),
    ZV_GROUPINFO("MIS_ITEMS", 4, ZV_Arming, required_mission_items, 0),
    // Value 0x1 enables every group.
    ZV_GROUPINFO("CHECK", 5, ZV_Arming, checks_to_perform, 1),
    // Value 0x1 hides pre-arm failures.
    ZV_GROUPINFO("OPTIONS", 6, ZV_Arming, options, 0),
    ZV_GROUPINFO("MAGTHRESH", 7, ZV_Arming, magfield_error_threshold, 100),
    ZV_GROUPEND,
};

namespace {

// Numbered as MAVLink's status text severities, where a lower number is more urgent.
constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_DEBUG = 7;


// Written to the log byte for byte, so the packing, the field order and the widths are the
// record's format: 8 + 1 + 4 + 1 + 1 = 15 bytes after the header.
struct __attribute__((packed)) log_Arm_Disarm {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t arm_state;
    // The enabled check groups when arming; disarm() passes 0.
    uint32_t arm_checks;
    // 1 when the caller asked to skip the checks.
    uint8_t forced;
    uint8_t method;
};

constexpr uint16_t RC_OPTION_FWD_THR = 209;
// Bit 3, value 8, of the option word that disarm() gets from the hooks.
constexpr uint16_t BRD_SAFETY_OPTION_SAFETY_ON_DISARM = 1U << 3;
// The learn type for which compass_checks() does not ask whether the compass is configured.
constexpr uint16_t COMPASS_LEARN_INFLIGHT = 3;

// MAV_CMD ids of the mission items ARMING_MIS_ITEMS can require.
struct RequiredItem {
    // Tested against the MIS_ITEMS parameter in mission_checks().
    uint32_t bit;
    uint16_t mav_cmd;
    const char *name;
};
// Walked in this order, and the first missing item ends the check. With land and takeoff both
// required and missing, the message names land.
constexpr RequiredItem REQUIRED_ITEMS[] = {
    {ZV_Arming::MIS_ITEM_LAND, 21, "land"},
    {ZV_Arming::MIS_ITEM_VTOL_LAND, 85, "vtol land"},
    {ZV_Arming::MIS_ITEM_DO_LAND_START, 189, "do land start"},
    {ZV_Arming::MIS_ITEM_TAKEOFF, 22, "takeoff"},
    {ZV_Arming::MIS_ITEM_VTOL_TAKEOFF, 84, "vtol takeoff"},
    {ZV_Arming::MIS_ITEM_RTL, 20, "RTL"},
};

// Functions an output may carry on a channel the output driver has disabled: they can drive
// digital outputs (scripting labels, LED strings).
bool function_allowed_on_disabled_channel(int16_t function)
{
    // Both ends of each range are included: 109 is accepted, while 110 needs one of the two calls
    // to accept it.
    return SRV_Channel::is_motor(function) || SRV_Channel::should_e_stop(function) ||
           (function >= 94 && function <= 109) || (function >= 120 && function <= 123) ||
           (function >= 129 && function <= 132);
}

// COMPASS_OFFS_MAX, read through the compass's own table.
int16_t compass_offsets_max(const Compass &compass)
{
    // The offset is in bytes from the start of the Compass object, so the value is read from the
    // live instance. The walk relies on the table ending with a ZV_PARAM_NONE entry.
    for (const ZV_Param::GroupInfo *g = Compass::var_info; g->type != ZV_PARAM_NONE; g++) {
        // The type is tested along with the name because the cast below holds only for a 16-bit
        // integer parameter.
        if (g->type == ZV_PARAM_INT16 && strcmp(g->name, "OFFS_MAX") == 0) {
            const uint8_t *base = reinterpret_cast<const uint8_t *>(&compass) + g->offset;
            return reinterpret_cast<const ZV_Int16 *>(base)->get();
        }
    }
    // Reached only when the table has no 16-bit entry of that name.
    return 1800;
}

} // namespace

// Registers the object and then loads the var_info defaults into its parameters. A second instance
// while one is registered is a panic.
ZV_Arming::ZV_Arming()
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("Too many ZV_Arming instances");
    }
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_Arming::~ZV_Arming()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// The pointer is not tested, so a ZV_Arming must be constructed before the first call and must
// outlive the last one.
ZV_Arming &ZV::arming()
{
    return *ZV_Arming::get_singleton();
}

// Keeps the pointer, not a copy: the caller's object must live for as long as it is set. Null goes
// back to the default hooks.
void ZV_Arming::set_hooks(ZV_Arming_Hooks *hooks)
{
    _hooks = hooks != nullptr ? hooks : &_no_hooks;
}

// With REQUIRE at 0 the vehicle counts as armed without a call to arm(). Code that needs the real
// transition tests the armed member, as arm() and disarm() do.
bool ZV_Arming::is_armed() const
{
    return armed || require.get() == 0;
}

// With an empty mask this is false for every group, but checks that do not ask here still run.
bool ZV_Arming::check_enabled(uint32_t group) const
{
    const uint32_t checks = get_enabled_checks();
    return (checks & ARMING_CHECK_ALL) != 0 || (checks & group) != 0;
}

/*
 * Reporting.
 */

void ZV_Arming::vcheck_failed(uint32_t group, bool group_known, bool report, const char *fmt, va_list ap) const
{
    // A silent run still gives its caller the result; only the text is dropped.
    if (!report) {
        return;
    }
    // Formatted in two steps, because the prefix has to go in front of text built from the
    // caller's argument list. The prefix uses up part of TEXT_LEN, 8 characters for "PreArm: " and
    // 5 for "Arm: ", so a long message loses its tail.
    char message[TEXT_LEN + 1];
    ZV_HAL::Util::vsnprintf(message, sizeof(message), fmt, ap);
    char text[TEXT_LEN + 1];
    ZV_HAL::Util::snprintf(text, sizeof(text), running_arm_checks ? "Arm: %s" : "PreArm: %s", message);
    // Some checks run whatever the mask says and may report for a disabled group; those messages
    // go out as debug. An RC calibration with the RC group off is one such case. A message without
    // a group is critical.
    const uint8_t severity = !group_known || check_enabled(group) ? SEVERITY_CRITICAL : SEVERITY_DEBUG;
    // Passed as an argument, so that a percent sign in the finished text is not read as a format.
    ZV_HAL::send_status_text(severity, "%s", text);
}

void ZV_Arming::check_failed(ArmingChecks group, bool report, const char *fmt, ...) const
{
    va_list ap;
    va_start(ap, fmt);
    vcheck_failed(group, true, report, fmt, ap);
    va_end(ap);
}

// For failures that belong to no group: the group is marked unknown, which makes the message
// critical whatever CHECK holds.
void ZV_Arming::check_failed(bool report, const char *fmt, ...) const
{
    va_list ap;
    va_start(ap, fmt);
    vcheck_failed(0, false, report, fmt, ap);
    va_end(ap);
}

// Runs the checks on each call, but shows failures only at the regular period, or sooner after
// pre_arm_checks() has seen a pass turn into a failure.
void ZV_Arming::update()
{
    const uint32_t now = ZV_HAL::millis();
    bool display = false;
    // The unsigned differences stay right when the millisecond counter wraps.
    if ((report_immediately && now - last_prearm_display_ms > PREARM_REPORT_SOON_MS) ||
        now - last_prearm_display_ms > PREARM_DISPLAY_PERIOD_MS) {
        // Cleared before the checks run, because pre_arm_checks() may raise it again within this
        // call.
        report_immediately = false;
        display = true;
        last_prearm_display_ms = now;
    }
    // Hides the text only: the checks below still run and keep _last_prearm_checks_result current.
    if ((uint32_t(options.get()) & OPTION_DISABLE_PREARM_DISPLAY) != 0) {
        display = false;
    }
    pre_arm_checks(display);
}

/*
 * Pre-arm checks.
 */

bool ZV_Arming::pre_arm_checks(bool report)
{
    // Leaves early without touching the stored result, so the comparison below sees the last run
    // that really checked.
    if (armed || require.get() == 0) {
        return true;
    }
    // Every check runs, so that each failure is reported.
    bool ok = hardware_safety_check(report);
    // The &= makes the call even when ok is already false, where && would skip it.
    ok &= barometer_checks(report);
    ok &= ins_checks(report);
    ok &= compass_checks(report);
    ok &= gps_checks(report);
    ok &= battery_checks(report);
    ok &= logging_checks(report);
    ok &= manual_transmitter_checks(report);
    ok &= mission_checks(report);
    ok &= rangefinder_checks(report);
    ok &= servo_checks(report);
    ok &= board_voltage_checks(report);
    ok &= system_checks(report);
    ok &= terrain_checks(report);
    ok &= can_checks(report);
    ok &= visodom_checks(report);
    ok &= disarm_switch_checks(report);
    ok &= fence_checks(report);
    ok &= serial_protocol_checks(report);
    ok &= estop_checks(report);

    // A new failure is shown within a few seconds, not at the next regular display.
    if (!ok && _last_prearm_checks_result) {
        report_immediately = true;
    }
    _last_prearm_checks_result = ok;
    return ok;
}

// Asks the driver with index 0 of each protocol, and a missing driver passes. A DroneCAN failure
// returns before PiccoloCAN is asked.
bool ZV_Arming::can_checks(bool report)
{
    if (!check_enabled(ARMING_CHECK_SYSTEM)) {
        return true;
    }
    char fail_msg[50] = {};
    ZV_DroneCAN *node = ZV_DroneCAN::get_dronecan(0);
    if (node != nullptr && !node->prearm_check(fail_msg, sizeof(fail_msg))) {
        check_failed(ARMING_CHECK_SYSTEM, report, "DroneCAN: %s", fail_msg);
        return false;
    }
    ZV_PiccoloCAN *pcan = ZV_PiccoloCAN::get_pcan(0);
    if (pcan != nullptr && !pcan->pre_arm_check(fail_msg, sizeof(fail_msg))) {
        check_failed(ARMING_CHECK_SYSTEM, report, "PiccoloCAN: %s", fail_msg);
        return false;
    }
    return true;
}

// Fails only on SAFETY_DISARMED; other states, and a board without hal.util, pass.
bool ZV_Arming::hardware_safety_check(bool report)
{
    if (check_enabled(ARMING_CHECK_SWITCH) && hal.util != nullptr &&
        hal.util->safety_switch_state() == ZV_HAL::Util::SAFETY_DISARMED) {
        check_failed(ARMING_CHECK_SWITCH, report, "Hardware safety switch");
        return false;
    }
    return true;
}

// The driver judges its own state and writes the reason into the buffer. The battery, rangefinder
// and visual odometry checks follow the same pattern, and a vehicle without the device passes.
bool ZV_Arming::barometer_checks(bool report)
{
    const ZV_Baro *baro = ZV_Baro::get_singleton();
    if (baro == nullptr || !check_enabled(ARMING_CHECK_BARO)) {
        return true;
    }
    char reason[TEXT_LEN + 1] = {};
    if (!baro->arming_checks(sizeof(reason), reason)) {
        check_failed(ARMING_CHECK_BARO, report, "Baro: %s", reason);
        return false;
    }
    return true;
}

// Reports one failure per call, the first in this order. The consistency tests come after health
// and calibration, so their timers are not touched while one of those fails.
bool ZV_Arming::ins_checks(bool report)
{
    ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    if (ins == nullptr || !check_enabled(ARMING_CHECK_INS)) {
        return true;
    }
    const char *failure = nullptr;
    if (!ins->get_gyro_health_all()) {
        failure = "Gyros not healthy";
    } else if (!ins->gyro_calibrated_ok_all()) {
        failure = "Gyros not calibrated";
    } else if (!ins->get_accel_health_all()) {
        failure = "Accels not healthy";
    } else if (!ins->accel_calibrated_ok_all()) {
        failure = "3D Accel calibration needed";
    } else if (ins->accel_cal_requires_reboot()) {
        failure = "Accels calibrated requires reboot";
    }
    if (failure == nullptr) {
        // The arrays have INS_MAX_INSTANCES entries, so the sensor count must not exceed that.
        Vector3f values[ZV_InertialSensor::INS_MAX_INSTANCES];
        bool in_use[ZV_InertialSensor::INS_MAX_INSTANCES];
        const uint8_t accels = ins->get_accel_count();
        for (uint8_t i = 0; i < accels; i++) {
            values[i] = ins->get_accel(i);
            in_use[i] = ins->use_accel(i);
        }
        if (!ins_accels_consistent(accels, values, in_use, ins->get_accel())) {
            failure = "Accels inconsistent";
        }
    }
    if (failure == nullptr) {
        Vector3f values[ZV_InertialSensor::INS_MAX_INSTANCES];
        bool in_use[ZV_InertialSensor::INS_MAX_INSTANCES];
        const uint8_t gyros = ins->get_gyro_count();
        for (uint8_t i = 0; i < gyros; i++) {
            values[i] = ins->get_gyro(i);
            in_use[i] = ins->use_gyro(i);
        }
        if (!ins_gyros_consistent(gyros, values, in_use, ins->get_gyro())) {
            failure = "Gyros inconsistent";
        }
    }
    if (failure == nullptr && ins->temperature_cal_running()) {
        failure = "temperature cal running";
    }
    if (failure != nullptr) {
        check_failed(ARMING_CHECK_INS, report, "%s", failure);
        return false;
    }
    return true;
}

// since_ms is the caller's start of agreement and has to persist between calls. The result needs
// agreement to last for CONSISTENCY_PERIOD_MS; a single disagreeing call clears the start and the
// wait begins again.
bool ZV_Arming::consistent_for(uint32_t &since_ms, bool agree_now)
{
    if (!agree_now) {
        since_ms = 0;
        return false;
    }
    const uint32_t now = ZV_HAL::millis();
    if (since_ms == 0) {
        // 0 marks "not consistent", so a start at time 0 counts from 1 ms.
        since_ms = now != 0 ? now : 1;
    }
    return now - since_ms >= CONSISTENCY_PERIOD_MS;
}

bool ZV_Arming::ins_accels_consistent(uint8_t count, const Vector3f accel[], const bool in_use[],
                                      const Vector3f &primary)
{
    // A lone sensor has nothing to disagree with and passes at once, without the waiting period.
    if (count <= 1) {
        return true;
    }
    bool agree = true;
    for (uint8_t i = 0; i < count; i++) {
        if (!in_use[i]) {
            continue;
        }
        Vector3f diff = accel[i] - primary;
        // The estimator is less sensitive to a vertical error.
        diff.z *= 0.5f;
        // With the default threshold of 0.75, a purely vertical difference of 1.4 is halved to 0.7
        // and agrees, while 0.8 sideways does not.
        if (diff.length() > accel_error_threshold.get()) {
            agree = false;
        }
    }
    return consistent_for(last_accel_pass_ms, agree);
}

bool ZV_Arming::ins_gyros_consistent(uint8_t count, const Vector3f gyro[], const bool in_use[],
                                     const Vector3f &primary)
{
    if (count <= 1) {
        return true;
    }
    bool agree = true;
    for (uint8_t i = 0; i < count; i++) {
        // Unlike the accelerometer test, the three axes weigh the same here and the limit is a
        // constant, not a parameter.
        if (in_use[i] && (gyro[i] - primary).length() > GYRO_CONSISTENCY_LIMIT_RADS) {
            agree = false;
        }
    }
    return consistent_for(last_gyro_pass_ms, agree);
}

bool ZV_Arming::battery_checks(bool report)
{
    const ZV_BattMonitor *battery = ZV_BattMonitor::get_singleton();
    if (battery == nullptr || !check_enabled(ARMING_CHECK_BATTERY)) {
        return true;
    }
    char buffer[TEXT_LEN + 1] = {};
    if (!battery->arming_checks(sizeof(buffer), buffer)) {
        check_failed(ARMING_CHECK_BATTERY, report, "%s", buffer);
        return false;
    }
    return true;
}

bool ZV_Arming::rangefinder_checks(bool report)
{
    const RangeFinder *rangefinder = ZV::rangefinder();
    if (rangefinder == nullptr || !check_enabled(ARMING_CHECK_RANGEFINDER)) {
        return true;
    }
    char buffer[TEXT_LEN + 1] = {};
    if (!rangefinder->prearm_healthy(buffer, sizeof(buffer))) {
        check_failed(ARMING_CHECK_RANGEFINDER, report, "%s", buffer);
        return false;
    }
    return true;
}

bool ZV_Arming::visodom_checks(bool report) const
{
    const ZV_VisualOdom *visual_odom = ZV::visualodom();
    if (visual_odom == nullptr || !check_enabled(ARMING_CHECK_VISION)) {
        return true;
    }
    char buffer[TEXT_LEN + 1] = {};
    if (!visual_odom->pre_arm_check(buffer, sizeof(buffer))) {
        check_failed(ARMING_CHECK_VISION, report, "VisOdom: %s", buffer);
        return false;
    }
    return true;
}

// Goes from driver state through offsets and field strength to the comparison with the earth's
// field, and stops at the first failure. The last step is the only one that needs a position and
// an attitude.
bool ZV_Arming::compass_checks(bool report)
{
    Compass *compass = Compass::get_singleton();
    if (compass == nullptr) {
        return true;
    }
    // The calibrator's own checks ("Compass calibration running", "Compass calibrated requires
    // reboot") come with the calibrator.
    const uint8_t primary = compass->get_first_usable();
    // A vehicle whose primary compass is not used for yaw passes without further tests.
    if (!check_enabled(ARMING_CHECK_COMPASS) || !compass->use_for_yaw(primary)) {
        return true;
    }
    if (!compass->healthy()) {
        check_failed(ARMING_CHECK_COMPASS, report, "Compass not healthy");
        return false;
    }
    // With in-flight learning the configured() test is left out, but the offset limit below still
    // applies.
    if (compass->get_learn_type() != COMPASS_LEARN_INFLIGHT) {
        char reason[TEXT_LEN + 1] = {};
        if (!compass->configured(reason, sizeof(reason))) {
            check_failed(ARMING_CHECK_COMPASS, report, "%s", reason);
            return false;
        }
    }
    // The limit applies to the length of the offset vector, not to each axis: 1100 on all three
    // axes gives about 1905, which is over a limit of 1800.
    if (compass->get_offsets(primary).length() > float(compass_offsets_max(*compass))) {
        check_failed(ARMING_CHECK_COMPASS, report, "Compass offsets too high");
        return false;
    }
    const float field = compass->get_field().length();
    if (field < float(MAG_FIELD_MIN_MGAUSS) || field > float(MAG_FIELD_MAX_MGAUSS)) {
        check_failed(ARMING_CHECK_COMPASS, report, "Check mag field: %4.0f, max %d, min %d", (double)field,
                     int(MAG_FIELD_MAX_MGAUSS), int(MAG_FIELD_MIN_MGAUSS));
        return false;
    }
    if (!compass->consistent()) {
        check_failed(ARMING_CHECK_COMPASS, report, "Compasses inconsistent");
        return false;
    }
    Location loc;
    Matrix3f body_to_ned;
    // The model comparison is left out, and the check passes, when the threshold is 0 or less or
    // the hooks cannot supply a position or an attitude. The order of the && terms has loc and
    // body_to_ned filled in before they are used.
    if (magfield_error_threshold.get() > 0 && _hooks->ahrs_use_compass() && _hooks->ahrs_get_location(loc) &&
        _hooks->ahrs_rotation_body_to_ned(body_to_ned)) {
        return mag_field_matches_model(compass->get_field(), body_to_ned, loc, report);
    }
    return true;
}

// Compares in the north-east-down frame: the measured field is rotated out of the body frame, and
// the model's field, in gauss, is scaled by 1000 to milligauss.
bool ZV_Arming::mag_field_matches_model(const Vector3f &field_body, const Matrix3f &body_to_ned,
                                        const Location &loc, bool report)
{
    const Vector3f diff = body_to_ned * field_body - ZV_Declination::get_earth_field_ga(loc) * 1000.0f;
    const int16_t threshold = magfield_error_threshold.get();
    // The larger horizontal error counts, not the length of the two together: at a threshold of
    // 100, errors of 90 and 90 pass although their length is about 127.
    const float xy_diff = fmaxf(fabsf(diff.x), fabsf(diff.y));
    if (xy_diff > float(threshold)) {
        check_failed(ARMING_CHECK_COMPASS, report, "Check mag field (xy diff:%.0f>%d)", (double)xy_diff,
                     int(threshold));
        return false;
    }
    // The vertical limit is twice the horizontal one: at a threshold of 100, an error of 150
    // passes and 201 fails.
    if (fabsf(diff.z) > 2.0f * float(threshold)) {
        check_failed(ARMING_CHECK_COMPASS, report, "Check mag field (z diff:%.0f>%d)", (double)fabsf(diff.z),
                     2 * int(threshold));
        return false;
    }
    return true;
}

// Two groups share this method: the receiver tests depend on ARMING_CHECK_GPS and the
// configuration test on ARMING_CHECK_GPS_CONFIG, so either can be off on its own. The first
// failure ends the call.
bool ZV_Arming::gps_checks(bool report)
{
    ZV_GPS *gps = ZV_GPS::get_singleton();
    if (gps == nullptr) {
        return true;
    }
    if (check_enabled(ARMING_CHECK_GPS)) {
        char reason[TEXT_LEN + 1] = {};
        if (!gps->backends_healthy(reason, sizeof(reason))) {
            // A backend failure without a reason text still blocks arming, but shows no message.
            if (reason[0] != '\0') {
                check_failed(ARMING_CHECK_GPS, report, "%s", reason);
            }
            return false;
        }
        for (uint8_t i = 0; i < gps->num_sensors(); i++) {
            // The blended instance counts as configured without its type being looked at.
            const bool configured =
                i == ZV_GPS::GPS_BLENDED_INSTANCE || gps->get_type(i) != ZV_GPS::GPS_TYPE_NONE;
            if (!configured) {
                // An unused slot is skipped unless it is the primary one. Messages number the
                // receivers from 1, so index 0 is shown as GPS 1.
                if (gps->primary_sensor() == i) {
                    check_failed(ARMING_CHECK_GPS, report, "GPS %i: primary but TYPE 0", int(i + 1));
                    return false;
                }
                continue;
            }
            // Relies on the order of the status values: a 2D fix and everything ranked below it
            // are refused.
            if (gps->status(i) <= ZV_GPS::GPS_OK_FIX_2D) {
                check_failed(ARMING_CHECK_GPS, report, "GPS %i: Bad fix", int(i + 1));
                return false;
            }
            if (!gps->is_healthy(i)) {
                check_failed(ARMING_CHECK_GPS, report, "GPS %i: not healthy", int(i + 1));
                return false;
            }
        }
        if (!_hooks->ahrs_home_is_set()) {
            check_failed(ARMING_CHECK_GPS, report, "AHRS: waiting for home");
            return false;
        }
        // Filled in by all_consistent() for use in the message.
        float distance_m = 0.0f;
        if (!gps->all_consistent(distance_m)) {
            check_failed(ARMING_CHECK_GPS, report, "GPS positions differ by %4.1fm", (double)distance_m);
            return false;
        }
        if (!gps->blend_health_check()) {
            check_failed(ARMING_CHECK_GPS, report, "GPS blending unhealthy");
            return false;
        }
        Location ahrs_loc;
        // Left out while the estimator has no position, and when there is no receiver whose
        // location could be compared.
        if (gps->num_sensors() > 0 && _hooks->ahrs_get_location(ahrs_loc)) {
            const float distance = gps->location(gps->primary_sensor()).get_distance(ahrs_loc);
            if (distance > AHRS_GPS_ERROR_MAX_M) {
                check_failed(ARMING_CHECK_GPS, report, "GPS and AHRS differ by %4.1fm", (double)distance);
                return false;
            }
        }
    }
    if (check_enabled(ARMING_CHECK_GPS_CONFIG)) {
        // Read only after first_unconfigured_gps() has returned true, which is when it holds an
        // index.
        uint8_t first_unconfigured;
        if (gps->first_unconfigured_gps(first_unconfigured)) {
            check_failed(ARMING_CHECK_GPS_CONFIG, report, "GPS %d still configuring this GPS",
                         int(first_unconfigured + 1));
            if (report) {
                gps->broadcast_first_configuration_failure_reason();
            }
            return false;
        }
    }
    return true;
}

// Covers the state of the logger before arming; whether logging has really started is asked later,
// in arm_checks().
bool ZV_Arming::logging_checks(bool report)
{
    if (!check_enabled(ARMING_CHECK_LOGGING) || !_hooks->logger_present()) {
        return true;
    }
    if (_hooks->logger_failed()) {
        check_failed(ARMING_CHECK_LOGGING, report, "Logging failed");
        return false;
    }
    if (!_hooks->logger_card_inserted()) {
        check_failed(ARMING_CHECK_LOGGING, report, "No SD card");
        return false;
    }
    if (_hooks->logger_in_log_download()) {
        check_failed(ARMING_CHECK_LOGGING, report, "Downloading logs");
        return false;
    }
    return true;
}

bool ZV_Arming::manual_transmitter_checks(bool report)
{
    if (check_enabled(ARMING_CHECK_RC)) {
        if (_hooks->radio_failsafe()) {
            check_failed(ARMING_CHECK_RC, report, "Radio failsafe on");
            return false;
        }
        if (!rc_calibration_checks(report)) {
            return false;
        }
    }
    // Outside the RC group, so a calibration in progress blocks arming even with the RC checks
    // off.
    return rc_in_calibration_check(report);
}

// Requires min <= trim <= max on each channel it looks at. A minimum of 1100 with a trim of 1000
// fails, while equal values pass. The loop goes on after a failure, so that later channels are
// reported too.
bool ZV_Arming::rc_calibration_checks(bool report)
{
    RC_Channels *rc = RC_Channels::get_singleton();
    if (rc == nullptr) {
        return true;
    }
    bool ok = true;
    const uint8_t valid_channels = RC_Channels::get_valid_channel_count();
    for (uint8_t i = 0; i < RC_Channels::NUM_RC_CHANNELS; i++) {
        // A channel beyond the received ones matters only while an override drives it.
        const RC_Channel *c = rc->channel(i);
        if (c == nullptr || (i >= valid_channels && !c->has_override())) {
            continue;
        }
        const int16_t trim = c->get_radio_trim();
        if (c->get_radio_min() > trim) {
            check_failed(ARMING_CHECK_RC, report, "RC%d_MIN is greater than RC%d_TRIM", int(i + 1), int(i + 1));
            ok = false;
        }
        if (c->get_radio_max() < trim) {
            check_failed(ARMING_CHECK_RC, report, "RC%d_MAX is less than RC%d_TRIM", int(i + 1), int(i + 1));
            ok = false;
        }
    }
    return ok;
}

bool ZV_Arming::rc_in_calibration_check(bool report)
{
    if (_hooks->rc_calibrating()) {
        check_failed(ARMING_CHECK_RC, report, "RC calibrating");
        return false;
    }
    return true;
}

// Tests two separate things: the items asked for in MIS_ITEMS, which depend on the mission group,
// and a current mode that needs a mission, which is tested even with the group off.
bool ZV_Arming::mission_checks(bool report)
{
    const uint32_t required = uint32_t(required_mission_items.get());
    if (check_enabled(ARMING_CHECK_MISSION) && required != 0) {
        if (!_hooks->mission_present()) {
            check_failed(ARMING_CHECK_MISSION, report, "No mission library present");
            return false;
        }
        for (const RequiredItem &item : REQUIRED_ITEMS) {
            if ((required & item.bit) != 0 && !_hooks->mission_contains_item(item.mav_cmd)) {
                check_failed(ARMING_CHECK_MISSION, report, "Missing mission item: %s", item.name);
                return false;
            }
        }
        // This system builds no rally store.
        if ((required & MIS_ITEM_RALLY) != 0) {
            check_failed(ARMING_CHECK_MISSION, report, "No rally library present");
            return false;
        }
    }
    // A single command is not enough: the count must reach 2.
    if (_hooks->current_mode_requires_mission() && _hooks->mission_num_commands() < 2) {
        check_failed(ARMING_CHECK_MISSION, report, "Mode requires mission");
        return false;
    }
    return true;
}

// Reports without a group, so these failures are critical whatever CHECK holds. Outputs without a
// function are skipped, and the loop goes on after a failure.
bool ZV_Arming::servo_checks(bool report) const
{
    bool ok = true;
    for (uint8_t i = 0; i < SRV_Channels::NUM_SERVO_CHANNELS; i++) {
        const SRV_Channel *c = SRV_Channels::srv_channel(i);
        if (c == nullptr || c->get_function() <= SRV_Channel::k_none) {
            continue;
        }
        const uint16_t trim = c->get_trim();
        if (c->get_output_min() > trim) {
            check_failed(report, "SERVO%d_MIN is greater than SERVO%d_TRIM", int(i + 1), int(i + 1));
            ok = false;
        }
        if (c->get_output_max() < trim) {
            check_failed(report, "SERVO%d_MAX is less than SERVO%d_TRIM", int(i + 1), int(i + 1));
            ok = false;
        }
        const int16_t function = int16_t(c->get_function());
        // Bit i of the mask stands for output i, which messages and parameters number from 1: bit
        // 0 is SERVO1.
        if ((SRV_Channels::get_disabled_mask() & (1U << i)) != 0 && !function_allowed_on_disabled_channel(function)) {
            check_failed(report, "SERVO%u_FUNCTION=%u on disabled channel", unsigned(i + 1), unsigned(function));
            ok = false;
        }
    }
    return ok;
}

// Mixes tests that depend on a group with two that do not: internal errors and the GPIO check
// block arming whatever the mask holds. The first failure ends the call.
bool ZV_Arming::system_checks(bool report)
{
    if (check_enabled(ARMING_CHECK_SYSTEM)) {
        if (hal.storage != nullptr && !hal.storage->healthy()) {
            check_failed(ARMING_CHECK_SYSTEM, report, "Param storage failed");
            return false;
        }
        if (ZV_Param::storage_failed()) {
            check_failed(ARMING_CHECK_PARAMETERS, report, "parameter storage full");
            return false;
        }
        float filtered_hz = 0.0f;
        uint16_t configured_hz = 0;
        // At a configured 400 Hz the measured rate must reach 360 Hz. The test is left out when
        // loop_rates() returns false.
        if (_hooks->loop_rates(filtered_hz, configured_hz) && filtered_hz < 0.9f * float(configured_hz)) {
            check_failed(ARMING_CHECK_SYSTEM, report, "Main loop slow (%uHz < %uHz)", unsigned(filtered_hz),
                         unsigned(configured_hz));
            return false;
        }
    }
    const ZV_InternalError &ie = ZV::internalerror();
    if (ie.errors() != 0) {
        char names[32];
        ie.errors_as_string(names, sizeof(names));
        check_failed(report, "Internal errors 0x%x l:%u %s", unsigned(ie.errors()), unsigned(ie.last_error_line()),
                     names);
        return false;
    }
    if (hal.gpio != nullptr) {
        char reason[TEXT_LEN + 1] = {};
        if (!hal.gpio->arming_checks(sizeof(reason), reason)) {
            check_failed(report, "%s", reason);
            return false;
        }
    }
    // No parachute is built, so only the relays and the button answer here.
    if (check_enabled(ARMING_CHECK_PARAMETERS)) {
        char reason[TEXT_LEN + 1] = {};
        const ZV_Relay *relay = ZV::relay();
        const ZV_Button *button = ZV::button();
        // The || stops at the first device that refuses, so reason holds that device's text.
        if ((relay != nullptr && !relay->arming_checks(sizeof(reason), reason)) ||
            (button != nullptr && !button->arming_checks(sizeof(reason), reason))) {
            check_failed(ARMING_CHECK_PARAMETERS, report, "%s", reason);
            return false;
        }
    }
    return true;
}

bool ZV_Arming::terrain_checks(bool report) const
{
    // Without a terrain database the check fails silently when the mission needs one.
    return !terrain_database_required();
}

// A disarm switch in its HIGH position blocks arming whatever groups are enabled. Other positions
// pass, as does a vehicle with no channel assigned to the option.
bool ZV_Arming::disarm_switch_checks(bool report) const
{
    RC_Channels *rc = RC_Channels::get_singleton();
    if (rc == nullptr) {
        return true;
    }
    const RC_Channel *c = rc->find_channel_for_option(RC_Channel::AUX_FUNC::DISARM);
    if (c != nullptr && c->get_aux_switch_pos() == RC_Channel::AuxSwitchPos::HIGH) {
        check_failed(report, "Disarm Switch on");
        return false;
    }
    return true;
}

bool ZV_Arming::serial_protocol_checks(bool report)
{
    const ZV_SerialManager *sm = ZV_SerialManager::get_singleton();
    // Instances count from 0, so finding instance 1 means that a second port carries the RC input
    // protocol.
    if (sm != nullptr && sm->find_protocol_instance(ZV_SerialManager::SerialProtocol_RCIN, 1) != nullptr) {
        check_failed(report, "Multiple SERIAL ports configured for RC input");
        return false;
    }
    return true;
}

bool ZV_Arming::estop_checks(bool report)
{
    if (!SRV_Channels::get_emergency_stop()) {
        return true;
    }
    // A stop switch in its stop position explains the stop: no failure then.
    RC_Channels *rc = RC_Channels::get_singleton();
    const RC_Channel *c =
        rc != nullptr ? rc->find_channel_for_option(RC_Channel::AUX_FUNC::ARM_EMERGENCY_STOP) : nullptr;
    if (c != nullptr && c->get_aux_switch_pos() == RC_Channel::AuxSwitchPos::LOW) {
        return true;
    }
    // Reached when the stop is active and its switch is either not assigned or not in LOW.
    check_failed(report, "Motors Emergency Stopped");
    return false;
}

// What arm() still demands when its caller skips the checks. Both results are collected before
// returning, so that both failures can be reported.
bool ZV_Arming::mandatory_checks(bool report)
{
    bool ok = rc_in_calibration_check(report);
    ok &= serial_protocol_checks(report);
    return ok;
}

/*
 * Arming and disarming.
 */

bool ZV_Arming::arm_checks(Method method)
{
    // Runs after pre_arm_checks() has passed. The logger comes last, so that it is not prepared
    // for an arming that the RC or GPS step refuses.
    if (check_enabled(ARMING_CHECK_RC) && !rc_arm_checks(method)) {
        return false;
    }
    ZV_GPS *gps = ZV_GPS::get_singleton();
    if (gps != nullptr && check_enabled(ARMING_CHECK_GPS_CONFIG) && !gps->prepare_for_arming()) {
        return false;
    }
    if (_hooks->logger_present()) {
        // The logger is prepared even with the logging group off; only the demand that logging has
        // started depends on the group. Preparation has to come before that question.
        _hooks->logger_prepare_for_arming();
        if (check_enabled(ARMING_CHECK_LOGGING) && !_hooks->logger_logging_started()) {
            check_failed(ARMING_CHECK_LOGGING, true, "Logging not started");
            return false;
        }
    }
    return true;
}

// Looks at the switch setup of a live receiver. Without recent valid input it passes, so an arm
// request that arrives another way is not held up.
bool ZV_Arming::rc_arm_checks(Method method)
{
    RC_Channels *rc = RC_Channels::get_singleton();
    if (rc == nullptr || !rc->has_valid_input()) {
        return true;
    }
    // Only a receiver heard within the last second is checked.
    const uint32_t last_input_ms = rc->last_input_ms();
    // A time of 0 is taken as no input received yet.
    if (last_input_ms == 0 || ZV_HAL::millis() - last_input_ms > 1000) {
        return true;
    }
    bool ok = true;
    if (rc->duplicate_options_exist()) {
        check_failed(ARMING_CHECK_PARAMETERS, true, "Duplicate Aux Switch Options");
        ok = false;
    }
    if (rc->flight_mode_channel_conflicts_with_rc_option()) {
        check_failed(ARMING_CHECK_PARAMETERS, true, "Mode channel and RC%d_OPTION conflict",
                     int(rc->flight_mode_channel_number()));
        ok = false;
    }
    // The neutral-stick and throttle checks need a channel map, which this system never builds.
    const RC_Channel *fwd = rc->find_channel_for_option(RC_Channel::AUX_FUNC(RC_OPTION_FWD_THR));
    // An input of 2 percent still passes; 3 percent is refused.
    if (fwd != nullptr && fwd->percent_input() > 2) {
        check_failed(ARMING_CHECK_RC, true, "VTOL Fwd Throttle is not zero");
        ok = false;
    }
    return ok;
}

// Returns true only for a real change from disarmed to armed; a call while already armed returns
// false and logs nothing. With do_arming_checks false, mandatory_checks() alone decides and the
// record is marked as forced.
bool ZV_Arming::arm(Method method, bool do_arming_checks)
{
    if (armed) {
        return false;
    }
    // Switches the message prefix from PreArm to Arm. It has to be cleared before the method
    // returns, or later reports from update() would carry the wrong prefix.
    running_arm_checks = true;
    // The && keeps arm_checks() from preparing the GPS and the logger when a pre-arm check has
    // failed.
    const bool ok = do_arming_checks ? (pre_arm_checks(true) && arm_checks(method)) : mandatory_checks(true);
    running_arm_checks = false;

    if (!ok) {
        _hooks->logger_arming_failed(ZV_HAL::millis());
        return false;
    }
    // Set before log_arm_state(), which reads the flag.
    armed = true;
    _last_arm_method = method;
    log_arm_state(!do_arming_checks, method, get_enabled_checks());
    // Shown when the checks were asked for but the mask is empty; a skipped check is marked in the
    // record instead.
    if (do_arming_checks && get_enabled_checks() == 0) {
        ZV_HAL::send_status_text(SEVERITY_WARNING, "Warning: Arming Checks Disabled");
    }
    return true;
}

// The return value says whether the method is in the lists, and keep receives the choice for it.
// Method 5 returns true with keep true, 0 returns true with keep false, and 36 returns false with
// keep untouched, so that disarm() leaves the logger's setting alone. A new method has to be added
// to one of the lists to have an effect.
bool ZV_Arming::method_keeps_logging(Method method, bool &keep)
{
    switch (uint8_t(method)) {
    case 5: case 6: case 7: case 9: case 10: case 11: case 12: case 15: case 16: case 18: case 19: case 20:
    case 21: case 23: case 24: case 25: case 26: case 29: case 33: case 34:
        keep = true;
        return true;
    case 0: case 1: case 2: case 3: case 4: case 8: case 13: case 14: case 17: case 22: case 27: case 28:
    case 30: case 31: case 32: case 35: case 100:
        keep = false;
        return true;
    default:
        return false;
    }
}

// Returns false if the vehicle was not armed, and does not refuse otherwise. do_disarm_checks
// decides only the forced field of the record.
bool ZV_Arming::disarm(Method method, bool do_disarm_checks)
{
    if (!armed) {
        return false;
    }
    armed = false;
    _last_disarm_method = method;
    // Called after the flag is cleared, so that the event written is the disarmed one.
    log_arm_state(!do_disarm_checks, method, 0);
    bool keep = false;
    if (method_keeps_logging(method, keep)) {
        _hooks->logger_set_keep_logging_after_disarm(keep);
    }
    // Needs both the option bit and an output driver; without either, the safety state is left as
    // it is.
    if ((_hooks->board_safety_options() & BRD_SAFETY_OPTION_SAFETY_ON_DISARM) != 0 && hal.rcout != nullptr) {
        hal.rcout->force_safety_on();
    }
    return true;
}

// Writes a full record and a bare event. The record's state comes from is_armed() and the event
// from the armed flag, so with REQUIRE at 0 a disarm gives arm_state 1 next to a disarmed event.
void ZV_Arming::log_arm_state(bool forced, Method method, uint32_t checks)
{
    const log_Arm_Disarm pkt{LOG_PACKET_HEADER_INIT(LOG_ARM_DISARM_MSG),
                             ZV_HAL::micros64(),
                             uint8_t(is_armed() ? 1 : 0),
                             checks,
                             uint8_t(forced ? 1 : 0),
                             uint8_t(method)};
    _hooks->write_critical_log_record(&pkt, sizeof(pkt));
    _hooks->write_event(armed ? LOG_EVENT_ARMED : LOG_EVENT_DISARMED);
}
