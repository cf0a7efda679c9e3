/*
 * Connects one MAVLink link to the antenna unit: it picks and follows the target, takes operator
 * commands and reports pointing. packetReceived runs the common processing and then passes the
 * target's positions and pressures to vanemast, while handle_message deals with home items, manual
 * control and attitude targets and leaves the rest to the base class. The choice of target lives
 * in vanemast and so is shared by the links. A home upload has an order: a partial-list message
 * opens it by setting _waypoint_receiving, and an accepted item 0 closes it.
 */
#include "vehicle/GCS_MAVLINK_Vanemast.h"

#include <math.h>

#include "core/math/scalar.h"
#include "link/gcs/GCS.h"
#include "vehicle/Vanemast.h"

namespace {

constexpr uint8_t PID_TUNING_AXIS_PITCH = 2;
constexpr uint8_t PID_TUNING_AXIS_YAW = 3;
// Payload bytes of one PID_TUNING message: eight floats and the axis byte, 8 * 4 + 1 = 33.
constexpr uint16_t PID_TUNING_LEN = 33;

// MAVLink frames of a home item.
constexpr uint8_t FRAME_GLOBAL = 0;
// Treated like the global frame, with an absolute altitude.
constexpr uint8_t FRAME_MISSION = 2;
constexpr uint8_t FRAME_GLOBAL_RELATIVE_ALT = 3;

// Largest altitude (m) whose centimetres fit in 32 bits.
constexpr float MAX_ALT_M = 21000000.0f;

// A command parameter as an integer of at most max; false for a value that is not a number
// or lies outside the range, which has no integer form.
bool param_to_u16(float v, uint16_t max, uint16_t &out)
{
    // The test has to come before the cast, since converting a float outside the integer's range
    // is undefined in C++. NaN is caught by isfinite.
    if (!isfinite(v) || v < 0.0f || v > float(max)) {
        return false;
    }
    // Fractions are cut off: 1500.9 gives 1500.
    out = uint16_t(v);
    return true;
}

bool addressed_elsewhere(uint8_t target_system)
{
    // System 0 is MAVLink's broadcast address, so such a message is meant for this unit too.
    return target_system != 0 && target_system != mavlink_system.sysid;
}

} // namespace

uint8_t GCS_MAVLINK_Vanemast::sysid_my_gcs() const
{
    return uint8_t(vanemast.g.sysid_my_gcs.get());
}

// Lists the types that are refused, so a vehicle type not known here still counts as a possible
// target.
bool GCS_MAVLINK_Vanemast::can_be_target(uint8_t mav_type)
{
    switch (mav_type) {
    case MAV_TYPE_ANTENNA_POINTING:
    case MAV_TYPE_GCS:
    case MAV_TYPE_ONBOARD_CONTROLLER:
    case MAV_TYPE_GIMBAL:
        return false;
    default:
        return true;
    }
}

void GCS_MAVLINK_Vanemast::packetReceived(const mavlink_status_t &status, const mavlink_message_t &msg)
{
    // The common processing first: it counts this link as active, so that the stream requests
    // of a first HEARTBEAT also go back the way it came.
    GCS_MAVLINK::packetReceived(status, msg);

    const int16_t sysid_target = vanemast.g.sysid_target.get();
    // A target id of 0 lets packets from any system through, until a HEARTBEAT fills the id in.
    // After that only the target's own packets pass.
    if (sysid_target == 0 || sysid_target == msg.sysid) {
        switch (msg.msgid) {
        case MAVLINK_MSG_ID_HEARTBEAT:
            mavlink_check_target(msg);
            break;
        case MAVLINK_MSG_ID_GLOBAL_POSITION_INT: {
            mavlink_global_position_int_t packet;
            mavlink_msg_global_position_int_decode(&msg, &packet);
            vanemast.tracking_update_position(packet);
            break;
        }
        case MAVLINK_MSG_ID_SCALED_PRESSURE: {
            mavlink_scaled_pressure_t packet;
            mavlink_msg_scaled_pressure_decode(&msg, &packet);
            vanemast.tracking_update_pressure(packet);
            break;
        }
        default:
            break;
        }
    }
}

