// The command table. COMMAND_LONG is turned into the COMMAND_INT form so that one table serves
// both; every command gets one COMMAND_ACK. Commands whose work outlasts the call report
// through the in-progress slot.
#include <math.h>

#include <initializer_list>
#include <limits>

#include "core/frame/ZV_Arming.h"
#include "core/math/zv_math.h"
#include "core/param/ZV_Param.h"
#include "core/rc/RC_Channels.h"
#include "link/gcs/GCS.h"
#include "platform/peripherals/ZV_ServoRelayEvents.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/compass/Compass.h"
#include "sensors/imu/ZV_InertialSensor.h"

// Takes MAVLink commands from decoding to acknowledgement. The two receive handlers decode a
// packet, pass it through the sender check into handle_command_int_packet, then send the result
// and offer the command to the log hook. Handlers reject bad parameters before they touch a
// subsystem, and reach optional vehicle functions through gcs().hooks(), whose null pointers mean
// the function is absent. Storage formatting is the one handler here that claims the shared
// GCS_MAVLINK_InProgress slot; check_tasks must then be called regularly, because it polls the
// work, sends the later acknowledgements and frees the slot.
GCS_MAVLINK_InProgress GCS_MAVLINK_InProgress::task;
uint32_t GCS_MAVLINK_InProgress::last_check_ms;

namespace {

constexpr uint16_t CMD_DO_AUX_FUNCTION = 218;
constexpr uint16_t CMD_DO_ACCEPT_MAG_CAL = 42425;
// A location-bearing command of another vehicle kind, without a name in our set.
constexpr uint16_t CMD_LOCATION_43003 = 43003;
// In metres. The bound also keeps the later conversion to centimetres far inside int32_t: 83000 *
// 100 is 8300000.
constexpr float MAX_COMMAND_ALT_M = 83000.0f;
// Latitude and longitude limits in units of 1e-7 degrees, that is 90 and 180 degrees.
constexpr int32_t MAX_LAT_E7 = 900000000;
constexpr int32_t MAX_LNG_E7 = 1800000000;
constexpr uint32_t REBOOT_ACK_DRAIN_MS = 200;
// An integer, so that no build turns it into a float constant.
constexpr double DEGREES_TO_E7 = 10000000;

// Float to integer without undefined behaviour: NaN gives 0, out-of-range values the limit.
template <typename T, typename F>
T saturate_cast(F v)
{
    // NaN has to be caught first: it fails both comparisons below and would reach the plain cast,
    // which is undefined for it.
    if (isnan(v)) {
        return 0;
    }
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    // F(hi) is hi or the next value above it, so anything below converts exactly.
    if (v >= F(hi)) {
        // For uint8_t, 300 gives 255, -5 gives 0 and 254.9 gives 254. For int32_t from float,
        // F(hi) rounds up to 2147483648, which itself has no int32_t value, hence >= and not >.
        return hi;
    }
    if (v <= F(lo)) {
        return lo;
    }
    return T(v);
}

// A float parameter taken as an integer in [lo, hi] (fractions dropped); false for NaN and
// for values outside.
bool param_in_range(float v, int32_t lo, int32_t hi, int32_t &out)
{
    // The range is tested before the fraction is dropped. With [0, 2], 1.9 gives 1, but 2.5 and
    // -0.5 are refused instead of being cut to 2 and 0.
    if (isnan(v) || v < float(lo) || v > float(hi)) {
        // The output is left untouched here. Several callers pass an uninitialised variable, so
        // they must not read it after a false return.
        return false;
    }
    out = int32_t(v);
    return true;
}

} // namespace

/*
 * Receiving, acknowledging and logging.
 */

void GCS_MAVLINK::handle_command_long(const mavlink_message_t &msg)
{
    mavlink_command_long_t packet;
    mavlink_msg_command_long_decode(&msg, &packet);
    // Holds the command number from before dispatch until the acknowledgement and the log hook are
    // done; the 0 at the end marks that no command is running. A new early return between the two
    // would leave a stale number behind.
    hal.util->persistent_data.last_mavlink_cmd = packet.command;
    const MAV_RESULT result = try_command_long_as_command_int(packet, msg);
    send_ack(packet.command, result, msg);
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.write_command != nullptr) {
        mavlink_command_int_t logged;
        // The form that was dispatched is local to try_command_long_as_command_int, so the log
        // hook gets one built again from the packet. The last argument of the hook tells the two
        // message kinds apart: true here, false in handle_command_int.
        convert_COMMAND_LONG_to_COMMAND_INT(packet, logged, MAV_FRAME_GLOBAL_RELATIVE_ALT);
        hooks.write_command(logged, msg.sysid, msg.compid, result, true);
    }
    hal.util->persistent_data.last_mavlink_cmd = 0;
}

void GCS_MAVLINK::handle_command_int(const mavlink_message_t &msg)
{
    mavlink_command_int_t packet;
    mavlink_msg_command_int_decode(&msg, &packet);
    hal.util->persistent_data.last_mavlink_cmd = packet.command;
    // No conversion is needed on this path: the sender's own frame and integer x and y go to the
    // table as they arrived.
    const MAV_RESULT result = handle_command_from(packet, msg);
    send_ack(packet.command, result, msg);
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.write_command != nullptr) {
        hooks.write_command(packet, msg.sysid, msg.compid, result, false);
    }
    hal.util->persistent_data.last_mavlink_cmd = 0;
}

// The reply goes to the system and component that sent the message, on the channel it came in on.
// The result is sent once and not retried, unlike the conclusion of a slot task.
void GCS_MAVLINK::send_ack(uint16_t command, MAV_RESULT result, const mavlink_message_t &msg)
{
    // No room check: without space the channel drops the packet whole.
    mavlink_msg_command_ack_send(chan, command, uint8_t(result), 0, 0, msg.sysid, msg.compid);
}

