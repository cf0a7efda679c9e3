/*
 * Lets the sensors, the AHRS and other front ends query and command the vehicle without depending
 * on its class. The Vanemast constructor gives them one shared hooks object, and each call is
 * forwarded to the global vehicle, the notify flags, the servo outputs or the ground link. Values
 * are fetched at the time of the call. Where a method returns bool with an output argument, false
 * means that the output must not be used.
 */
#include "vehicle/Vanemast_Hooks.h"

#include <string.h>

#include "core/frame/ZV_BoardConfig.h"
#include "core/filesystem/ZV_Filesystem.h"
#include "core/servo/SRV_Channels.h"
#include "link/gcs/GCS.h"
#include "vehicle/Vanemast.h"

void Vanemast_Hooks::config_error(const char *text)
{
    // Passing the text through a fixed format keeps percent signs in it from being read as
    // conversions.
    ZV_BoardConfig::config_error("%s", text);
}

void Vanemast_Hooks::send_home_and_origin()
{
    GCS *g = GCS::get_singleton();
    // Without a ground link object the request is dropped, with no retry later.
    if (g != nullptr) {
        g->send_message(MSG_HOME);
        g->send_message(MSG_ORIGIN);
    }
}

bool Vanemast_Hooks::ahrs_primary_gyro(uint8_t &instance) const
{
    // The AHRS can name a primary gyro at any time, so this answer is never refused.
    instance = vanemast.ahrs.get_primary_gyro_index();
    return true;
}

Vector3f Vanemast_Hooks::ahrs_get_trim() const
{
    return vanemast.ahrs.get_trim();
}

void Vanemast_Hooks::ahrs_set_trim(const Vector3f &trim_rad)
{
    vanemast.ahrs.set_trim(trim_rad);
}

void Vanemast_Hooks::ahrs_reset_gyro_drift()
{
    vanemast.ahrs.reset_gyro_drift();
}

void Vanemast_Hooks::ahrs_reset()
{
    vanemast.ahrs.reset();
}

bool Vanemast_Hooks::ahrs_position(Location &loc) const
{
    return vanemast.ahrs.get_location(loc);
}

bool Vanemast_Hooks::ahrs_roll_pitch(float &roll, float &pitch) const
{
    roll = vanemast.ahrs.get_roll();
    pitch = vanemast.ahrs.get_pitch();
    return true;
}

void Vanemast_Hooks::ahrs_update_orientation()
{
    vanemast.ahrs.update_orientation();
}

bool Vanemast_Hooks::gps_position_3d(Location &loc) const
{
    const ZV_GPS &gps = vanemast.gps;
    // Relies on the status values rising with fix quality. The location is left untouched when the
    // fix is below 3D.
    if (gps.status() < ZV_GPS::GPS_OK_FIX_3D) {
        return false;
    }
    loc = gps.location();
    return true;
}

bool Vanemast_Hooks::find_function_channel(uint8_t function, uint8_t &chan) const
{
    // The function number arrives as a plain byte, so callers need no servo types; it must match
    // the servo library's numbering.
    return SRV_Channels::find_channel(SRV_Channel::Aux_servo_function_t(function), chan);
}

bool Vanemast_Hooks::ahrs_origin_alt_cm(int32_t &alt_cm) const
{
    // Read into a local first, so alt_cm changes only when the AHRS has an origin.
    Location origin;
    if (!vanemast.ahrs.get_origin(origin)) {
        return false;
    }
    alt_cm = origin.alt;
    return true;
}

void Vanemast_Hooks::ahrs_reset_height_datum()
{
    vanemast.ahrs.resetHeightDatum();
}

bool Vanemast_Hooks::ahrs_home_is_set() const
{
    return vanemast.ahrs.home_is_set();
}

uint16_t Vanemast_Hooks::mission_num_commands() const
{
    return vanemast.mission.num_commands();
}

bool Vanemast_Hooks::mission_contains_item(uint16_t mav_cmd) const
{
    return vanemast.mission.contains_item(mav_cmd);
}

bool Vanemast_Hooks::ahrs_get_location(Location &loc) const
{
    // Gives the same answer as ahrs_position; the two should change together.
    return vanemast.ahrs.get_location(loc);
}

bool Vanemast_Hooks::ahrs_use_compass() const
{
    return vanemast.ahrs.use_compass();
}

bool Vanemast_Hooks::ahrs_rotation_body_to_ned(Matrix3f &rotation) const
{
    rotation = vanemast.ahrs.get_rotation_body_to_ned();
    return true;
}

bool Vanemast_Hooks::loop_rates(float &filtered_hz, uint16_t &configured_hz) const
{
    // The first is the filtered loop rate and the second the configured one, so a caller can
    // compare them.
    filtered_hz = vanemast.scheduler.get_filtered_loop_rate_hz();
    configured_hz = vanemast.scheduler.get_loop_rate_hz();
    return true;
}

uint16_t Vanemast_Hooks::board_safety_options() const
{
    return vanemast.boardConfig.get_safety_button_options();
}

void Vanemast_Hooks::notify_gps_fusion(bool on)
{
    ZV_Notify::flags.gps_fusion = on;
}

