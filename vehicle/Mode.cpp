/*
 * Turns the current mode's target into pan and tilt movement. Auto, scan and guided share one
 * path: a target in earth-frame centidegrees, the angle errors stored on the vehicle, the
 * conversion to body frame, then the pitch and yaw servo laws. Manual and servo test bypass that
 * path and write the output channels themselves. The modes share the vehicle's pointing status,
 * which scanning moves and auto follows.
 */
#include "vehicle/Mode.h"

#include <math.h>

#include "core/math/scalar.h"
#include "core/servo/SRV_Channels.h"
#include "link/gcs/GCS.h"
#include "vehicle/Vanemast.h"

namespace {

// 180 / pi * 100, so 0.5 rad is about 2865 centidegrees.
constexpr float RAD_TO_CD = 5729.578f;
constexpr uint32_t GUIDED_DEBUG_INTERVAL_MS = 5000;

// SET_ATTITUDE_TARGET type_mask bits.
constexpr uint8_t IGNORE_ROLL_RATE = 1u << 0;
constexpr uint8_t IGNORE_YAW_RATE = 1u << 2;
constexpr uint8_t BIT_3 = 1u << 3;
constexpr uint8_t BIT_4 = 1u << 4;
constexpr uint8_t IGNORE_THROTTLE = 1u << 6;
constexpr uint8_t IGNORE_ATTITUDE = 1u << 7;

// An RC channel's pulse to an output function, within the output's limits. Until a receiver
// has given a pulse the output stays at its trim rather than at an end stop.
void rc_to_output(uint8_t rc_chan, SRV_Channel::Aux_servo_function_t function)
{
    RC_Channels *rcs = RC_Channels::get_singleton();
    RC_Channel *in = rcs != nullptr ? rcs->channel(rc_chan) : nullptr;
    // A missing receiver front end or channel reads as 0, just like a channel without a pulse yet,
    // so both cases end at the trim.
    const uint16_t pulse = in != nullptr ? in->get_radio_in() : 0;
    uint8_t out_chan = 0;
    if (!SRV_Channels::find_channel(function, out_chan)) {
        return;
    }
    if (pulse == 0) {
        SRV_Channels::set_output_scaled(function, 0.0f);
        return;
    }
    const SRV_Channel *out = SRV_Channels::srv_channel(out_chan);
    // With output limits of 1000 and 2000, a pulse of 2100 goes out as 2000.
    SRV_Channels::set_output_pwm(function, constrain_uint16(pulse, out->get_output_min(), out->get_output_max()));
}

} // namespace

void Mode::calc_angle_error(float pitch, float yaw, bool reversed)
{
    // The leading :: picks the free function of the same name; without it the lookup would stop at
    // this member.
    _vehicle.take_angle_error(::calc_angle_error(_vehicle.pointing_attitude(), pitch, yaw, reversed));
}

bool Mode::get_ef_yaw_direction()
{
    const PointingAttitude att = _vehicle.pointing_attitude();
    const float target_deg = _vehicle.pointing_status.bearing_deg + _vehicle.g.yaw_trim.get();
    const PointingLimits limits = _vehicle.pointing_limits();
    const float pan_out = _vehicle.pan_filter_output();
    // A first answer comes from the limits and the pan and tilt filter outputs. long_way_round
    // then settles it with the yaw error and the swing kept in the shared pointing status.
    const bool start = ef_yaw_direction(att, limits, pan_out, _vehicle.tilt_filter_output(), target_deg);
    return long_way_round(_vehicle.pointing_status.yaw_swing, yaw_error_cd(att, target_deg), start, pan_out, limits);
}

void Mode::update_auto()
{
    const Parameters &g = _vehicle.g;
    const PointingStatus &status = _vehicle.pointing_status;
    // A bearing of 350 with a trim of 5 gives 35500, which wraps to -500.
    const float yaw = wrap_180_cd((status.bearing_deg + g.yaw_trim.get()) * 100.0f);
    // The trim is added inside the clamp, so it cannot push the target past the limits: 88 plus 5
    // with a maximum of 90 gives 9000.
    const float pitch =
        constrain_float(status.pitch_deg + g.pitch_trim.get(), g.pitch_min.get(), g.pitch_max.get()) * 100.0f;

    // Stored before the servo laws run, because they work on these errors, and before the distance
    // check, so the errors stay current while the antenna holds still.
    calc_angle_error(pitch, yaw, get_ef_yaw_direction());

    float bf_pitch;
    float bf_yaw;
    convert_ef_to_bf(_vehicle.pointing_attitude(), pitch, yaw, bf_pitch, bf_yaw);

    // Too close to point at: hold still.
    if (g.distance_min.get() > 0 && status.distance_m < float(g.distance_min.get()) &&
        _vehicle.target_state.estimate_valid()) {
        // With a minimum of 5, a target at 4.9 m holds and one at 5 m is followed. A minimum of 0
        // turns the hold off, and without a valid estimate it does not apply, so a scan keeps
        // moving.
        return;
    }
    _vehicle.update_pitch_servo(bf_pitch);
    _vehicle.update_yaw_servo(bf_yaw);
}