// This list decides two things: whether the conversion scales param5 and param6 from degrees, and
// whether location_from_command_t accepts the command at all. A command added here also needs a
// row in mav_frame_for_command_long, or its COMMAND_LONG form is answered UNSUPPORTED, as happens
// to MAV_CMD_DO_REPOSITION.
bool GCS_MAVLINK::command_long_stores_location(uint16_t command)
{
    switch (command) {
    case MAV_CMD_DO_SET_HOME:
    case MAV_CMD_DO_REPOSITION:
    case MAV_CMD_DO_SET_ROI_LOCATION:
    case MAV_CMD_DO_SET_ROI:
    case CMD_LOCATION_43003:
        return true;
    default:
        return false;
    }
}

MAV_RESULT GCS_MAVLINK::try_command_long_as_command_int(const mavlink_command_long_t &packet,
                                                        const mavlink_message_t &msg)
{
    MAV_FRAME frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
    // COMMAND_LONG has no frame field, so a location command without a known frame is refused
    // rather than read with a guessed altitude reference. For other commands the default frame is
    // just a filler.
    if (command_long_stores_location(packet.command) && !mav_frame_for_command_long(frame, MAV_CMD(packet.command))) {
        return MAV_RESULT_UNSUPPORTED;
    }
    mavlink_command_int_t command_int;
    convert_COMMAND_LONG_to_COMMAND_INT(packet, command_int, frame);
    return handle_command_from(command_int, msg);
}

MAV_RESULT GCS_MAVLINK::handle_command_from(const mavlink_command_int_t &packet, const mavlink_message_t &msg)
{
    // Checked before the vehicle's own table, which takes some of these commands first.
    if (command_needs_trusted_sender(packet.command) && !command_sender_trusted(msg)) {
        return MAV_RESULT_DENIED;
    }
    return handle_command_int_packet(packet, msg);
}

void GCS_MAVLINK::convert_COMMAND_LONG_to_COMMAND_INT(const mavlink_command_long_t &in, mavlink_command_int_t &out,
                                                      MAV_FRAME frame)
{
    // Degrees to 1e-7 degrees in double: a float product loses the last digits.
    const bool stores_location = command_long_stores_location(in.command);
    // For a location command a param5 of 47.5 becomes x = 475000000; for others a param5 of 4.0
    // becomes x = 4. Too large a latitude such as 91 still fits as 910000000 and is refused later
    // by location_from_command_t.
    const auto convert = [stores_location](float v) {
        return stores_location ? saturate_cast<int32_t>(double(v) * DEGREES_TO_E7) : saturate_cast<int32_t>(v);
    };
    out = mavlink_command_int_t{};
    out.target_system = in.target_system;
    out.target_component = in.target_component;
    out.frame = uint8_t(frame);
    out.command = in.command;
    out.current = 0;
    out.autocontinue = 0;
    out.param1 = in.param1;
    out.param2 = in.param2;
    out.param3 = in.param3;
    out.param4 = in.param4;
    out.x = convert(in.param5);
    out.y = convert(in.param6);
    // The z field is a float in both messages, so param7 passes unscaled; for locations it is an
    // altitude in metres.
    out.z = in.param7;
}

bool GCS_MAVLINK::mav_frame_for_command_long(MAV_FRAME &frame, MAV_CMD packet_command) const
{
    static const struct {
        uint16_t command;
        MAV_FRAME frame;
    } table[] = {
        {MAV_CMD_FIXED_MAG_CAL_YAW, MAV_FRAME_GLOBAL_RELATIVE_ALT},
        {MAV_CMD_DO_SET_ROI, MAV_FRAME_GLOBAL_RELATIVE_ALT},
        {MAV_CMD_DO_SET_ROI_LOCATION, MAV_FRAME_GLOBAL_RELATIVE_ALT},
        {MAV_CMD_DO_SET_HOME, MAV_FRAME_GLOBAL},
    };
    // On a miss the caller's frame keeps its value, so the return value has to be checked before
    // the frame is relied on. MAV_CMD_DO_SET_HOME is the row that reads altitude as absolute
    // instead of relative to home.
    for (const auto &row : table) {
        if (row.command == packet_command) {
            frame = row.frame;
            return true;
        }
    }
    return false;
}

// Turns x, y, z and the frame into a Location. The output is written only after all checks have
// passed, so on false it still holds what the caller put there.
bool GCS_MAVLINK::location_from_command_t(const mavlink_command_int_t &in, Location &out)
{
    if (!command_long_stores_location(in.command)) {
        return false;
    }
    // The separate NaN test is needed because a NaN compares false with the limit and would pass
    // the second half.
    if (isnan(in.z) || fabsf(in.z) > MAX_COMMAND_ALT_M) {
        return false;
    }
    Location::AltFrame alt_frame;
    // The plain and the _INT variant of a frame are treated alike, since x and y are in 1e-7
    // degrees by this point in either case. The frame only selects what the altitude is measured
    // from.
    switch (in.frame) {
    case MAV_FRAME_GLOBAL:
    case MAV_FRAME_GLOBAL_INT:
        alt_frame = Location::AltFrame::ABSOLUTE;
        break;
    case MAV_FRAME_GLOBAL_RELATIVE_ALT:
    case MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
        alt_frame = Location::AltFrame::ABOVE_HOME;
        break;
    case MAV_FRAME_GLOBAL_TERRAIN_ALT:
    case MAV_FRAME_GLOBAL_TERRAIN_ALT_INT:
        alt_frame = Location::AltFrame::ABOVE_TERRAIN;
        break;
    // Frames without a global position, such as the local ones, cannot be expressed as a Location
    // here.
    default:
        return false;
    }
    // The one place a commanded position is checked: every location command passes here.
    // Compared as integers: as floats, values just past the limits round onto them.
    if (in.x < -MAX_LAT_E7 || in.x > MAX_LAT_E7 || in.y < -MAX_LNG_E7 || in.y > MAX_LNG_E7) {
        return false;
    }
    // Altitude goes from metres to whole centimetres, with the remainder cut off: z = 12.5 is
    // stored as 1250.
    out = Location(in.x, in.y, int32_t(in.z * 100.0f), alt_frame);
    return true;
}

