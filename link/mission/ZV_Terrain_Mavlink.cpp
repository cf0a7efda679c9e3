// The terrain's side of the link: requests for the sub-blocks it is missing.
#include "core/hal/ZV_HAL.h"
#include "link/gcs/GCS.h"
#include "link/mission/ZV_Terrain.h"

namespace {

constexpr uint16_t TERRAIN_REQUEST_ROOM = 18;

} // namespace

bool ZV_Terrain::request_missing(GCS_MAVLINK &link, const grid_cache &gcache)
{
    const grid_block &grid = gcache.grid;
    if (gcache.state == GRID_CACHE_INVALID || grid.spacing != grid_spacing() ||
        (grid.bitmap & BITMAP_FULL) == BITMAP_FULL) {
        return false;
    }
    WITH_SEMAPHORE(comm_chan_lock(link.get_chan()));
    if (!link.check_payload_size(TERRAIN_REQUEST_ROOM)) {
        return false;
    }
    mavlink_msg_terrain_request_send(link.get_chan(), grid.lat, grid.lon, grid.spacing, BITMAP_FULL & ~grid.bitmap);
    _last_request_ms[link.get_chan()] = ZV_HAL::millis();
    return true;
}

bool ZV_Terrain::request_missing(GCS_MAVLINK &link, const grid_info &info)
{
    return request_missing(link, find_grid_cache(info));
}

void ZV_Terrain::send_request(GCS_MAVLINK &link)
{
    if (!enabled() || !allocate()) {
        return;
    }
    Location loc;
    if (!_estimator.get_location(loc)) {
        return;
    }
    const mavlink_channel_t chan = link.get_chan();
    if (chan >= MAVLINK_COMM_NUM_BUFFERS || ZV_HAL::millis() - _last_request_ms[chan] < REQUEST_INTERVAL_MS) {
        return;
    }
    grid_info info;
    calculate_grid_info(loc, info);
    if (request_missing(link, info)) {
        return;
    }
    // Then the blocks around, so that moving on finds its terrain waiting.
    const float spacing = float(grid_spacing());
    for (int8_t x = -1; x <= 1; x++) {
        for (int8_t y = -1; y <= 1; y++) {
            Location around = loc;
            around.offset(float(x) * GRID_BLOCK_SIZE_X * 0.7f * spacing, float(y) * GRID_BLOCK_SIZE_Y * 0.7f * spacing);
            grid_info info2;
            calculate_grid_info(around, info2);
            if (request_missing(link, info2)) {
                return;
            }
        }
    }
    // The current block last, so that it is the most recently used.
    find_grid_cache(info);
}