void GCS_MAVLINK_Vanemast::mavlink_check_target(const mavlink_message_t &msg)
{
    // The choice is made once; later heartbeats return here, so the streams are not requested
    // again.
    if (vanemast.target_chosen) {
        return;
    }
    mavlink_heartbeat_t packet;
    mavlink_msg_heartbeat_decode(&msg, &packet);
    if (!can_be_target(packet.type)) {
        return;
    }
    // An id configured beforehand is kept. It then equals the sender's, because packetReceived let
    // nothing else through.
    if (vanemast.g.sysid_target.get() == 0) {
        vanemast.g.sysid_target.set(msg.sysid);
    }
    GCS_Vanemast &front = vanemast._gcs;
    // Requested through the front end, not just on this link, and addressed to the component that
    // sent the heartbeat.
    front.request_datastream_position(msg.sysid, msg.compid);
    front.request_datastream_airpressure(msg.sysid, msg.compid);
    vanemast.target_chosen = true;
}

void GCS_MAVLINK_Vanemast::handle_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_SCALED_PRESSURE:
    case MAVLINK_MSG_ID_GLOBAL_POSITION_INT:
        // Taken on arrival by the target intake.
        break;
    case MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST: {
        mavlink_mission_write_partial_list_t packet;
        mavlink_msg_mission_write_partial_list_decode(&msg, &packet);
        // Only a list starting at item 0 contains home. Any other start leaves the transfer state
        // as it is.
        if (packet.start_index == 0) {
            _waypoint_receiving = true;
            send_message(MSG_NEXT_MISSION_REQUEST_WAYPOINTS);
        }
        break;
    }
    case MAVLINK_MSG_ID_MISSION_ITEM:
        handle_mission_item(msg);
        break;
    case MAVLINK_MSG_ID_MANUAL_CONTROL:
        handle_manual_control_message(msg);
        break;
    case MAVLINK_MSG_ID_SET_ATTITUDE_TARGET:
        handle_set_attitude_target(msg);
        break;
    default:
        GCS_MAVLINK::handle_message(msg);
        break;
    }
}

// Turns mission item 0 into the home position and returns the result for the acknowledgement. The
// frame is checked first, then the coordinates, then whether an upload is open, so a bad item is
// refused without touching any state.
MAV_MISSION_RESULT GCS_MAVLINK_Vanemast::handle_home_item(const mavlink_mission_item_t &packet)
{
    Location::AltFrame frame;
    switch (packet.frame) {
    case FRAME_GLOBAL:
    case FRAME_MISSION:
        frame = Location::AltFrame::ABSOLUTE;
        break;
    case FRAME_GLOBAL_RELATIVE_ALT:
        frame = Location::AltFrame::ABOVE_HOME;
        break;
    default:
        return MAV_MISSION_UNSUPPORTED_FRAME;
    }
    // No position on Earth, or no integer for it.
    if (!isfinite(packet.x) || !isfinite(packet.y) || !isfinite(packet.z) || fabsf(packet.x) > 90.0f ||
        fabsf(packet.y) > 180.0f || fabsf(packet.z) > MAX_ALT_M) {
        return MAV_MISSION_ERROR;
    }
    if (!_waypoint_receiving) {
        return MAV_MISSION_ERROR;
    }
    // Later items are accepted but not used, and the upload stays open for item 0.
    if (packet.seq != 0) {
        return MAV_MISSION_ACCEPTED;
    }
    // Degrees become 1e-7 degrees and metres become centimetres: 600 m gives 60000. The limits
    // above keep the casts in range, as 180 degrees is 1.8e9 and 21000000 m is 2.1e9, both below
    // 2147483647.
    const Location home(int32_t(packet.x * 1.0e7f), int32_t(packet.y * 1.0e7f), int32_t(packet.z * 100.0f), frame);
    // When home is refused the upload stays open, so the sender can try item 0 again.
    if (!vanemast.set_home(home)) {
        return MAV_MISSION_ERROR;
    }
    send_text(MAV_SEVERITY_INFO, "New HOME received");
    _waypoint_receiving = false;
    return MAV_MISSION_ACCEPTED;
}

