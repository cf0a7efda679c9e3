/*
 * The Earth as the world needs it near the unit: positions, the local north-east-down frame,
 * the look angles from one point to another, gravity and the standard atmosphere. World
 * arithmetic is in double precision, so that centimetres survive next to latitudes.
 */
#pragma once

#include <stdint.h>

namespace zavik {
namespace world {

constexpr double GRAVITY_MSS = 9.80665;
constexpr double EARTH_RATE_RAD_S = 7.2921159e-5;
constexpr double DEG = 3.14159265358979323846 / 180.0;

struct Vec3 {
    double x = 0, y = 0, z = 0;
    Vec3() {}
    Vec3(double x0, double y0, double z0) : x(x0), y(y0), z(z0) {}
    Vec3 operator+(const Vec3 &v) const { return Vec3(x + v.x, y + v.y, z + v.z); }
    Vec3 operator-(const Vec3 &v) const { return Vec3(x - v.x, y - v.y, z - v.z); }
    Vec3 operator*(double k) const { return Vec3(x * k, y * k, z * k); }
    double dot(const Vec3 &v) const { return x * v.x + y * v.y + z * v.z; }
    double length() const;
};

// Rows of a rotation matrix that takes a body vector to north-east-down.
struct Attitude {
    Vec3 r0{1, 0, 0}, r1{0, 1, 0}, r2{0, 0, 1};
    // Yaw about down, then pitch about the new right axis (no roll): the pan/tilt head.
    static Attitude from_yaw_pitch(double yaw_rad, double pitch_rad);
    Vec3 to_ned(const Vec3 &body) const;
    Vec3 to_body(const Vec3 &ned) const;
};

struct Geo {
    double lat_deg = 0;
    double lon_deg = 0;
    double alt_m = 0;  // above mean sea level
};

// North-east-down metres from `from` to `to` (local tangent plane; good to millimetres over
// the few kilometres the world spans).
Vec3 ned_between(const Geo &from, const Geo &to);
// The point at a north-east-down offset from `origin`.
Geo offset_by(const Geo &origin, const Vec3 &ned);

struct LookAngles {
    double bearing_deg = 0;    // 0..360 from true north
    double elevation_deg = 0;  // above the horizontal
    double ground_m = 0;
    double range_m = 0;
};
LookAngles look_angles(const Vec3 &ned);

// Wraps to -180..180 and 0..360.
double wrap_180(double deg);
double wrap_360(double deg);

// The standard atmosphere below 11 km: pressure (Pa) and temperature (deg C) at an altitude
// above mean sea level, with the whole temperature profile shifted by `temperature_offset_c`.
double air_pressure_pa(double alt_m, double temperature_offset_c = 0.0);
double air_temperature_c(double alt_m, double temperature_offset_c = 0.0);

} // namespace world
} // namespace zavik
