/*
 * Converts between geographic positions and north-east-down metres on the WGS-84 ellipsoid, turns
 * vectors between body and NED axes, and gives air temperature and pressure by height. ned_between
 * and offset_by both take the radii at the middle of the step, so that one closely undoes the
 * other; look_angles reads bearing, elevation and range off such a vector. Nothing here keeps
 * state between calls.
 */
#include "sim/world/Earth.h"

#include <math.h>

namespace zavik {
namespace world {

namespace {

// WGS-84.
constexpr double EQUATORIAL_RADIUS_M = 6378137.0;
constexpr double FLATTENING = 1.0 / 298.257223563;
// Square of the first eccentricity, from the flattening.
constexpr double E2 = FLATTENING * (2.0 - FLATTENING);

constexpr double SEA_LEVEL_PA = 101325.0;
constexpr double SEA_LEVEL_K = 288.15;
constexpr double LAPSE_K_PER_M = 0.0065;
// g0 * M / (R * L) of the standard atmosphere.
constexpr double PRESSURE_EXPONENT = 5.255877;

// Radii of curvature along the meridian and the prime vertical at a latitude.
void radii(double lat_deg, double &meridian, double &normal)
{
    const double s = sin(lat_deg * DEG);
    const double w = sqrt(1.0 - E2 * s * s);
    normal = EQUATORIAL_RADIUS_M / w;
    meridian = EQUATORIAL_RADIUS_M * (1.0 - E2) / (w * w * w);
}

} // namespace

double Vec3::length() const
{
    return sqrt(x * x + y * y + z * z);
}

Attitude Attitude::from_yaw_pitch(double yaw_rad, double pitch_rad)
{
    const double cy = cos(yaw_rad), sy = sin(yaw_rad);
    const double cp = cos(pitch_rad), sp = sin(pitch_rad);
    Attitude r;
    // Each row yields one NED component and each column is a body axis in NED. Roll is zero, hence
    // the 0 in r2. At yaw 90 degrees and no pitch, body x points east.
    r.r0 = Vec3(cy * cp, -sy, cy * sp);
    r.r1 = Vec3(sy * cp, cy, sy * sp);
    r.r2 = Vec3(-sp, 0.0, cp);
    return r;
}

Vec3 Attitude::to_ned(const Vec3 &b) const
{
    return Vec3(r0.dot(b), r1.dot(b), r2.dot(b));
}

Vec3 Attitude::to_body(const Vec3 &n) const
{
    // Multiplies by the transpose, which is the inverse of a rotation.
    return Vec3(r0.x * n.x + r1.x * n.y + r2.x * n.z, r0.y * n.x + r1.y * n.y + r2.y * n.z,
                r0.z * n.x + r1.z * n.y + r2.z * n.z);
}

Vec3 ned_between(const Geo &from, const Geo &to)
{
    double meridian, normal;
    radii(0.5 * (from.lat_deg + to.lat_deg), meridian, normal);
    const double mid_alt = 0.5 * (from.alt_m + to.alt_m);
    const double mid_lat = 0.5 * (from.lat_deg + to.lat_deg) * DEG;
    // Takes the short way over the date line: from 179.9 to -179.9 is 0.2 degrees, not -359.8.
    const double dlon = wrap_180(to.lon_deg - from.lon_deg);
    return Vec3((to.lat_deg - from.lat_deg) * DEG * (meridian + mid_alt),
                dlon * DEG * (normal + mid_alt) * cos(mid_lat), from.alt_m - to.alt_m);
}

Geo offset_by(const Geo &origin, const Vec3 &ned)
{
    // Two passes put the radii at the middle of the step, as ned_between takes them.
    Geo g = origin;
    for (int pass = 0; pass < 2; pass++) {
        double meridian, normal;
        // In the first pass g is still the origin; the second uses the latitude found by the
        // first.
        const double mid_lat = 0.5 * (origin.lat_deg + g.lat_deg);
        radii(mid_lat, meridian, normal);
        const double mid_alt = origin.alt_m - 0.5 * ned.z;
        g.lat_deg = origin.lat_deg + ned.x / (meridian + mid_alt) / DEG;
        g.lon_deg = wrap_180(origin.lon_deg + ned.y / ((normal + mid_alt) * cos(mid_lat * DEG)) / DEG);
    }
    g.alt_m = origin.alt_m - ned.z;
    return g;
}

LookAngles look_angles(const Vec3 &ned)
{
    LookAngles a;
    a.ground_m = sqrt(ned.x * ned.x + ned.y * ned.y);
    a.range_m = ned.length();
    // East before north makes the angle run clockwise from north: due west comes out as -90 and
    // wraps to 270.
    a.bearing_deg = wrap_360(atan2(ned.y, ned.x) / DEG);
    a.elevation_deg = atan2(-ned.z, a.ground_m) / DEG;
    return a;
}

double wrap_180(double deg)
{
    // fmod keeps the sign of deg, so both sides need a correction. The result lies above -180 and
    // up to 180: 190 gives -170, and -180 gives 180.
    double d = fmod(deg, 360.0);
    if (d > 180.0) {
        d -= 360.0;
    } else if (d <= -180.0) {
        d += 360.0;
    }
    return d;
}

double wrap_360(double deg)
{
    double d = fmod(deg, 360.0);
    return d < 0.0 ? d + 360.0 : d;
}

double air_temperature_c(double alt_m, double temperature_offset_c)
{
    return SEA_LEVEL_K - LAPSE_K_PER_M * alt_m + temperature_offset_c - 273.15;
}

double air_pressure_pa(double alt_m, double temperature_offset_c)
{
    // The offset shifts the temperature at every height; the pressure at sea level stays.
    const double t0 = SEA_LEVEL_K + temperature_offset_c;
    // At 1,000 m and no offset this is about 89,900 Pa. The height must stay below t0 /
    // LAPSE_K_PER_M, about 44,330 m without offset, where the base reaches zero.
    return SEA_LEVEL_PA * pow(1.0 - LAPSE_K_PER_M * alt_m / t0, PRESSURE_EXPONENT);
}

} // namespace world
} // namespace zavik
