/*
 * Moves two servo angles through time from pulse widths and gives the head's attitude and turn
 * rates from them. Each `step` works out the new angles and then derives both rates from the
 * change, so `attitude` and `body_rates_rad_s` describe the state after the latest step. The rates
 * are averages over that step, after the slew limit and lag have acted.
 */
#include "sim/world/Mount.h"

#include <math.h>

namespace zavik {
namespace world {

double Mount::commanded_angle(const ServoAxis &axis, double pwm_us)
{
    // With 1100 to 1900 us over -90 to 90 degrees, 1300 us gives f = 0.25 and so -45 degrees.
    double f = (pwm_us - axis.pwm_min_us) / (axis.pwm_max_us - axis.pwm_min_us);
    f = f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f);
    return axis.angle_min_deg + f * (axis.angle_max_deg - axis.angle_min_deg);
}

double Mount::slew_to(double from, double to, double max_step)
{
    const double d = to - from;
    if (fabs(d) <= max_step) {
        return to;
    }
    return from + (d > 0.0 ? max_step : -max_step);
}

double Mount::servo_step(const ServoAxis &axis, double from, double to, double dt_s)
{
    const double max_step = axis.slew_deg_s * dt_s;
    if (axis.response_s <= 0.0) {
        return slew_to(from, to, max_step);
    }
    // The exact decay of a first-order lag over dt, so a long step cannot overshoot. With a 0.1 s
    // response, 300 deg/s and dt = 0.01 s, an error of 90 degrees asks for 8.6 degrees and is held
    // to 3; the lag takes over below about 31.5 degrees.
    const double step = (to - from) * (1.0 - exp(-dt_s / axis.response_s));
    return from + (step > max_step ? max_step : (step < -max_step ? -max_step : step));
}

void Mount::set_angles(double pan_deg, double tilt_deg)
{
    _pan_deg = wrap_180(pan_deg);
    _tilt_deg = tilt_deg;
    // A placement is not a motion, so the head reports no turn rate for the jump.
    _pan_rate = 0;
    _tilt_rate = 0;
}

void Mount::step(double dt_s, double pan_pwm_us, double tilt_pwm_us)
{
    if (dt_s <= 0.0) {
        return;
    }
    const double pan_before = _pan_deg;
    const double tilt_before = _tilt_deg;
    if (pan_pwm_us > 0.0) {
        const ServoAxis &a = _s.pan;
        if (_s.pan_continuous) {
            const double centre = 0.5 * (a.pwm_min_us + a.pwm_max_us);
            const double half = 0.5 * (a.pwm_max_us - a.pwm_min_us);
            double off = pan_pwm_us - centre;
            // Outside the dead band the whole offset counts, so the rate starts with a jump: 11 us
            // of 400 at 300 deg/s gives 8.25 deg/s.
            off = fabs(off) <= _s.deadband_us ? 0.0 : off;
            double rate = a.slew_deg_s * off / half;
            rate = rate > a.slew_deg_s ? a.slew_deg_s : (rate < -a.slew_deg_s ? -a.slew_deg_s : rate);
            _pan_deg = wrap_180(_pan_deg + rate * dt_s);
        } else {
            _pan_deg = servo_step(a, _pan_deg, commanded_angle(a, pan_pwm_us), dt_s);
        }
    }
    if (tilt_pwm_us > 0.0) {
        const ServoAxis &a = _s.tilt;
        _tilt_deg = servo_step(a, _tilt_deg, commanded_angle(a, tilt_pwm_us), dt_s);
    }
    // Wrapped so that a pan from 179 to -179 degrees counts as 2 degrees of turn and not -358.
    _pan_rate = wrap_180(_pan_deg - pan_before) / dt_s;
    _tilt_rate = (_tilt_deg - tilt_before) / dt_s;
}

Attitude Mount::attitude(double base_heading_deg) const
{
    return Attitude::from_yaw_pitch((base_heading_deg + _pan_deg) * DEG, _tilt_deg * DEG);
}

Vec3 Mount::body_rates_rad_s() const
{
    // Pan turns about the base's vertical, tilt about the head's right axis.
    const double yaw_rate = _pan_rate * DEG;
    const double pitch_rate = _tilt_rate * DEG;
    const double t = _tilt_deg * DEG;
    // A level head feels the pan wholly about its down axis; tilted up 90 degrees it feels it
    // about its forward axis, negated.
    return Vec3(-yaw_rate * sin(t), pitch_rate, yaw_rate * cos(t));
}

} // namespace world
} // namespace zavik