// Only the commands listed here are tied to the sender's system id. A new command that needs the
// same restriction has to be added by hand; the default lets it through to the table.
bool GCS_MAVLINK::command_needs_trusted_sender(uint16_t command)
{
    switch (command) {
    case CMD_DO_AUX_FUNCTION:
    case MAV_CMD_PREFLIGHT_CALIBRATION:
    case MAV_CMD_PREFLIGHT_STORAGE:
    case MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN:
    case MAV_CMD_COMPONENT_ARM_DISARM:
    case MAV_CMD_STORAGE_FORMAT:
    case MAV_CMD_FIXED_MAG_CAL_YAW:
    case MAV_CMD_DO_START_MAG_CAL:
    case CMD_DO_ACCEPT_MAG_CAL:
    case MAV_CMD_DO_CANCEL_MAG_CAL:
    case MAV_CMD_ACCELCAL_VEHICLE_POS:
    case MAV_CMD_FLASH_BOOTLOADER:
        return true;
    default:
        return false;
    }
}

bool GCS_MAVLINK::command_sender_trusted(const mavlink_message_t &msg) const
{
    // The tracked vehicle and other systems on the links may send commands too; these ones
    // would stop the unit, wipe it or move its outputs.
    return msg.sysid == sysid_my_gcs() || msg.sysid == mavlink_system.sysid;
}