void Mode::update_scan()
{
    const Parameters &g = _vehicle.g;
    // Stepped first, so update_auto follows the new bearing and pitch in the same pass.
    scan_step(_vehicle.pointing_status, _vehicle.pointing_limits(), g.scan_speed_yaw.get(), g.scan_speed_pitch.get());
    update_auto();
}

void ModeManual::update()
{
    rc_to_output(0, SRV_Channel::k_tracker_yaw);
    rc_to_output(1, SRV_Channel::k_tracker_pitch);
}

void ModeAuto::update()
{
    // Without a valid estimate the antenna scans only if a target was chosen or bit 0 of the
    // options is set (1 or 3, not 2). Otherwise this pass leaves the outputs alone.
    if (_vehicle.target_state.estimate_valid()) {
        update_auto();
    } else if (_vehicle.target_chosen || (_vehicle.g.auto_opts.get() & 1) != 0) {
        update_scan();
    }
}

bool ModeServoTest::set_servo(uint8_t servo_num, uint16_t pwm)
{
    SRV_Channel::Aux_servo_function_t function;
    switch (servo_num) {
    case 1:
        function = SRV_Channel::k_tracker_yaw;
        break;
    case 2:
        function = SRV_Channel::k_tracker_pitch;
        break;
    default:
        return false;
    }
    // This mode's update is empty, so the pulse is limited, calculated and sent out here, in that
    // order, without waiting for a tracking pass.
    SRV_Channels::set_output_pwm(function, pwm);
    SRV_Channels::constrain_pwm(function);
    SRV_Channels::calc_pwm();
    SRV_Channels::output_ch_all();
    return true;
}

bool ModeGuided::attitude_target_acceptable(const mavlink_set_attitude_target_t &packet, uint8_t own_sysid)
{
    // Meant for another system.
    if (packet.target_system != 0 && packet.target_system != own_sysid) {
        return false;
    }
    // A non-finite attitude would stay in the controllers' integrators for good.
    for (float q : packet.q) {
        if (!isfinite(q)) {
            return false;
        }
    }
    if (fabsf(packet.body_roll_rate) >= FLT_EPSILON) {
        return false;
    }
    const uint8_t mask = packet.type_mask;
    if ((mask & IGNORE_ROLL_RATE) == 0 || (mask & IGNORE_THROTTLE) == 0 || (mask & IGNORE_ATTITUDE) != 0) {
        return false;
    }
    // Refused only when both bits are set: a mask of 0x41 or 0x49 passes, 0x59 does not.
    return (mask & (BIT_3 | BIT_4)) != (BIT_3 | BIT_4);
}

void ModeGuided::set_angle(const Quaternion &attitude, bool use_yaw_rate, float yaw_rate_rads)
{
    // Stored without a test, so the caller must check the message with attitude_target_acceptable
    // first. The antenna moves at the next update.
    _target_attitude = attitude;
    _use_yaw_rate = use_yaw_rate;
    _yaw_rate_rads = yaw_rate_rads;
}

void ModeGuided::update()
{
    float roll;
    float pitch;
    float yaw;
    _target_attitude.to_euler(roll, pitch, yaw);

    const uint32_t now = ZV_HAL::millis();
    // Unsigned subtraction keeps the interval right when the millisecond counter wraps: 10 minus
    // 4294967290 is 16.
    if (now - _last_debug_ms > GUIDED_DEBUG_INTERVAL_MS) {
        _last_debug_ms = now;
        gcs().send_text(MAV_SEVERITY_INFO, "target_yaw=%f target_pitch=%f", (double)degrees(yaw), (double)degrees(pitch));
    }

    const float pitch_cd = pitch * RAD_TO_CD;
    const float yaw_cd = yaw * RAD_TO_CD;
    // The reversed flag is fixed at false, so guided pointing does not ask get_ef_yaw_direction
    // for the long way round.
    calc_angle_error(pitch_cd, yaw_cd, false);
    // Centidegrees, like every other caller of the laws.
    float bf_pitch;
    float bf_yaw;
    convert_ef_to_bf(_vehicle.pointing_attitude(), pitch_cd, yaw_cd, bf_pitch, bf_yaw);
    _vehicle.update_pitch_servo(bf_pitch);
    _vehicle.update_yaw_servo(bf_yaw);
}
