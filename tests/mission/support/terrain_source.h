#pragma once

// Terrain for the tests: a tilted plane, 100 m above sea level at the whole-degree corner
// south-west of a place, rising 1 cm per metre north and 2 cm per metre east; and the data
// that answers a TERRAIN_REQUEST for it.

#include <vector>

#include "core/math/Location.h"
#include "lib/mavlink/mavlink.h"
#include "link/mission/ZV_Terrain.h"

namespace terrain_source {

inline float height_at(const Location &loc)
{
    Location ref;
    ref.lat = (loc.lat < 0 ? loc.lat - 9999999 : loc.lat) / 10000000 * 10000000;
    ref.lng = (loc.lng < 0 ? loc.lng - 9999999 : loc.lng) / 10000000 * 10000000;
    const Vector2f ne = ref.get_distance_NE(loc);
    return 100.0f + 0.01f * ne.x + 0.02f * ne.y;
}

// The 4 x 4 heights of sub-block gridbit of the block with that corner.
inline mavlink_terrain_data_t data_for(int32_t lat, int32_t lon, uint16_t spacing, uint8_t gridbit)
{
    mavlink_terrain_data_t d{};
    d.lat = lat;
    d.lon = lon;
    d.grid_spacing = spacing;
    d.gridbit = gridbit;
    const uint8_t x0 = uint8_t((gridbit / ZV_Terrain::GRID_BLOCK_MUL_Y) * 4);
    const uint8_t y0 = uint8_t((gridbit % ZV_Terrain::GRID_BLOCK_MUL_Y) * 4);
    for (uint8_t x = 0; x < 4; x++) {
        for (uint8_t y = 0; y < 4; y++) {
            int32_t plat = lat;
            int32_t plon = lon;
            Location::offset_latlng(plat, plon, float((x0 + x) * spacing), float((y0 + y) * spacing));
            Location p;
            p.lat = plat;
            p.lng = plon;
            d.data[x * 4 + y] = int16_t(lroundf(height_at(p)));
        }
    }
    return d;
}

} // namespace terrain_source
