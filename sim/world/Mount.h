/*
 * The pan/tilt mount under the antenna, driven by the pulse widths of its two servo outputs.
 * A position servo maps its pulse range onto its travel and slews there at a limited rate; a
 * continuous-rotation pan turns at a rate set by the pulse's distance from the centre. With
 * no pulses a servo stays where it is. The unit's inertial sensors and compass ride on the
 * head, so the head's attitude is what they see.
 */
#pragma once

#include <stdint.h>

#include "sim/world/Earth.h"

namespace zavik {
namespace world {

struct ServoAxis {
    // Pulse widths at the ends of the travel (the servo outputs' default endpoints).
    double pwm_min_us = 1100;
    double pwm_max_us = 1900;
    // Travel, degrees, at pwm_min_us and pwm_max_us.
    double angle_min_deg = -90;
    double angle_max_deg = 90;
    double slew_deg_s = 300;
    // A position servo closes on its commanded angle like a first-order lag of this time
    // constant (0: at once), never faster than its slew rate: its own loop slows down as the
    // error shrinks, as a real servo's does.
    double response_s = 0.1;
};

struct MountSettings {
    ServoAxis pan{1100, 1900, -180, 180, 300, 0.1};
    ServoAxis tilt{1100, 1900, -90, 90, 300, 0.1};
    // The pan turns without end at a rate proportional to the pulse's offset from the centre
    // of its range, slew_deg_s at either end; pulses within the dead band stop it.
    bool pan_continuous = false;
    double deadband_us = 10;
    // Servo outputs (1-based) that drive the axes: SERVO1 pan and SERVO2 tilt by default.
    uint8_t pan_output = 1;
    uint8_t tilt_output = 2;
};

class Mount {
public:
    explicit Mount(const MountSettings &settings = MountSettings()) : _s(settings) {}

    // Advances by dt seconds with the pulse widths now on the outputs (0: no pulses).
    void step(double dt_s, double pan_pwm_us, double tilt_pwm_us);

    // Head angles: pan from the base's forward direction (clockwise seen from above,
    // -180..180), tilt up from the horizontal.
    double pan_deg() const { return _pan_deg; }
    double tilt_deg() const { return _tilt_deg; }
    double pan_rate_deg_s() const { return _pan_rate; }
    double tilt_rate_deg_s() const { return _tilt_rate; }
    void set_angles(double pan_deg, double tilt_deg);

    // Where a position servo is sent by a pulse (clamped to its travel).
    static double commanded_angle(const ServoAxis &axis, double pwm_us);

    // The head in the world: body-to-north-east-down for a base heading, and the head's
    // angular rate in its own axes (rad/s, without the Earth's rotation).
    Attitude attitude(double base_heading_deg) const;
    Vec3 body_rates_rad_s() const;

    const MountSettings &settings() const { return _s; }

private:
    static double slew_to(double from, double to, double max_step);
    // One step of a position servo towards its commanded angle.
    static double servo_step(const ServoAxis &axis, double from, double to, double dt_s);

    MountSettings _s;
    double _pan_deg = 0;
    double _tilt_deg = 0;
    double _pan_rate = 0;
    double _tilt_rate = 0;
};

} // namespace world
} // namespace zavik
