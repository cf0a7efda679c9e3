#pragma once

#include <stdint.h>

#include "core/math/Location.h"
#include "core/math/vector3.h"

// The earth's magnetic field from world-model grids, interpolated between grid points.
class ZV_Declination {
public:
    static constexpr int16_t SAMPLING_RES = 10;
    static constexpr int16_t SAMPLING_MIN_LAT = -90;
    static constexpr int16_t SAMPLING_MAX_LAT = 90;
    static constexpr int16_t SAMPLING_MIN_LON = -180;
    static constexpr int16_t SAMPLING_MAX_LON = 180;
    static constexpr uint8_t LAT_ROWS = 19;
    static constexpr uint8_t LON_COLUMNS = 37;

    // False when the position lies on or beyond a grid edge; the values are produced anyway.
    static bool get_mag_field_ef(float latitude_deg, float longitude_deg, float &intensity_gauss,
                                 float &declination_deg, float &inclination_deg);
    static float get_declination(float latitude_deg, float longitude_deg);
    // Earth field in gauss, north-east-down.
    static Vector3f get_earth_field_ga(const Location &loc);

    static const float intensity_table[LAT_ROWS][LON_COLUMNS];
    static const float declination_table[LAT_ROWS][LON_COLUMNS];
    static const float inclination_table[LAT_ROWS][LON_COLUMNS];

private:
    // South-west corner of the grid cell of a coordinate; false on or beyond an edge.
    static bool cell_min(float value, int16_t min, int16_t max, int16_t &cell);
    static float interpolate(const float table[LAT_ROWS][LON_COLUMNS], uint8_t row, uint8_t col, float lat_frac,
                             float lon_frac);
};