MAV_RESULT GCS_MAVLINK::handle_servorelay_message(const mavlink_command_int_t &packet)
{
    ZV_ServoRelayEvents *events = ZV::servorelayevents();
    if (events == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // A NaN or negative output number would saturate onto the first relay.
    int32_t number = 0;
    // The range test also ensures that the narrowing to uint8_t below keeps the number: 256 would
    // otherwise wrap to output 0.
    if (!param_in_range(packet.param1, 0, UINT8_MAX, number)) {
        return MAV_RESULT_FAILED;
    }
    const uint8_t index = uint8_t(number);
    bool accepted = false;
    switch (packet.command) {
    case MAV_CMD_DO_SET_RELAY:
        accepted = events->do_set_relay(index, saturate_cast<uint8_t>(packet.param2));
        break;
    case MAV_CMD_DO_REPEAT_RELAY:
        // param3 is in seconds and the call takes milliseconds, so 1.5 becomes 1500.
        accepted = events->do_repeat_relay(index, saturate_cast<int16_t>(packet.param2),
                                           saturate_cast<uint32_t>(packet.param3 * 1000.0f));
        break;
    case MAV_CMD_DO_SET_SERVO:
        accepted = events->do_set_servo(index, saturate_cast<uint16_t>(packet.param2));
        break;
    case MAV_CMD_DO_REPEAT_SERVO:
        // The period is again seconds to milliseconds, but held in 16 bits: a param4 of 70 gives
        // 70000, which saturates to 65535, so about 65.5 seconds is the longest period.
        accepted = events->do_repeat_servo(index, saturate_cast<uint16_t>(packet.param2),
                                           saturate_cast<int16_t>(packet.param3),
                                           saturate_cast<uint16_t>(packet.param4 * 1000.0f));
        break;
    default:
        return MAV_RESULT_UNSUPPORTED;
    }
    return accepted ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

/*
 * The common table.
 */

MAV_RESULT GCS_MAVLINK::handle_command_int_packet(const mavlink_command_int_t &packet, const mavlink_message_t &msg)
{
    switch (packet.command) {
    case MAV_CMD_DO_SET_MODE:
        // Both numbers saturate instead of wrapping, so a param1 of 256 asks for 255 and not for
        // 0.
        return _set_mode_common(saturate_cast<uint8_t>(packet.param1), saturate_cast<uint32_t>(packet.param2));
    case MAV_CMD_DO_SET_HOME:
        return handle_command_do_set_home(packet);
    case MAV_CMD_DO_SET_RELAY:
    case MAV_CMD_DO_REPEAT_RELAY:
    case MAV_CMD_DO_SET_SERVO:
    case MAV_CMD_DO_REPEAT_SERVO:
        return handle_servorelay_message(packet);
    case MAV_CMD_DO_FLIGHTTERMINATION:
        return handle_flight_termination(packet);
    case MAV_CMD_DO_SET_ROI_LOCATION:
    case MAV_CMD_DO_SET_ROI:
        return handle_command_do_set_roi_packet(packet);
    case MAV_CMD_DO_SET_ROI_NONE:
        // A default Location stands for no region of interest, so clearing runs through the same
        // method as setting and skips the position check, which would have nothing to test.
        return handle_command_do_set_roi(Location());
    case MAV_CMD_DO_FENCE_ENABLE:
        // No fence in this system.
        return MAV_RESULT_UNSUPPORTED;
    case CMD_DO_AUX_FUNCTION:
        return handle_command_do_aux_function(packet);
    case MAV_CMD_DO_SET_MISSION_CURRENT:
        return handle_command_do_set_mission_current(packet);
    case MAV_CMD_PREFLIGHT_CALIBRATION:
        return handle_command_preflight_calibration(packet, msg);
    case MAV_CMD_PREFLIGHT_STORAGE:
        return handle_command_preflight_storage(packet);
    case MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN:
        return handle_preflight_reboot(packet, msg);
    case MAV_CMD_COMPONENT_ARM_DISARM:
        return handle_command_component_arm_disarm(packet);
    case MAV_CMD_RUN_PREARM_CHECKS:
        return handle_command_run_prearm_checks(packet);
    case MAV_CMD_GET_HOME_POSITION:
        return handle_command_get_home_position(packet);
    case MAV_CMD_START_RX_PAIR:
        return handle_command_start_rx_pair(packet);
    case MAV_CMD_GET_MESSAGE_INTERVAL:
        return handle_command_get_message_interval(packet);
    case MAV_CMD_SET_MESSAGE_INTERVAL:
        return handle_command_set_message_interval(packet);
    case MAV_CMD_REQUEST_MESSAGE:
        return handle_command_request_message(packet);
    case MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES:
        return handle_command_request_autopilot_capabilities(packet);
    case MAV_CMD_STORAGE_FORMAT:
        return handle_command_storage_format(packet, msg);
    case MAV_CMD_DO_JUMP_TAG:
        return handle_command_do_jump_tag(packet);
    case MAV_CMD_CAN_FORWARD: {
        const GCS_Hooks &hooks = gcs().hooks();
        // A missing hook means the function does not exist here and gives UNSUPPORTED; a hook that
        // returns false gives FAILED.
        if (hooks.can_forward == nullptr) {
            return MAV_RESULT_UNSUPPORTED;
        }
        return hooks.can_forward(chan, packet, msg) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    case MAV_CMD_FIXED_MAG_CAL_YAW:
        return handle_command_fixed_mag_cal_yaw(packet);
    case MAV_CMD_SET_EKF_SOURCE_SET:
        return handle_command_set_ekf_source_set(packet);
    case MAV_CMD_DO_START_MAG_CAL:
    case CMD_DO_ACCEPT_MAG_CAL:
    case MAV_CMD_DO_CANCEL_MAG_CAL: {
        Compass *compass = Compass::get_singleton();
        if (compass == nullptr) {
            return MAV_RESULT_UNSUPPORTED;
        }
        // The compass code answers with a number in MAV_RESULT terms, so it is cast and not
        // translated. These commands are not location commands, so packet.x is the unscaled
        // param5.
        return MAV_RESULT(compass->handle_mag_cal_command(uint16_t(packet.command), packet.param1, packet.param2,
                                                          packet.param3, packet.param4, packet.x));
    }
    case MAV_CMD_DO_SEND_BANNER:
        send_banner();
        return MAV_RESULT_ACCEPTED;
    case MAV_CMD_ACCELCAL_VEHICLE_POS:
        return handle_command_accelcal_vehicle_pos(packet);
    case MAV_CMD_FLASH_BOOTLOADER:
        return handle_command_flash_bootloader(packet);
    case MAV_CMD_BATTERY_RESET:
        return handle_command_battery_reset(packet);
    default:
        // The camera commands land here too: this system has no camera.
        return MAV_RESULT_UNSUPPORTED;
    }
}

MAV_RESULT GCS_MAVLINK::handle_command_do_set_home(const mavlink_command_int_t &packet)
{
    // Either param1 = 1 or a position of exactly 0, 0 selects the current location; frame and
    // altitude are then ignored. Only both coordinates being zero counts, so a point on the
    // equator or on the zero meridian alone is still taken as given.
    if (is_equal(packet.param1, 1.0f) || (packet.x == 0 && packet.y == 0)) {
        return set_home_to_current_location(true) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    if (!is_zero(packet.param1)) {
        return MAV_RESULT_FAILED;
    }
    Location loc;
    if (!location_from_command_t(packet, loc)) {
        // DENIED means that the position in the packet was unusable, while FAILED below means that
        // set_home turned down a well-formed one.
        return MAV_RESULT_DENIED;
    }
    return set_home(loc, true) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK::handle_command_do_set_roi_packet(const mavlink_command_int_t &packet)
{
    Location roi;
    if (!location_from_command_t(packet, roi)) {
        return MAV_RESULT_DENIED;
    }
    return handle_command_do_set_roi(roi);
}

// Both the set and the clear commands for the region of interest end here, after the position
// check where one applies. This implementation has nothing to point, so the argument goes unused.
MAV_RESULT GCS_MAVLINK::handle_command_do_set_roi(const Location &roi_loc)
{
    return MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_do_aux_function(const mavlink_command_int_t &packet)
{
    int32_t position;
    // Three switch positions exist, numbered 0 to 2. The range check comes before the cast to the
    // enum, so a value outside those never becomes an AuxSwitchPos.
    if (!param_in_range(packet.param2, 0, 2, position)) {
        return MAV_RESULT_DENIED;
    }
    // A function number that is not one (NaN, negative, beyond 16 bits) runs nothing.
    int32_t function;
    if (!param_in_range(packet.param1, 0, UINT16_MAX, function)) {
        return MAV_RESULT_DENIED;
    }
    RC_Channels *rc = RC_Channels::get_singleton();
    // Channel 0 is only the object through which the call is made. The function and the switch
    // position both come from the packet, not from that channel's input.
    RC_Channel *c = rc != nullptr ? rc->channel(0) : nullptr;
    if (c == nullptr) {
        return MAV_RESULT_FAILED;
    }
    const bool ok = c->run_aux_function(RC_Channel::AUX_FUNC(function), RC_Channel::AuxSwitchPos(position),
                                        RC_Channel::AuxFuncTriggerSource::MAVLINK);
    return ok ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK::handle_command_do_set_mission_current(const mavlink_command_int_t &packet)
{
    ZV_Mission *mission = ZV::mission();
    if (mission == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Only a whole number below the command count names a command.
    int32_t seq;
    // With five commands, 4 passes and 5 is refused. With an empty mission the upper bound is -1,
    // below the lower one, so every number is refused without a separate test.
    if (!param_in_range(packet.param1, 0, int32_t(mission->num_commands()) - 1, seq)) {
        return MAV_RESULT_DENIED;
    }
    const bool reset_first = is_equal(packet.param2, 1.0f);
    // With param2 = 1 the steps are reset, select, resume. The resume waits until the selection
    // has succeeded, so the mission does not run on from a sequence number that was refused.
    if (reset_first) {
        mission->reset();
    }
    if (!mission->set_current_cmd(uint16_t(seq))) {
        return MAV_RESULT_FAILED;
    }
    if (reset_first) {
        mission->resume();
    }
    send_message(MSG_CURRENT_WAYPOINT);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_do_jump_tag(const mavlink_command_int_t &packet)
{
    ZV_Mission *mission = ZV::mission();
    if (mission == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    int32_t tag;
    // Without the bound the cast to 16 bits would wrap, and a request for tag 65536 would jump to
    // tag 0.
    if (!param_in_range(packet.param1, 0, UINT16_MAX, tag)) {
        return MAV_RESULT_DENIED;
    }
    if (!mission->jump_to_tag(uint16_t(tag))) {
        return MAV_RESULT_FAILED;
    }
    send_message(MSG_CURRENT_WAYPOINT);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_preflight_storage(const mavlink_command_int_t &packet)
{
    // Erasing needs the exact value 2 in param1; other storage actions are denied.
    if (!is_equal(packet.param1, 2.0f)) {
        return MAV_RESULT_DENIED;
    }
    ZV_Param::erase_all();
    send_text(MAV_SEVERITY_WARNING, "All parameters reset, reboot board");
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_component_arm_disarm(const mavlink_command_int_t &packet)
{
    ZV_Arming *arming = ZV_Arming::get_singleton();
    if (arming == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    if (is_equal(packet.param1, 1.0f)) {
        // Arming an armed unit is reported as success, so a sender that lost the first
        // acknowledgement can repeat the command. Disarming below works the same way.
        if (arming->is_armed()) {
            return MAV_RESULT_ACCEPTED;
        }
        // param2 arrives as a float, so the magic number is converted to float for the comparison.
        // A match turns the second argument of arm() to false; arming and disarming use separate
        // magic numbers.
        const bool forced = is_equal(packet.param2, float(FORCE_ARM_MAGIC));
        return arming->arm(ZV_Arming::Method::MAVLINK, !forced) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    if (is_zero(packet.param1)) {
        if (!arming->is_armed()) {
            return MAV_RESULT_ACCEPTED;
        }
        const bool forced = is_equal(packet.param2, float(FORCE_DISARM_MAGIC));
        return arming->disarm(ZV_Arming::Method::MAVLINK, !forced) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    // A param1 other than 0 or 1, such as 0.5 or 2, is neither request and changes nothing.
    return MAV_RESULT_UNSUPPORTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_run_prearm_checks(const mavlink_command_int_t &packet)
{
    ZV_Arming *arming = ZV_Arming::get_singleton();
    if (arming == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    if (arming->is_armed()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    // The return value of the checks is not used: ACCEPTED tells the sender that they were run,
    // not that they passed.
    arming->pre_arm_checks(true);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_get_home_position(const mavlink_command_int_t &packet)
{
    const GCS_Hooks &hooks = gcs().hooks();
    // Without a home there is nothing to report. A missing hook is treated the same as a home that
    // is not set.
    if (hooks.home_is_set == nullptr || !hooks.home_is_set()) {
        return MAV_RESULT_FAILED;
    }
    for (const zv_message id : {MSG_HOME, MSG_ORIGIN}) {
        WITH_SEMAPHORE(comm_chan_lock(chan));
        // Each message is sent at once if it fits, and otherwise queued through send_message, so
        // ACCEPTED does not depend on free space. The channel lock is taken anew for each message
        // and covers both the attempt and the queueing.
        if (!try_send_message(id)) {
            send_message(id);
        }
    }
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_start_rx_pair(const mavlink_command_int_t &packet)
{
    // A positive param2 takes precedence; otherwise param1 is used, so a sender may fill in just
    // one of them.
    const float mode = is_positive(packet.param2) ? packet.param2 : packet.param1;
    if (hal.rcin == nullptr) {
        return MAV_RESULT_FAILED;
    }
    return RC_Channels::receiver_bind(saturate_cast<int32_t>(mode)) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

MAV_RESULT GCS_MAVLINK::handle_command_set_message_interval(const mavlink_command_int_t &packet)
{
    // A NaN has no integer value; anything else saturates.
    if (isnan(packet.param1) || isnan(packet.param2)) {
        return MAV_RESULT_DENIED;
    }
    const int32_t msgid = saturate_cast<int32_t>(packet.param1);
    // Message ids are not negative, and a negative one cast to uint32_t would turn into a huge id.
    if (msgid < 0) {
        return MAV_RESULT_DENIED;
    }
    return set_message_interval(uint32_t(msgid), saturate_cast<int32_t>(packet.param2));
}

MAV_RESULT GCS_MAVLINK::handle_command_get_message_interval(const mavlink_command_int_t &packet)
{
    // Asks for the overhead of two packets plus payload, as this command produces two: the
    // interval message below and the acknowledgement sent by the caller. Checking first avoids
    // sending one without the other.
    if (txspace() < unsigned(packet_overhead()) * 2u + 16u) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    const int32_t msgid = saturate_cast<int32_t>(packet.param1);
    // The id field of the reply has 16 bits, so ids from 65536 up are treated as unknown, like
    // negative ones.
    const zv_message id = msgid < 0 || msgid >= 65536 ? MSG_LAST : mavlink_id_to_zv_message_id(uint32_t(msgid));
    if (id == MSG_LAST) {
        mavlink_msg_message_interval_send(chan, uint16_t(msgid < 0 ? 0 : msgid), 0);
        return MAV_RESULT_FAILED;
    }
    uint16_t interval_ms = 0;
    // In MESSAGE_INTERVAL, -1 means that the message is not streamed and 0 that it is not
    // available. So a missing or zero interval keeps -1, and the unknown id above reports 0.
    int32_t interval_us = -1;
    if (get_zv_message_interval(id, interval_ms) && interval_ms != 0) {
        // Milliseconds to microseconds: 250 gives 250000. The widening comes first, and even the
        // largest interval, 65535 ms, gives 65535000, which fits int32_t.
        interval_us = int32_t(interval_ms) * 1000;
    }
    mavlink_msg_message_interval_send(chan, uint16_t(msgid), interval_us);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_request_message(const mavlink_command_int_t &packet)
{
    const int32_t msgid = saturate_cast<int32_t>(packet.param1);
    const zv_message id = msgid < 0 ? MSG_LAST : mavlink_id_to_zv_message_id(uint32_t(msgid));
    if (id == MSG_LAST) {
        return MAV_RESULT_FAILED;
    }
    // The message is queued and goes out later, so ACCEPTED means that it was scheduled, not that
    // it has been sent.
    send_message(id);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_request_autopilot_capabilities(const mavlink_command_int_t &packet)
{
    if (!is_equal(packet.param1, 1.0f)) {
        return MAV_RESULT_FAILED;
    }
    send_message(MSG_AUTOPILOT_VERSION);
    return MAV_RESULT_ACCEPTED;
}

MAV_RESULT GCS_MAVLINK::handle_command_storage_format(const mavlink_command_int_t &packet,
                                                      const mavlink_message_t &msg)
{
    // Both param1 and param2 have to be exactly 1, which keeps a partly filled command from
    // erasing the storage.
    if (!is_equal(packet.param1, 1.0f) || !is_equal(packet.param2, 1.0f)) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // The slot is claimed before the format starts. If another task holds it, the command is
    // turned away with nothing begun, and the sender can try again.
    GCS_MAVLINK_InProgress *task = GCS_MAVLINK_InProgress::get_task(
        MAV_CMD_STORAGE_FORMAT, GCS_MAVLINK_InProgress::Type::SD_FORMAT, msg.sysid, msg.compid, chan);
    if (task == nullptr) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.fs_format == nullptr || !hooks.fs_format()) {
        // The slot must be given back here: left claimed, it would block later tasks and make
        // check_tasks send a second final answer for this command.
        GCS_MAVLINK_InProgress::abandon();
        return MAV_RESULT_FAILED;
    }
    // This is only the first answer. From here on check_tasks follows the format and reports to
    // the sender recorded in the slot.
    return MAV_RESULT_IN_PROGRESS;
}

MAV_RESULT GCS_MAVLINK::handle_command_fixed_mag_cal_yaw(const mavlink_command_int_t &packet)
{
    Compass *compass = Compass::get_singleton();
    if (compass == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // The offsets are computed from these: a NaN would be saved as a calibration.
    if (!isfinite(packet.param1) || !isfinite(packet.param3) || !isfinite(packet.param4)) {
        return MAV_RESULT_DENIED;
    }
    return MAV_RESULT(compass->mag_cal_fixed_yaw(packet.param1, saturate_cast<uint8_t>(packet.param2), packet.param3,
                                                 packet.param4));
}

MAV_RESULT GCS_MAVLINK::handle_command_set_ekf_source_set(const mavlink_command_int_t &packet)
{
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.set_ekf_source_set == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    int32_t source_set;
    if (!param_in_range(packet.param1, 1, 3, source_set)) {
        return MAV_RESULT_DENIED;
    }
    // Source sets are numbered from 1 in the command and from 0 in the hook: a param1 of 2 selects
    // index 1.
    hooks.set_ekf_source_set(uint8_t(source_set - 1));
    return MAV_RESULT_ACCEPTED;
}

namespace {

// The accelerometer calibration's view of a link; one per channel, so that its address
// identifies the link that started a calibration.
class GCS_AccelCalLink : public ZV_AccelCal_Link {
public:
    GCS_MAVLINK *link = nullptr;
    // The text is passed as an argument to "%s", not as the format itself, so a percent sign in it
    // is printed and not interpreted.
    void send_text(MAV_SEVERITY severity, const char *text) override { link->send_text(severity, "%s", text); }
    void send_vehicle_position(uint32_t position) override { link->send_accelcal_vehicle_position(position); }
};

// Static storage, because the calibration can keep the pointer it is given at start() long after
// the command has returned.
GCS_AccelCalLink accelcal_links[MAVLINK_COMM_NUM_BUFFERS];

ZV_AccelCal_Link *accelcal_link(GCS_MAVLINK &link)
{
    // The same channel gives the same object each time, which is what makes comparing addresses
    // meaningful. The link pointer is filled in on each request, so an entry is not handed out
    // with its initial null.
    GCS_AccelCalLink &l = accelcal_links[uint8_t(link.get_chan()) % MAVLINK_COMM_NUM_BUFFERS];
    l.link = &link;
    return &l;
}

ZV_AccelCal *accelcal()
{
    ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    return ins != nullptr ? ins->get_acal() : nullptr;
}

} // namespace

MAV_RESULT GCS_MAVLINK::handle_command_accelcal_vehicle_pos(const mavlink_command_int_t &packet)
{
    ZV_AccelCal *acal = accelcal();
    // The link is passed along with the position so that the calibration can tell which link the
    // answer came from.
    if (acal == nullptr || !acal->gcs_vehicle_position(packet.param1, accelcal_link(*this))) {
        return MAV_RESULT_FAILED;
    }
    return MAV_RESULT_ACCEPTED;
}

// Acknowledgements that come in from the other side are of interest to the accelerometer
// calibration alone, which gets the command, the result and the link. Without a calibration object
// they are dropped.
void GCS_MAVLINK::handle_command_ack(const mavlink_message_t &msg)
{
    ZV_AccelCal *acal = accelcal();
    if (acal == nullptr) {
        return;
    }
    mavlink_command_ack_t packet;
    mavlink_msg_command_ack_decode(&msg, &packet);
    acal->handle_command_ack(packet.command, packet.result, accelcal_link(*this));
}

MAV_RESULT GCS_MAVLINK::handle_command_flash_bootloader(const mavlink_command_int_t &packet)
{
    // The magic number is compared as an integer. From a COMMAND_LONG it is param5, which the
    // conversion leaves unscaled for this command.
    if (packet.x != FLASH_BOOTLOADER_MAGIC) {
        send_text(MAV_SEVERITY_INFO, "Magic not set");
        return MAV_RESULT_FAILED;
    }
    switch (hal.util->flash_bootloader()) {
    case ZV_HAL::Util::FLASH_BOOTLOADER_OK:
    // A bootloader that already matches counts as success, so the command can be repeated.
    case ZV_HAL::Util::FLASH_BOOTLOADER_NO_CHANGE:
        return MAV_RESULT_ACCEPTED;
    default:
        return MAV_RESULT_FAILED;
    }
}

MAV_RESULT GCS_MAVLINK::handle_flight_termination(const mavlink_command_int_t &packet)
{
    // No advanced failsafe in this system.
    return MAV_RESULT_UNSUPPORTED;
}

/*
 * Reboot.
 */

MAV_RESULT GCS_MAVLINK::handle_preflight_reboot(const mavlink_command_int_t &packet, const mavlink_message_t &msg)
{
    // The armed test comes first: while armed, without the magic number in y (param6 of a
    // COMMAND_LONG), the answer is FAILED whatever param1 asks for.
    if (hal.util->get_soft_armed() && packet.y != REBOOT_WHILE_ARMED_MAGIC) {
        return MAV_RESULT_FAILED;
    }
    // param1 = 1 is a normal reboot and 3 stays in the bootloader; other values are refused before
    // an acknowledgement goes out.
    const bool hold_in_bootloader = is_equal(packet.param1, 3.0f);
    if (!hold_in_bootloader && !is_equal(packet.param1, 1.0f)) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // The only answer the sender sees: the reboot does not come back.
    send_ack(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, MAV_RESULT_ACCEPTED, msg);
    reboot(hold_in_bootloader);
    // Reached only when reboot() returns, for instance from a hook that did not restart the unit.
    // The caller then sends this as a further acknowledgement that corrects the earlier ACCEPTED.
    return MAV_RESULT_FAILED;
}

void GCS_MAVLINK::reboot(bool hold_in_bootloader)
{
    const GCS_Hooks &hooks = gcs().hooks();
    // A hook takes over the whole job, including the wait for the acknowledgement to leave: the
    // steps below are skipped even if it returns.
    if (hooks.reboot != nullptr) {
        hooks.reboot(hold_in_bootloader);
        return;
    }
    // Let the acknowledgement leave the port; no link work may run inside this wait.
    hal.scheduler->register_delay_callback(nullptr, 0);
    hal.scheduler->delay(REBOOT_ACK_DRAIN_MS);
    hal.scheduler->reboot(hold_in_bootloader);
}

/*
 * Calibrations.
 */

MAV_RESULT GCS_MAVLINK::handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                             const mavlink_message_t &msg)
{
    if (hal.util->get_soft_armed()) {
        send_text(MAV_SEVERITY_NOTICE, "Disarm to allow calibration");
        return MAV_RESULT_FAILED;
    }
    // Has to come before the calibrations, since several of them run to completion inside this
    // call and hold up its caller.
    EXPECT_DELAY_MS(30000);
    return _handle_command_preflight_calibration(packet, msg);
}

// One action is picked in a fixed order: gyros from param1, then the barometer from param3, then
// the choices in x. A command that sets both param1 and param3 to 1 calibrates only the gyros.
MAV_RESULT GCS_MAVLINK::_handle_command_preflight_calibration(const mavlink_command_int_t &packet,
                                                              const mavlink_message_t &msg)
{
    ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    if (is_equal(packet.param1, 1.0f)) {
        if (ins == nullptr) {
            return MAV_RESULT_UNSUPPORTED;
        }
        return ins->calibrate_gyros() ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
    }
    if (is_equal(packet.param3, 1.0f)) {
        return _handle_command_preflight_calibration_baro(msg);
    }

    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.set_rc_calibrating != nullptr) {
        // Each command that gets this far sets the state anew: a positive param4 switches it on,
        // and a zero switches it off, even when the command is meant for the accelerometers.
        hooks.set_rc_calibrating(is_positive(packet.param4));
    }

    switch (packet.x) {
    case 1:
        if (ins == nullptr) {
            return MAV_RESULT_UNSUPPORTED;
        }
        // The full accelerometer calibration begins with the gyros, and stops there if they fail.
        if (!ins->calibrate_gyros()) {
            return MAV_RESULT_FAILED;
        }
        ins->acal_init();
        // acal_init() has to run before this; the pointer is tested again because there may still
        // be no calibration object to start.
        if (ins->get_acal() == nullptr) {
            return MAV_RESULT_FAILED;
        }
        ins->get_acal()->start(accelcal_link(*this));
        // ACCEPTED means that the calibration was started. It goes on over this link, through the
        // position requests and the answers handled above.
        return MAV_RESULT_ACCEPTED;
    case 2:
        return ins != nullptr ? MAV_RESULT(uint8_t(ins->calibrate_trim())) : MAV_RESULT_UNSUPPORTED;
    case 4:
        return ins != nullptr ? MAV_RESULT(uint8_t(ins->simple_accel_cal())) : MAV_RESULT_UNSUPPORTED;
    default:
        break;
    }
    MAV_RESULT result = MAV_RESULT_UNSUPPORTED;
    // Forced saving for the accelerometers (x) and the compass (param2) is tested separately, so
    // one command can do both. The result is ACCEPTED if at least one was saved.
    if (packet.x == 76 && ins != nullptr) {
        ins->force_save_calibration();
        result = MAV_RESULT_ACCEPTED;
    }
    Compass *compass = Compass::get_singleton();
    if (is_equal(packet.param2, 76.0f) && compass != nullptr) {
        compass->force_save_calibration();
        result = MAV_RESULT_ACCEPTED;
    }
    return result;
}

MAV_RESULT GCS_MAVLINK::_handle_command_preflight_calibration_baro(const mavlink_message_t &msg)
{
    ZV_Baro *baro = ZV_Baro::get_singleton();
    if (baro == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    gcs().send_text(MAV_SEVERITY_INFO, "Updating barometer calibration");
    baro->update_calibration();
    gcs().send_text(MAV_SEVERITY_INFO, "Barometer calibration complete");
    // No airspeed sensor in this system, so no airspeed calibration follows.
    return MAV_RESULT_ACCEPTED;
}

/*
 * The in-progress slot.
 */

GCS_MAVLINK_InProgress *GCS_MAVLINK_InProgress::get_task(MAV_CMD cmd, Type type, uint8_t sysid, uint8_t compid,
                                                         mavlink_channel_t chan)
{
    // There is a single slot for all links and senders, so a second long-running command gets null
    // until the first has been concluded or abandoned.
    if (busy()) {
        return nullptr;
    }
    task.type = type;
    task.mav_cmd = cmd;
    task.requesting_sysid = sysid;
    task.requesting_compid = compid;
    task.chan = chan;
    // Cleared so that the new task does not inherit the give-up timer of an earlier one.
    task._conclude_first_try_ms = 0;
    return &task;
}

// Frees the slot without an acknowledgement, for a caller that reports the failure itself.
void GCS_MAVLINK_InProgress::abandon()
{
    task.type = Type::NONE;
}

bool GCS_MAVLINK_InProgress::send_ack(MAV_RESULT result)
{
    GCS *g = GCS::get_singleton();
    GCS_MAVLINK *link = g != nullptr ? g->chan(uint8_t(chan)) : nullptr;
    if (link == nullptr) {
        return false;
    }
    // The lock spans the space check and the send, so no other sender on the channel can use up
    // the room in between.
    WITH_SEMAPHORE(comm_chan_lock(chan));
    // Here a lack of room is reported instead of letting the packet drop, so that conclude() can
    // keep the task and try again.
    if (!link->check_payload_size(MAVLINK_MSG_ID_COMMAND_ACK_LEN)) {
        return false;
    }
    mavlink_msg_command_ack_send(chan, uint16_t(mav_cmd), uint8_t(result), 0, 0, requesting_sysid,
                                 requesting_compid);
    return true;
}

bool GCS_MAVLINK_InProgress::send_in_progress()
{
    return send_ack(MAV_RESULT_IN_PROGRESS);
}

// Sends the final result and frees the slot once it is out. If it cannot be sent, the task stays
// and check_tasks calls again at its next interval, until the give-up time has passed.
bool GCS_MAVLINK_InProgress::conclude(MAV_RESULT result)
{
    if (send_ack(result)) {
        type = Type::NONE;
        return true;
    }
    const uint32_t now = ZV_HAL::millis();
    if (_conclude_first_try_ms == 0) {
        // Zero means that no attempt has failed yet, so a clock reading of exactly 0 is stored as
        // 1.
        _conclude_first_try_ms = now != 0 ? now : 1;
    } else if (now - _conclude_first_try_ms > CONCLUDE_GIVE_UP_MS) {
        type = Type::NONE;
    }
    return false;
}

void GCS_MAVLINK_InProgress::check_tasks()
{
    const uint32_t now = ZV_HAL::millis();
    // Limits both the progress reports and the retries of a final answer to one per interval,
    // however often this is called.
    if (now - last_check_ms < CHECK_INTERVAL_MS) {
        return;
    }
    last_check_ms = now;

    switch (task.type) {
    case Type::NONE:
        return;
    case Type::AIRSPEED_CAL:
        // No airspeed sensor in this system: such a task cannot succeed.
        task.conclude(MAV_RESULT_FAILED);
        return;
    case Type::SD_FORMAT: {
        const GCS_Hooks &hooks = gcs().hooks();
        // Without a status hook the outcome can never be learned, so it counts as a failure and
        // the slot is released.
        const GCS_FormatStatus status =
            hooks.fs_format_status != nullptr ? hooks.fs_format_status() : GCS_FormatStatus::FAILURE;
        switch (status) {
        case GCS_FormatStatus::PENDING:
        case GCS_FormatStatus::IN_PROGRESS:
            // A progress report that finds no room is just skipped; the next interval brings
            // another.
            task.send_in_progress();
            return;
        case GCS_FormatStatus::SUCCESS:
            task.conclude(MAV_RESULT_ACCEPTED);
            return;
        // A task exists only after fs_format() has returned true, so a format that is reported as
        // not started will not finish and is concluded as failed.
        case GCS_FormatStatus::NOT_STARTED:
        case GCS_FormatStatus::FAILURE:
            task.conclude(MAV_RESULT_FAILED);
            return;
        }
        return;
    }
    }
}

MAV_RESULT GCS_MAVLINK::handle_command_battery_reset(const mavlink_command_int_t &packet)
{
    ZV_BattMonitor *battery = ZV_BattMonitor::get_singleton();
    // A mask or percentage that is no number resets nothing.
    if (battery == nullptr || !(packet.param1 >= 0.0f && packet.param1 <= 65535.0f) || isnan(packet.param2)) {
        return MAV_RESULT_FAILED;
    }
    // param1 is a bit mask: 5 selects bits 0 and 2. The percentage is checked here only for NaN;
    // its range is left to the battery monitor.
    return battery->reset_remaining_mask(uint16_t(packet.param1), packet.param2) ? MAV_RESULT_ACCEPTED
                                                                                  : MAV_RESULT_FAILED;
}