void Vanemast_Hooks::notify_gps_glitching(bool on)
{
    ZV_Notify::flags.gps_glitching = on;
}

void Vanemast_Hooks::notify_have_pos_abs(bool on)
{
    ZV_Notify::flags.have_pos_abs = on;
}

void Vanemast_Hooks::notify_initialising(bool initialising)
{
    ZV_Notify::flags.initialising = initialising;
}

void Vanemast_Hooks::notify_gyro_calibrated()
{
    // This hook can only set the flag; unlike notify_initialising it takes no value to clear it.
    ZV_Notify::flags.gyro_calibrated = 1;
}

void Vanemast_Hooks::set_compass_cal_running(bool running)
{
    ZV_Notify::flags.compass_cal_running = running;
}

// Events are raised by setting a flag to 1 and are not cleared here once handled.
// STARTED_WITHDRAWN is the exception: it takes back a start raised earlier, and leaves the other
// calibration events alone.
void Vanemast_Hooks::compass_cal_event(CalEvent event)
{
    ZV_Notify::notify_events_type &e = ZV_Notify::events;
    switch (event) {
    case CalEvent::STARTED:
        e.compass_cal_started = 1;
        break;
    case CalEvent::SAVED:
        e.compass_cal_saved = 1;
        break;
    case CalEvent::FAILED:
        e.compass_cal_failed = 1;
        break;
    case CalEvent::CANCELLED:
        e.compass_cal_canceled = 1;
        break;
    case CalEvent::STARTED_WITHDRAWN:
        e.compass_cal_started = 0;
        break;
    }
}

bool Vanemast_Hooks::radio_failsafe() const
{
    return ZV_Notify::flags.failsafe_radio != 0;
}

bool Vanemast_Hooks::system_directory_exists() const
{
    struct stat st;
    // Only the result of stat matters: zero means that the path exists, and the details in st are
    // discarded.
    return ZV::FS().stat("/ZVK", &st) == 0;
}

uint32_t Vanemast_Hooks::servo_function_mask(uint8_t function) const
{
    const auto f = SRV_Channel::Aux_servo_function_t(function);
    // An unassigned function yields an empty mask, so callers can treat zero as no output.
    return SRV_Channels::function_assigned(f) ? SRV_Channels::get_output_channel_mask(f) : 0;
}

void Vanemast_Hooks::lost_vehicle_sound(bool on)
{
    ZV_Notify::flags.vehicle_lost = on;
}

void Vanemast_Hooks::send_powering_off_command(float slot_number)
{
    // Zero-initialised, so the target fields address every system and component and the unused
    // parameters go out as zero.
    mavlink_command_long_t cmd{};
    cmd.command = MAV_CMD_POWER_OFF_INITIATED;
    cmd.param1 = slot_number;
    char payload[MAVLINK_MSG_ID_COMMAND_LONG_LEN];
    // Copies the message's wire length and not the size of the struct, relying on the MAVLink
    // struct having its fields in wire order.
    memcpy(payload, &cmd, sizeof(payload));
    GCS_MAVLINK::routing.send_to_components(MAVLINK_MSG_ID_COMMAND_LONG, payload, sizeof(payload));
}

uint8_t Vanemast_Hooks::system_id() const
{
    // Read straight from the parameter, so a change shows here at once, while mavlink_system
    // follows in the one-second loop.
    return uint8_t(vanemast.g.sysid_this_mav.get());
}

float Vanemast_Hooks::throttle_pct() const
{
    return SRV_Channels::get_output_scaled(SRV_Channel::k_throttle);
}

bool Vanemast_Hooks::ahrs_yaw_for_alignment(float &yaw_rad) const
{
    // Yaw taken from external navigation is refused, since aligning that source to it would only
    // compare the source with itself. Before the AHRS is initialised there is no yaw to offer.
    if (!vanemast.ahrs.initialised() || vanemast.ahrs.using_extnav_for_yaw()) {
        return false;
    }
    yaw_rad = vanemast.ahrs.get_yaw();
    return true;
}

bool Vanemast_Hooks::ahrs_attitude(Quaternion &att) const
{
    return vanemast.ahrs.get_quaternion(att);
}

bool Vanemast_Hooks::ahrs_position_NED(Vector3f &pos) const
{
    return vanemast.ahrs.get_relative_position_NED_origin(pos);
}

void Vanemast_Hooks::visual_odometry_align_yaw()
{
    // Only places the request; the alignment is left to the visual odometry front end, which can
    // get its yaw from ahrs_yaw_for_alignment.
    vanemast.visual_odom.request_align_yaw_to_ahrs();
}

void Vanemast_Hooks::battery_mppt_power(bool on)
{
    vanemast.battery.MPPT_set_powered_state_to_all(on);
}

void Vanemast_Hooks::mission_reset()
{
    vanemast.mission.reset();
}

void Vanemast_Hooks::mission_clear()
{
    vanemast.mission.clear();
}

void Vanemast_Hooks::set_notify_battery_failsafe(bool on)
{
    ZV_Notify::flags.failsafe_battery = on;
}

void Vanemast_Hooks::set_notify_powering_off()
{
    // There is no argument to withdraw this, so call it only once the power-off is decided.
    ZV_Notify::flags.powering_off = 1;
}
