// Pan and tilt servo control: the outputs of functions 71 (pan) and 72 (tilt) and their laws.
#include "core/hal/ZV_HAL.h"
#include "core/servo/SRV_Channels.h"
#include "vehicle/Vanemast.h"

namespace {

// Sets up the pan and tilt outputs and turns pointing errors into servo commands. init_servos
// assigns channels and travels, and prepare_servos later puts both outputs at trim and starts the
// startup-delay clock. On each pass update_pitch_servo and update_yaw_servo pick a law by servo
// type; the law reads its error from pointing_status and stores a scaled output. The calc_pwm and
// output_ch_all calls in update_tracking then send it out. The PID and filter steps assume a fixed
// 0.02 s, so the laws must run at 50 Hz.
constexpr float LAW_DT_S = 0.02f;
constexpr float OUTPUT_FILTER_HZ = 0.1f;
constexpr SRV_Channel::Aux_servo_function_t PAN = SRV_Channel::k_tracker_yaw;
constexpr SRV_Channel::Aux_servo_function_t TILT = SRV_Channel::k_tracker_pitch;

// Full-scale angles of the outputs when the travel settings cannot be used.
constexpr int32_t DEFAULT_YAW_RANGE_DEG = 360;
constexpr int32_t DEFAULT_PITCH_SPAN_DEG = 180;

uint16_t servo_angle(int32_t range_deg, int32_t fallback_deg)
{
    uint16_t angle = 0;
    // A false return means the range was refused, and angle is then filled from the fallback.
    if (!servo_half_range_cd(range_deg, angle)) {
        servo_half_range_cd(fallback_deg, angle);
    }
    return angle;
}

void filter_output(LowPassFilterFloat &filter, bool &started, float out)
{
    // The first sample seeds the filter; with so low a cutoff, starting from another value would
    // take many steps to settle.
    if (started) {
        filter.apply(out, LAW_DT_S);
    } else {
        filter.reset(out);
        started = true;
    }
}

} // namespace

void Vanemast::init_servos()
{
    SRV_Channels::enable_aux_servos();
    SRV_Channels::set_default_function(0, PAN);
    SRV_Channels::set_default_function(1, TILT);

    // A travel that is empty, inverted or too wide for the servo angle would wrap; such a
    // setting gets the full default travel instead.
    SRV_Channels::set_angle(PAN, servo_angle(g.yaw_range.get(), DEFAULT_YAW_RANGE_DEG));
    // The span is the difference of the limits: -90 to 90 gives 180, the same as the fallback.
    SRV_Channels::set_angle(TILT, servo_angle(int32_t(g.pitch_max.get()) - int32_t(g.pitch_min.get()),
                                              DEFAULT_PITCH_SPAN_DEG));

    SRV_Channels::calc_pwm();
    SRV_Channels::output_ch_all();

    pan_output_filter.set_cutoff_frequency(OUTPUT_FILTER_HZ);
    tilt_output_filter.set_cutoff_frequency(OUTPUT_FILTER_HZ);
}

void Vanemast::prepare_servos()
{
    // update_tracking measures startup_delay from here, so a delay of 2 holds the modes off for
    // 2000 ms.
    servo_start_ms = ZV_HAL::millis();
    SRV_Channels::set_output_limit(PAN, SRV_Channel::Limit::TRIM);
    SRV_Channels::set_output_limit(TILT, SRV_Channel::Limit::TRIM);
    SRV_Channels::calc_pwm();
    SRV_Channels::output_ch_all();
}

void Vanemast::update_pitch_servo(float pitch)
{
    switch (g.servo_pitch_type.get()) {
    case SERVO_TYPE_ONOFF:
        update_pitch_onoff_servo(pitch);
        break;
    case SERVO_TYPE_CR:
        update_pitch_cr_servo(pitch);
        break;
    // Any unrecognised type setting falls back to the position law.
    default:
        update_pitch_position_servo();
        break;
    }
}

void Vanemast::update_yaw_servo(float yaw)
{
    switch (g.servo_yaw_type.get()) {
    case SERVO_TYPE_ONOFF:
        update_yaw_onoff_servo(yaw);
        break;
    case SERVO_TYPE_CR:
        update_yaw_cr_servo(yaw);
        break;
    default:
        update_yaw_position_servo();
        break;
    }
}

void Vanemast::update_pitch_position_servo()
{
    const float step = pid_pitch.update_error(pointing_status.pitch_error_bf, LAW_DT_S);
    bool at_limit = false;
    // The PID result is a step from the last commanded output, not an absolute angle.
    const float out = position_pitch_output(SRV_Channels::get_output_scaled(TILT), step, pointing_limits(), at_limit);
    // Dropping the integral at a limit stops it winding up while the servo can't follow.
    if (at_limit) {
        pid_pitch.reset_I();
    }
    SRV_Channels::set_output_scaled(TILT, out);
    filter_output(tilt_output_filter, tilt_filter_started, out);
}

void Vanemast::update_yaw_position_servo()
{
    const float step = pid_yaw.update_error(pointing_status.yaw_error_bf, LAW_DT_S);
    bool at_limit = false;
    const float out = position_yaw_output(SRV_Channels::get_output_scaled(PAN), step, pointing_limits(), at_limit);
    if (at_limit) {
        pid_yaw.reset_I();
    }
    SRV_Channels::set_output_scaled(PAN, out);
    filter_output(pan_output_filter, pan_filter_started, out);
}

void Vanemast::update_pitch_onoff_servo(float pitch)
{
    // No PID here: the law works from the raw error, rate and minimum time.
    SRV_Channels::set_output_scaled(
        TILT, onoff_pitch_output(pointing_status.pitch_error_bf, pitch, g.onoff_pitch_rate.get(),
                                 g.onoff_pitch_mintime.get(), pointing_limits(), SRV_Channels::get_output_scaled(TILT)));
}

void Vanemast::update_yaw_onoff_servo(float yaw)
{
    SRV_Channels::set_output_scaled(
        PAN, onoff_yaw_output(pointing_status.yaw_error_bf, g.onoff_yaw_rate.get(), g.onoff_yaw_mintime.get()));
}

void Vanemast::update_pitch_cr_servo(float pitch)
{
    SRV_Channels::set_output_scaled(
        TILT, cr_pitch_output(pid_pitch.update_error(pointing_status.pitch_error_bf, LAW_DT_S), pointing_limits()));
}

void Vanemast::update_yaw_cr_servo(float yaw)
{
    // Unlike the position law, this one doesn't build on the previous output.
    SRV_Channels::set_output_scaled(
        PAN, cr_yaw_output(pid_yaw.update_error(pointing_status.yaw_error_bf, LAW_DT_S), pointing_limits()));
}
