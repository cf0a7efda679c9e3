/*
 * Looks up the Earth's magnetic field for a position by bilinear interpolation in tables of
 * intensity, declination and inclination. get_mag_field_ef() does the work: cell_min() finds the
 * grid cell on each axis, and interpolate() blends its four corners for each table. The other two
 * functions build on it, one returning the declination alone and the other a field vector, and
 * both ignore whether the position was inside the grid.
 */
#include "sensors/compass/ZV_Declination.h"

#include <math.h>

#include "core/math/zv_math.h"

bool ZV_Declination::cell_min(float value, int16_t min, int16_t max, int16_t &cell)
{
    // A NaN would reach an integer conversion below.
    if (value <= float(min) || isnan(value)) {
        cell = min;
        return false;
    }
    if (value >= float(max)) {
        // Picks the cell below the edge. With a spacing of 10 and a maximum of 90, the value 90
        // gives cell 80 and a fraction of 1, which lands exactly on the last table row.
        cell = int16_t(SAMPLING_RES * (int16_t(value / float(SAMPLING_RES)) - 1));
        return false;
    }
    // A true floor: truncation would put -5 into the cell of 0 and extrapolate.
    cell = int16_t(SAMPLING_RES * int16_t(floorf(value / float(SAMPLING_RES))));
    return true;
}

float ZV_Declination::interpolate(const float table[LAT_ROWS][LON_COLUMNS], uint8_t row, uint8_t col, float lat_frac,
                                  float lon_frac)
{
    const float sw = table[row][col];
    const float se = table[row][col + 1];
    const float nw = table[row + 1][col];
    const float ne = table[row + 1][col + 1];
    // Blends along longitude on both edges, then along latitude between them. Corners sw 0, se 10,
    // nw 20 and ne 30 with both fractions 0.5 give 5 and 25, and then 15.
    const float south = sw + lon_frac * (se - sw);
    const float north = nw + lon_frac * (ne - nw);
    return south + lat_frac * (north - south);
}

bool ZV_Declination::get_mag_field_ef(float latitude_deg, float longitude_deg, float &intensity_gauss,
                                      float &declination_deg, float &inclination_deg)
{
    int16_t min_lat;
    int16_t min_lon;
    const bool lat_ok = cell_min(latitude_deg, SAMPLING_MIN_LAT, SAMPLING_MAX_LAT, min_lat);
    const bool lon_ok = cell_min(longitude_deg, SAMPLING_MIN_LON, SAMPLING_MAX_LON, min_lon);

    // The upper limit is two below the size because interpolate() also reads the next row and
    // column.
    const uint8_t row = uint8_t(constrain_int32((min_lat - SAMPLING_MIN_LAT) / SAMPLING_RES, 0, LAT_ROWS - 2));
    const uint8_t col = uint8_t(constrain_int32((min_lon - SAMPLING_MIN_LON) / SAMPLING_RES, 0, LON_COLUMNS - 2));
    const float lat_frac = (latitude_deg - float(min_lat)) / float(SAMPLING_RES);
    const float lon_frac = (longitude_deg - float(min_lon)) / float(SAMPLING_RES);

    // The outputs are written even when the result is false, which is why callers may ignore it.
    intensity_gauss = interpolate(intensity_table, row, col, lat_frac, lon_frac);
    declination_deg = interpolate(declination_table, row, col, lat_frac, lon_frac);
    inclination_deg = interpolate(inclination_table, row, col, lat_frac, lon_frac);
    return lat_ok && lon_ok;
}

float ZV_Declination::get_declination(float latitude_deg, float longitude_deg)
{
    float intensity;
    float declination;
    float inclination;
    get_mag_field_ef(latitude_deg, longitude_deg, intensity, declination, inclination);
    return declination;
}

Vector3f ZV_Declination::get_earth_field_ga(const Location &loc)
{
    float intensity;
    float declination;
    float inclination;
    // Location stores degrees scaled by ten million in integers.
    get_mag_field_ef(float(loc.lat) * 1.0e-7f, float(loc.lng) * 1.0e-7f, intensity, declination, inclination);
    Matrix3f rot;
    // Pitch is the negated inclination, so a positive inclination points the vector down. With 0.5
    // gauss, 60 degrees of inclination and no declination, the result is 0.25 north, 0 east and
    // about 0.433 down.
    rot.from_euler(0.0f, -radians(inclination), radians(declination));
    return rot * Vector3f(intensity, 0.0f, 0.0f);
}
