/*
 * Reads a flight pattern from its text form and gives position and velocity for a time. parse()
 * checks the name and numbers once and stores them in fields shared by the three kinds; at() then
 * works from those fields and the time alone, so it can be asked for times in any order.
 */
#include "sim/world/VehiclePattern.h"

#include <math.h>
#include <stdlib.h>

#include <vector>

namespace zavik {
namespace world {

namespace {

// Splits at commas and wants a whole finite number in each place. The loop also runs with pos at
// the end of the text, so "300,100," meets an empty last item and fails.
bool parse_numbers(const std::string &list, std::vector<double> &out)
{
    out.clear();
    size_t pos = 0;
    while (pos <= list.size()) {
        const size_t comma = list.find(',', pos);
        const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char *end = nullptr;
        const double v = strtod(item.c_str(), &end);
        if (item.empty() || *end != 0 || !isfinite(v)) {
            return false;
        }
        out.push_back(v);
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    return true;
}

} // namespace

// The pattern is built in a local and copied to out only at the end, so a failure leaves out as it
// was.
bool VehiclePattern::parse(const std::string &text, VehiclePattern &out, std::string &error)
{
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    std::vector<double> v;
    if (colon == std::string::npos || !parse_numbers(text.substr(colon + 1), v)) {
        error = "expected circle:R,ALT,SPEED, line:LENGTH,ALT,SPEED[,BEARING[,OFFSET]] or still:N,E,ALT, not '" +
                text + "'";
        return false;
    }
    VehiclePattern p;
    p._text = text;
    if (name == "circle" && v.size() == 3 && v[0] > 0 && v[2] > 0) {
        p._kind = Kind::CIRCLE;
    } else if (name == "line" && v.size() >= 3 && v.size() <= 5 && v[0] > 0 && v[2] > 0) {
        p._kind = Kind::LINE;
        p._bearing_deg = v.size() > 3 ? v[3] : 0.0;
        p._offset = v.size() > 4 ? v[4] : 0.0;
    } else if (name == "still" && v.size() == 3) {
        p._kind = Kind::STILL;
        p._east = v[1];
    } else if (name != "circle" && name != "line" && name != "still") {
        error = "unknown pattern '" + name + "' (circle, line or still)";
        return false;
    } else {
        error = "bad " + name + " pattern '" + text + "' (a wrong count of numbers, or a size or speed not positive)";
        return false;
    }
    // The slots differ by kind: still:10,20,30 gives _a 10, _east 20 and _alt 30, while
    // circle:300,100,20 gives _a 300, _alt 100 and _speed 20.
    p._a = v[0];
    p._alt = v[p._kind == Kind::STILL ? 2 : 1];
    p._speed = p._kind == Kind::STILL ? 0.0 : v[2];
    out = p;
    return true;
}

void VehiclePattern::at(double t_s, Vec3 &ned, Vec3 &vel) const
{
    switch (_kind) {
    case Kind::CIRCLE: {
        // Angular rate in rad/s: 20 m/s at 300 m is 0.067, a lap of about 94 s. The angle runs
        // negative because north-east-down angles grow clockwise from above.
        const double w = _speed / _a;
        const double th = -w * t_s;
        ned = Vec3(_a * cos(th), _a * sin(th), -_alt);
        vel = Vec3(_a * w * sin(th), -_a * w * cos(th), 0);
        return;
    }
    case Kind::LINE: {
        // Distance along the line from its middle: a triangle wave starting at -L/2.
        const double leg_s = _a / _speed;
        // With line:400,50,20 a leg takes 20 s and the cycle 40 s. At 25 s the vehicle is 5 s into
        // the way back, at s = 200 - 20 * 5 = 100 m.
        const double phase = fmod(t_s, 2.0 * leg_s);
        const bool out_leg = phase < leg_s;
        const double s = out_leg ? -0.5 * _a + _speed * phase : 0.5 * _a - _speed * (phase - leg_s);
        const double b = _bearing_deg * DEG;
        const Vec3 along(cos(b), sin(b), 0);
        const Vec3 right(-sin(b), cos(b), 0);
        ned = along * s + right * _offset + Vec3(0, 0, -_alt);
        vel = along * (out_leg ? _speed : -_speed);
        return;
    }
    case Kind::STILL:
        ned = Vec3(_a, _east, -_alt);
        vel = Vec3();
        return;
    }
}

} // namespace world
} // namespace zavik
