// Target intake and the tracking pass: reports in, the pointing solution, then the mode.
#include <math.h>

#include "core/hal/ZV_HAL.h"
#include "core/servo/SRV_Channels.h"
#include "link/gcs/GCS.h"
#include "vehicle/Vanemast.h"

namespace {

constexpr int16_t MANUAL_CONTROL_UNUSED = 32767;
constexpr uint32_t TARGET_REPORT_TIMEOUT_MS = 5000;

} // namespace

void Vanemast::tracking_update_position(const mavlink_global_position_int_t &msg)
{
    target_state.take_report(msg, ZV_HAL::micros64(), ZV_HAL::millis());
    if (should_log(MASK_LOG_GPS)) {
        const Location &loc = target_state.reported_location();
        Log_Write_Vehicle_Pos(loc.lat, loc.lng, loc.alt, target_state.velocity_ned());
    }
}

void Vanemast::tracking_update_pressure(const mavlink_scaled_pressure_t &msg)
{
    const float base = barometer.get_sealevel_pressure(barometer.get_pressure());
    const float target_pressure = msg.press_abs * 100.0f;
    const float alt_diff = barometer.get_altitude_difference(base, target_pressure);
    if (isfinite(alt_diff)) {
        pointing_status.baro_alt_diff_m = alt_diff + pointing_status.baro_alt_offset_m;
        if (pointing_status.baro_recalibrated) {
            pointing_status.baro_alt_offset_m = -alt_diff;
            pointing_status.baro_alt_diff_m = 0.0f;
            pointing_status.baro_recalibrated = false;
            gcs().send_text(MAV_SEVERITY_INFO, "Pressure alt delta=%f", (double)alt_diff);
            logger.Write_NamedValueFloat("NAV_ALT_OFS", pointing_status.baro_alt_offset_m);
        }
    }
    Log_Write_Vehicle_Baro(target_pressure, alt_diff);
}

void Vanemast::tracking_manual_control(const mavlink_manual_control_t &msg)
{
    pointing_status.bearing_deg = float(msg.x);
    pointing_status.distance_m = 0.0f;
    pointing_status.pitch_deg = float(msg.y);
    pointing_status.manual_yaw = msg.x != MANUAL_CONTROL_UNUSED;
    pointing_status.manual_pitch = msg.y != MANUAL_CONTROL_UNUSED;
}

void Vanemast::update_vehicle_pos_estimate()
{
    target_state.update_estimate(ZV_HAL::micros64());
}

void Vanemast::update_vanemast_position()
{
    Location loc;
    if (ahrs.get_location(loc)) {
        own_location = loc;
        own_location_is_static = false;
    }
}

void Vanemast::update_bearing_and_distance()
{
    if (!target_state.estimate_valid()) {
        return;
    }
    ::update_bearing_and_distance(pointing_status, own_location, target_state.estimated_location(),
                                  target_state.relative_alt_cm(), g.alt_source.get(),
                                  mode->number() == Mode::Number::SCAN);
}

void Vanemast::update_tracking()
{
    // Servo and relay repeats step with the outputs, whatever the safety state.
    servorelayevents.update_events();
    update_vehicle_pos_estimate();
    update_vanemast_position();
    update_bearing_and_distance();

    if (g.startup_delay.get() > 0.0f &&
        float(ZV_HAL::millis() - servo_start_ms) < g.startup_delay.get() * 1000.0f) {
        return;
    }
    // Outputs in BRD_SAFETY_MASK follow their commands with safety on; the output driver
    // holds the others at 0.
    if (hal.util->safety_switch_state() == ZV_HAL::Util::SAFETY_DISARMED && boardConfig.get_safety_mask() == 0) {
        return;
    }
    if (hal.util->get_soft_armed()) {
        mode->update();
    } else if (g.disarm_pwm.get() == 1) {
        SRV_Channels::set_output_scaled(SRV_Channel::k_tracker_yaw, 0.0f);
        SRV_Channels::set_output_scaled(SRV_Channel::k_tracker_pitch, 0.0f);
    } else {
        SRV_Channels::set_output_limit(SRV_Channel::k_tracker_yaw, SRV_Channel::Limit::ZERO_PWM);
        SRV_Channels::set_output_limit(SRV_Channel::k_tracker_pitch, SRV_Channel::Limit::ZERO_PWM);
    }
    // One update of every output for the pass, not one per channel written.
    SRV_Channels::cork();
    SRV_Channels::calc_pwm();
    SRV_Channels::output_ch_all();
    // Hands the outputs to servos and ESCs on the CAN bus too.
    SRV_Channels::push();
}

void Vanemast::update_armed_disarmed()
{
    // "Armed" to the indicators means a target is being heard.
    const uint32_t report_ms = target_state.report_time_ms();
    ZV_Notify::flags.armed = report_ms != 0 && ZV_HAL::millis() - report_ms < TARGET_REPORT_TIMEOUT_MS;
}
