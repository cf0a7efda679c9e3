/*
 * Where the tracked vehicle is at a kernel time: a flight pattern about the unit.
 *   circle:RADIUS_M,ALT_M,SPEED_MS   anticlockwise seen from above at RADIUS_M about the
 *                                    unit, ALT_M above it, starting due north of it
 *   line:LENGTH_M,ALT_M,SPEED_MS[,BEARING_DEG[,OFFSET_M]]
 *                                    out and back along a line LENGTH_M long whose middle is
 *                                    OFFSET_M to the right of the unit (0: overhead), flown
 *                                    first towards BEARING_DEG (default 0) from its far end
 *   still:NORTH_M,EAST_M,ALT_M       hovering at a fixed place
 * Positions are north-east-down metres from the unit, velocities m/s.
 */
#pragma once

#include <string>

#include "sim/world/Earth.h"

namespace zavik {
namespace world {

class VehiclePattern {
public:
    enum class Kind { CIRCLE, LINE, STILL };

    // The default: a 300 m circle, 100 m up, at 20 m/s.
    VehiclePattern() {}
    // False with a one-line error for a malformed pattern.
    static bool parse(const std::string &text, VehiclePattern &out, std::string &error);

    Kind kind() const { return _kind; }
    const std::string &text() const { return _text; }

    void at(double t_s, Vec3 &ned_m, Vec3 &vel_ms) const;

private:
    Kind _kind = Kind::CIRCLE;
    std::string _text = "circle:300,100,20";
    double _a = 300;  // radius, length or north
    double _alt = 100;
    double _speed = 20;
    double _bearing_deg = 0;  // line
    double _offset = 0;       // line
    double _east = 0;         // still
};

} // namespace world
} // namespace zavik