void GCS_MAVLINK_Vanemast::handle_mission_item(const mavlink_message_t &msg)
{
    mavlink_mission_item_t packet;
    mavlink_msg_mission_item_decode(&msg, &packet);
    const MAV_MISSION_RESULT result = handle_home_item(packet);
    // Held over both the space check and the send, so that another thread cannot use up the room
    // in between.
    WITH_SEMAPHORE(comm_chan_lock(chan));
    if (!check_payload_size(MAVLINK_MSG_ID_MISSION_ACK_MIN_LEN + 1)) {
        return;
    }
    mavlink_msg_mission_ack_send(chan, msg.sysid, msg.compid, uint8_t(result), 0, 0);
}

void GCS_MAVLINK_Vanemast::handle_manual_control_message(const mavlink_message_t &msg)
{
    mavlink_manual_control_t packet;
    mavlink_msg_manual_control_decode(&msg, &packet);
    if (addressed_elsewhere(packet.target)) {
        return;
    }
    vanemast.tracking_manual_control(packet);
}

void GCS_MAVLINK_Vanemast::handle_set_attitude_target(const mavlink_message_t &msg)
{
    // Outside GUIDED the message is dropped without a reply; it does not change the mode.
    if (vanemast.current_mode().number() != Mode::Number::GUIDED) {
        return;
    }
    mavlink_set_attitude_target_t packet;
    mavlink_msg_set_attitude_target_decode(&msg, &packet);
    if (!ModeGuided::attitude_target_acceptable(packet, mavlink_system.sysid)) {
        return;
    }
    // Bit 2 of the mask means that the body yaw rate is to be ignored, so a mask of 4 gives false
    // and a mask of 0 gives true.
    const bool use_yaw_rate = (packet.type_mask & (1u << 2)) == 0;
    vanemast.mode_guided.set_angle(Quaternion(packet.q[0], packet.q[1], packet.q[2], packet.q[3]), use_yaw_rate,
                                   packet.body_yaw_rate);
}

uint8_t GCS_MAVLINK_Vanemast::base_mode() const
{
    uint8_t flags = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
    const Mode::Number mode = vanemast.current_mode().number();
    switch (mode) {
    case Mode::Number::MANUAL:
        flags |= MAV_MODE_FLAG_MANUAL_INPUT_ENABLED;
        break;
    case Mode::Number::SCAN:
    case Mode::Number::SERVO_TEST:
    case Mode::Number::GUIDED:
    case Mode::Number::AUTO:
        flags |= MAV_MODE_FLAG_GUIDED_ENABLED | MAV_MODE_FLAG_STABILIZE_ENABLED;
        break;
    default:
        break;
    }
    // The armed flag needs all three: a safety switch that is not in the disarmed state, start-up
    // finished, and the servos soft-armed.
    if (hal.util->safety_switch_state() != ZV_HAL::Util::SAFETY_DISARMED && mode != Mode::Number::INITIALISING &&
        hal.util->get_soft_armed()) {
        flags |= MAV_MODE_FLAG_SAFETY_ARMED;
    }
    return flags;
}

MAV_STATE GCS_MAVLINK_Vanemast::vehicle_system_status() const
{
    return vanemast.current_mode().number() == Mode::Number::INITIALISING ? MAV_STATE_CALIBRATING : MAV_STATE_ACTIVE;
}

void GCS_MAVLINK_Vanemast::send_nav_controller_output() const
{
    const PointingStatus &s = vanemast.pointing_status;
    const int16_t bearing = float_to_int16(s.bearing_deg);
    // Any source other than the barometer reports the GPS height difference.
    const float alt_error = vanemast.g.alt_source.get() != ALT_SOURCE_BARO ? s.gps_alt_diff_m : s.baro_alt_diff_m;
    // The bearing fills both the navigation and the target bearing; roll, airspeed error and
    // cross-track error have no meaning here and go out as 0.
    mavlink_msg_nav_controller_output_send(chan, 0.0f, s.pitch_deg, bearing, bearing, float_to_uint16(s.distance_m),
                                           alt_error, 0.0f, 0.0f);
}

void GCS_MAVLINK_Vanemast::send_global_position_int()
{
    if (!vanemast.own_location_is_static) {
        GCS_MAVLINK::send_global_position_int();
        return;
    }
    // Until the AHRS has a position the unit reports where it was told it stands.
    const Location &loc = vanemast.own_location;
    // The altitude goes from centimetres to millimetres. Relative altitude and velocities are 0
    // for a unit standing still, and the heading is wrapped into one turn, so 36500 becomes 500.
    mavlink_msg_global_position_int_send(chan, ZV_HAL::millis(), loc.lat, loc.lng, loc.alt * 10, 0, 0, 0, 0,
                                         uint16_t(wrap_360_cd(vanemast.ahrs_yaw_cd())));
}

