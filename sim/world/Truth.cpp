/*
 * Turns one instant of the simulation into pointing errors, and a series of them into summary
 * figures. compute_truth() reduces the line from unit to vehicle and the head's forward axis to
 * azimuth and elevation, then takes their differences and the angle between them. The samples can
 * be written as JSON with to_json() or gathered in a vector for pointing_figures(). Nothing is
 * kept between calls.
 */
#include "sim/world/Truth.h"

#include <math.h>
#include <stdio.h>

namespace zavik {
namespace world {

TruthSample compute_truth(double t_s, const Geo &unit, double heading_deg, double pan_deg, double tilt_deg,
                          const Geo &vehicle)
{
    TruthSample s;
    s.t_s = t_s;
    const Vec3 los = ned_between(unit, vehicle);
    const LookAngles look = look_angles(los);
    s.bearing_deg = look.bearing_deg;
    s.elevation_deg = look.elevation_deg;
    s.range_m = look.range_m;
    s.pan_deg = pan_deg;
    s.tilt_deg = tilt_deg;

    const Attitude head = Attitude::from_yaw_pitch((heading_deg + pan_deg) * DEG, tilt_deg * DEG);
    const Vec3 bore = head.to_ned(Vec3(1, 0, 0));
    const double horizontal = sqrt(bore.x * bore.x + bore.y * bore.y);
    // Straight up or down the azimuth is the head's own.
    s.antenna_az_deg = horizontal > 1e-9 ? wrap_360(atan2(bore.y, bore.x) / DEG) : wrap_360(heading_deg + pan_deg);
    // + 0.0: a level head reads 0, not -0.
    s.antenna_el_deg = atan2(-bore.z, horizontal) / DEG + 0.0;

    s.pan_err_deg = wrap_180(s.antenna_az_deg - s.bearing_deg);
    // Azimuth lines crowd together towards the zenith: at 60 degrees of elevation a pan error of
    // 10 degrees is only 5 across the line of sight.
    s.cross_err_deg = s.pan_err_deg * cos(s.elevation_deg * DEG);
    s.tilt_err_deg = s.antenna_el_deg - s.elevation_deg;
    const double range = los.length();
    // With the vehicle at the unit there is no direction to compare, so error_deg keeps its
    // default of 0.
    if (range > 1e-9) {
        double c = bore.dot(los) / range;
        // Rounding can push the cosine just past 1 when the two directions agree, and acos would
        // then return NaN.
        c = c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
        s.error_deg = acos(c) / DEG;
    }
    return s;
}

std::string to_json(const TruthSample &s)
{
    char line[320];
    snprintf(line, sizeof(line),
             "{\"t\":%.3f,\"bearing\":%.3f,\"elevation\":%.3f,\"range\":%.2f,\"pan\":%.3f,\"tilt\":%.3f,"
             "\"pan_err\":%.3f,\"cross_err\":%.3f,\"tilt_err\":%.3f,\"error\":%.3f}",
             s.t_s, s.bearing_deg, s.elevation_deg, s.range_m, s.pan_deg, s.tilt_deg, s.pan_err_deg,
             s.cross_err_deg, s.tilt_err_deg, s.error_deg);
    return line;
}

PointingFigures pointing_figures(const std::vector<TruthSample> &samples, double from_s, double to_s)
{
    PointingFigures f;
    double pan = 0, cross = 0, tilt = 0, err = 0;
    for (const TruthSample &s : samples) {
        // The window is half open, so adjoining windows never count a sample twice.
        if (s.t_s < from_s || s.t_s >= to_s) {
            continue;
        }
        f.samples++;
        pan += s.pan_err_deg * s.pan_err_deg;
        cross += s.cross_err_deg * s.cross_err_deg;
        tilt += s.tilt_err_deg * s.tilt_err_deg;
        err += s.error_deg * s.error_deg;
        f.error_max_deg = s.error_deg > f.error_max_deg ? s.error_deg : f.error_max_deg;
    }
    // An empty window returns zeros with samples at 0, avoiding a division by zero.
    if (f.samples > 0) {
        const double n = double(f.samples);
        f.pan_rms_deg = sqrt(pan / n);
        f.cross_rms_deg = sqrt(cross / n);
        f.tilt_rms_deg = sqrt(tilt / n);
        f.error_rms_deg = sqrt(err / n);
    }
    return f;
}

} // namespace world
} // namespace zavik
