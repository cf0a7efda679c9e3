#include "sim/world/MagneticField.h"

#include <math.h>

namespace zavik {
namespace world {

namespace {

// The geomagnetic north pole of the dipole and its equatorial intensity.
constexpr double POLE_LAT_DEG = 80.7;
constexpr double POLE_LON_DEG = -72.7;
constexpr double EQUATOR_MGAUSS = 300.0;

struct ReferenceSite {
    double lat_deg, lon_deg;
    FieldElements field;
};

// Rounded values for the present epoch.
constexpr ReferenceSite SITES[] = {
    {-35.36, 149.17, {12.4, -66.2, 575.0}},  // south-eastern Australia
    {51.48, -0.00, {1.0, 66.3, 490.0}},      // southern England
    {47.38, 8.54, {3.3, 63.4, 480.0}},       // the northern Alps
    {37.77, -122.42, {13.0, 61.0, 485.0}},   // the Californian coast
    {38.90, -77.04, {-10.8, 65.9, 513.0}},   // the North American east coast
    {35.68, 139.77, {-7.8, 49.6, 465.0}},    // central Japan
    {-33.92, 18.42, {-25.6, -64.8, 256.0}},  // the southern tip of Africa
    {-23.55, -46.63, {-21.7, -38.8, 228.0}}, // south-eastern Brazil
    {1.35, 103.82, {0.2, -16.5, 410.0}},     // the equator in south-east Asia
};

// Great-circle angle between two places, radians.
double arc_between(double lat1, double lon1, double lat2, double lon2)
{
    const double a = sin(lat1 * DEG) * sin(lat2 * DEG) + cos(lat1 * DEG) * cos(lat2 * DEG) * cos((lon2 - lon1) * DEG);
    return acos(a > 1.0 ? 1.0 : (a < -1.0 ? -1.0 : a));
}

} // namespace

FieldElements dipole_elements(double lat_deg, double lon_deg)
{
    // Geomagnetic latitude from the angle to the pole; the horizontal field points along the
    // great circle towards the pole.
    const double colat = arc_between(lat_deg, lon_deg, POLE_LAT_DEG, POLE_LON_DEG);
    const double mag_lat = 0.5 * M_PI - colat;
    const double dlon = (POLE_LON_DEG - lon_deg) * DEG;
    const double y = sin(dlon) * cos(POLE_LAT_DEG * DEG);
    const double x = cos(lat_deg * DEG) * sin(POLE_LAT_DEG * DEG) -
                     sin(lat_deg * DEG) * cos(POLE_LAT_DEG * DEG) * cos(dlon);
    FieldElements e;
    e.declination_deg = wrap_180(atan2(y, x) / DEG);
    e.inclination_deg = atan(2.0 * tan(mag_lat)) / DEG;
    e.intensity_mgauss = EQUATOR_MGAUSS * sqrt(1.0 + 3.0 * sin(mag_lat) * sin(mag_lat));
    return e;
}

FieldElements magnetic_elements(double lat_deg, double lon_deg)
{
    const FieldElements base = dipole_elements(lat_deg, lon_deg);
    // Inverse-square weights of each site's correction; at a site its own values.
    double w_sum = 0, d_decl = 0, d_incl = 0, scale = 0;
    for (const ReferenceSite &s : SITES) {
        const double arc = arc_between(lat_deg, lon_deg, s.lat_deg, s.lon_deg);
        const FieldElements at_site = dipole_elements(s.lat_deg, s.lon_deg);
        if (arc < 1e-9) {
            return s.field;
        }
        const double w = 1.0 / (arc * arc);
        w_sum += w;
        d_decl += w * wrap_180(s.field.declination_deg - at_site.declination_deg);
        d_incl += w * (s.field.inclination_deg - at_site.inclination_deg);
        scale += w * s.field.intensity_mgauss / at_site.intensity_mgauss;
    }
    FieldElements e;
    e.declination_deg = wrap_180(base.declination_deg + d_decl / w_sum);
    e.inclination_deg = base.inclination_deg + d_incl / w_sum;
    if (e.inclination_deg > 90.0) {
        e.inclination_deg = 90.0;
    } else if (e.inclination_deg < -90.0) {
        e.inclination_deg = -90.0;
    }
    e.intensity_mgauss = base.intensity_mgauss * scale / w_sum;
    return e;
}

Vec3 field_ned(const FieldElements &e)
{
    const double h = e.intensity_mgauss * cos(e.inclination_deg * DEG);
    return Vec3(h * cos(e.declination_deg * DEG), h * sin(e.declination_deg * DEG),
                e.intensity_mgauss * sin(e.inclination_deg * DEG));
}

} // namespace world
} // namespace zavik