bool GCS_MAVLINK_Vanemast::send_pid_tuning_axis(uint8_t axis, float desired, float achieved, const QK_PID &pid)
{
    const QK_PID::Info &info = pid.get_pid_info();
    mavlink_msg_pid_tuning_send(chan, axis, desired, achieved, info.FF, info.P, info.I, info.D, info.slew_rate,
                                info.Dmod);
    // Tells whether another message of this size still fits after the one just sent, not whether
    // that one went out.
    return check_payload_size(PID_TUNING_LEN);
}

void GCS_MAVLINK_Vanemast::send_pid_tuning()
{
    const uint16_t mask = uint16_t(vanemast.g.gcs_pid_mask.get());
    const AngleError &e = vanemast.angle_error();
    // Bit 0 of the mask selects pitch and bit 1 yaw, so 3 sends both. Without room after pitch,
    // yaw is left out this time.
    if ((mask & 1) != 0 &&
        !send_pid_tuning_axis(PID_TUNING_AXIS_PITCH, e.pitch_target_deg, e.pitch_actual_deg, vanemast.pid_pitch)) {
        return;
    }
    if ((mask & 2) != 0) {
        send_pid_tuning_axis(PID_TUNING_AXIS_YAW, e.yaw_target_deg, e.yaw_actual_deg, vanemast.pid_yaw);
    }
}

bool GCS_MAVLINK_Vanemast::set_home(const Location &loc, bool lock)
{
    return vanemast.set_home(loc);
}

bool GCS_MAVLINK_Vanemast::set_home_to_current_location(bool lock)
{
    return vanemast.set_home(vanemast.gps.location());
}

MAV_RESULT GCS_MAVLINK_Vanemast::_handle_command_preflight_calibration_baro(const mavlink_message_t &msg)
{
    const MAV_RESULT result = GCS_MAVLINK::_handle_command_preflight_calibration_baro(msg);
    // Only a calibration that the base class accepted sets the flag; a refused one leaves the
    // pointing status alone.
    if (result == MAV_RESULT_ACCEPTED) {
        vanemast.pointing_status.baro_recalibrated = true;
    }
    return result;
}

MAV_RESULT GCS_MAVLINK_Vanemast::handle_command_component_arm_disarm(const mavlink_command_int_t &packet)
{
    // 1 arms and 0 disarms; any other value, such as 0.5, is unsupported and changes nothing.
    if (is_equal(packet.param1, 1.0f)) {
        vanemast.arm_servos();
        return MAV_RESULT_ACCEPTED;
    }
    if (is_zero(packet.param1)) {
        vanemast.disarm_servos();
        return MAV_RESULT_ACCEPTED;
    }
    return MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK_Vanemast::handle_command_int_packet(const mavlink_command_int_t &packet,
                                                           const mavlink_message_t &msg)
{
    switch (packet.command) {
    case MAV_CMD_DO_SET_SERVO: {
        vanemast.set_mode(vanemast.mode_servotest, MODE_REASON_SERVO_TEST);
        uint16_t servo = 0;
        uint16_t pwm = 0;
        // The limit of 255 keeps the later cast to uint8_t exact. A servo number of -1 or a pulse
        // width of 70000 fails here instead of wrapping round.
        if (!param_to_u16(packet.param1, UINT8_MAX, servo) || !param_to_u16(packet.param2, UINT16_MAX, pwm)) {
            return MAV_RESULT_FAILED;
        }
        // The servo test mode has the last word on whether this output may be driven, and its
        // refusal is reported as FAILED.
        return vanemast.mode_servotest.set_servo(uint8_t(servo), pwm) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    case MAV_CMD_MISSION_START:
        vanemast.set_mode(vanemast.mode_auto, MODE_REASON_GCS_COMMAND);
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_COMPONENT_ARM_DISARM:
        return handle_command_component_arm_disarm(packet);
    default:
        return GCS_MAVLINK::handle_command_int_packet(packet, msg);
    }
}
