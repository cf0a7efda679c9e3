/*
 * The truth of the world: where the vehicle is seen from the unit, where the mount points the
 * antenna, and how far apart the two are. The antenna looks along the head's forward axis.
 * One sample is written as one JSON line:
 *   {"t":12.300,"bearing":41.21,"elevation":18.40,"range":316.2,"pan":41.03,"tilt":18.51,
 *    "pan_err":-0.18,"cross_err":-0.17,"tilt_err":0.11,"error":0.20}
 * (seconds of kernel time, degrees and metres). pan_err is the antenna's azimuth less the
 * bearing; cross_err is that error as an angle across the line of sight (pan_err times the
 * cosine of the elevation), which stays meaningful as the vehicle passes overhead; tilt_err is
 * the antenna's elevation less the vehicle's; error is the whole angle between the two.
 */
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "sim/world/Earth.h"

namespace zavik {
namespace world {

struct TruthSample {
    double t_s = 0;
    double bearing_deg = 0;
    double elevation_deg = 0;
    double range_m = 0;
    double pan_deg = 0;
    double tilt_deg = 0;
    double antenna_az_deg = 0;
    double antenna_el_deg = 0;
    double pan_err_deg = 0;
    double cross_err_deg = 0;
    double tilt_err_deg = 0;
    double error_deg = 0;
};

// The truth for a unit at `unit` whose base faces `heading_deg`, its head at pan and tilt,
// and the vehicle at `vehicle`.
TruthSample compute_truth(double t_s, const Geo &unit, double heading_deg, double pan_deg, double tilt_deg,
                          const Geo &vehicle);
std::string to_json(const TruthSample &s);

// Root-mean-square errors over the samples with from_s <= t < to_s.
struct PointingFigures {
    size_t samples = 0;
    double pan_rms_deg = 0;
    double cross_rms_deg = 0;
    double tilt_rms_deg = 0;
    double error_rms_deg = 0;
    double error_max_deg = 0;
};
PointingFigures pointing_figures(const std::vector<TruthSample> &samples, double from_s, double to_s);

} // namespace world
} // namespace zavik
