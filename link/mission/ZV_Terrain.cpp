/*
 * Answers terrain height queries by interpolating between grid points held in a small cache of
 * blocks. A query turns its location into a block corner plus an index, then finds or claims a
 * cache slot for that corner; a newly claimed slot is empty, so the query fails until handle_data
 * has filled the sub-blocks around the point. The cache is allocated on first use, and incoming
 * data is dropped before that. An offset measured at a reference location can correct the heights
 * for the difference between the vehicle's own altitude and the terrain data.
 */
#include "link/mission/ZV_Terrain.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "core/hal/ZV_HAL.h"

ZV_Terrain *ZV_Terrain::_singleton;

const ZV_Param::GroupInfo ZV_Terrain::var_info[] = {
    ZV_GROUPINFO_FLAGS("ENABLE", 0, ZV_Terrain, _enable, 1, ZV_PARAM_FLAG_ENABLE),
    ZV_GROUPINFO("SPACING", 1, ZV_Terrain, _grid_spacing, 100),
    ZV_GROUPINFO("OFS_MAX", 2, ZV_Terrain, _offset_max, 30.0f),
    ZV_GROUPEND,
};

namespace {

constexpr float MAX_GROUND_SPEED_FOR_REFERENCE = 3.0f;
constexpr float OFFSET_CLAMP_REPORT_M = 0.5f;

} // namespace

ZV_Terrain::ZV_Terrain(const Estimator &estimator) : _estimator(estimator)
{
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_Terrain *ZV::terrain()
{
    return ZV_Terrain::get_singleton();
}

// Creates the cache on first need. A failure is remembered, so later calls return at once and the
// message is sent a single time.
bool ZV_Terrain::allocate()
{
    if (_cache != nullptr) {
        return true;
    }
    if (_allocation_failed) {
        return false;
    }
    _cache = new (std::nothrow) grid_cache[CACHE_SIZE]();
    if (_cache == nullptr) {
        _allocation_failed = true;
        ZV_HAL::send_status_text(MAV_SEVERITY_CRITICAL, "Terrain: Allocation failed");
        return false;
    }
    return true;
}

// Splits a location into its degree square, the block within it, the grid point within the block
// and the fraction of a square beyond that point. At 100 m spacing, 5,250 m north is grid point
// 52: block 2 (52 / 24), index 4, fraction 0.5.
void ZV_Terrain::calculate_grid_info(const Location &loc, grid_info &info) const
{
    // Grids start on whole degrees, below the location.
    info.lat_degrees = int16_t((loc.lat < 0 ? (loc.lat - 9999999L) : loc.lat) / (10 * 1000 * 1000L));
    // Division truncates toward zero, so negative values are shifted first to round down:
    // -12345678 gives -2, and exactly -20000000 also stays -2.
    info.lon_degrees = int16_t((loc.lng < 0 ? (loc.lng - 9999999L) : loc.lng) / (10 * 1000 * 1000L));
    Location ref;
    ref.lat = info.lat_degrees * 10 * 1000 * 1000L;
    ref.lng = info.lon_degrees * 10 * 1000 * 1000L;
    const Vector2f offset = ref.get_distance_NE(loc);
    const float spacing = float(grid_spacing());
    const uint32_t idx_x = uint32_t(offset.x / spacing);
    const uint32_t idx_y = uint32_t(offset.y / spacing);
    info.grid_idx_x = uint16_t(idx_x / GRID_BLOCK_SPACING_X);
    info.grid_idx_y = uint16_t(idx_y / GRID_BLOCK_SPACING_Y);
    info.idx_x = uint8_t(idx_x % GRID_BLOCK_SPACING_X);
    info.idx_y = uint8_t(idx_y % GRID_BLOCK_SPACING_Y);
    info.frac_x = (offset.x - float(idx_x) * spacing) / spacing;
    info.frac_y = (offset.y - float(idx_y) * spacing) / spacing;
    info.grid_lat = ref.lat;
    info.grid_lon = ref.lng;
    // The corner is rebuilt from whole block indexes, so locations in one block get the same
    // corner, which the cache and the incoming data are matched by.
    Location::offset_latlng(info.grid_lat, info.grid_lon, float(info.grid_idx_x * GRID_BLOCK_SPACING_X) * spacing,
                            float(info.grid_idx_y * GRID_BLOCK_SPACING_Y) * spacing);
}

// Needs an allocated cache. The reference it returns stays with this block only until a later call
// reuses the slot.
ZV_Terrain::grid_cache &ZV_Terrain::find_grid_cache(const grid_info &info)
{
    const uint32_t now_ms = ZV_HAL::millis();
    for (uint8_t i = 0; i < CACHE_SIZE; i++) {
        grid_block &g = _cache[i].grid;
        if (g.lat == info.grid_lat && g.lon == info.grid_lon && g.spacing == grid_spacing()) {
            _cache[i].last_access_ms = now_ms;
            return _cache[i];
        }
    }
    // Not cached: the least recently used block makes room.
    uint8_t oldest = 0;
    for (uint8_t i = 1; i < CACHE_SIZE; i++) {
        // Ages are compared by unsigned subtraction, which stays right when the millisecond clock
        // wraps.
        if (now_ms - _cache[i].last_access_ms > now_ms - _cache[oldest].last_access_ms) {
            oldest = i;
        }
    }
    grid_cache &c = _cache[oldest];
    // Clearing the bitmap marks the previous block's heights as not loaded, so they cannot be read
    // for the new corner.
    memset(&c, 0, sizeof(c));
    c.grid.lat = info.grid_lat;
    c.grid.lon = info.grid_lon;
    c.grid.spacing = grid_spacing();
    c.grid.grid_idx_x = info.grid_idx_x;
    c.grid.grid_idx_y = info.grid_idx_y;
    c.grid.lat_degrees = info.lat_degrees;
    c.grid.lon_degrees = info.lon_degrees;
    c.grid.version = 1;
    c.state = GRID_CACHE_TO_FETCH;
    c.last_access_ms = now_ms;
    return c;
}

bool ZV_Terrain::check_bitmap(const grid_block &grid, uint8_t idx_x, uint8_t idx_y)
{
    const uint8_t subgrid_x = idx_x / GRID_MAVLINK_SIZE;
    const uint8_t subgrid_y = idx_y / GRID_MAVLINK_SIZE;
    // Sub-blocks are numbered along y first: point (5, 9) lies in sub-block (1, 2), bit 1 * 8 + 2
    // = 10.
    const uint8_t bit = uint8_t(subgrid_x * GRID_BLOCK_MUL_Y + subgrid_y);
    return (grid.bitmap & (uint64_t(1) << bit)) != 0;
}

bool ZV_Terrain::height_amsl(const Location &loc, float &height, bool corrected)
{
    if (!enabled() || !allocate()) {
        return false;
    }
    // Home's height is kept apart from the cache, so it stays available after its block has been
    // evicted.
    if (_have_home_height && loc.lat == _home_loc.lat && loc.lng == _home_loc.lng) {
        height = _home_height;
    } else {
        grid_info info;
        calculate_grid_info(loc, info);
        const grid_block &grid = find_grid_cache(info).grid;
        const uint8_t x = info.idx_x;
        const uint8_t y = info.idx_y;
        // All four corners of the square must be loaded. The indexes reach at most 23 and 27,
        // because blocks are spaced 24 and 28 points apart, so adding one stays inside the 28 x 32
        // array.
        if (!check_bitmap(grid, x, y) || !check_bitmap(grid, x, uint8_t(y + 1)) ||
            !check_bitmap(grid, uint8_t(x + 1), y) || !check_bitmap(grid, uint8_t(x + 1), uint8_t(y + 1))) {
            return false;
        }
        const float h00 = float(grid.height[x][y]);
        const float h01 = float(grid.height[x][y + 1]);
        const float h10 = float(grid.height[x + 1][y]);
        const float h11 = float(grid.height[x + 1][y + 1]);
        // Interpolates along x on both sides, then along y. With h00 100, h10 110, h01 120, h11
        // 130 and fractions 0.5 and 0.25, the sides are 105 and 125 and the height is 110.
        const float avg1 = (1.0f - info.frac_x) * h00 + info.frac_x * h10;
        const float avg2 = (1.0f - info.frac_x) * h01 + info.frac_x * h11;
        height = (1.0f - info.frac_y) * avg1 + info.frac_y * avg2;
        const Location::ReferenceSource *ref = Location::get_reference_source();
        Location home;
        if (ref != nullptr && ref->get_home(home) && loc.lat == home.lat && loc.lng == home.lng) {
            _home_loc = loc;
            // Stored before the correction below, which is added afresh on each query and so never
            // twice.
            _home_height = height;
            _have_home_height = true;
        }
    }
    if (corrected && _have_reference_offset) {
        height += _reference_offset;
    }
    return true;
}

bool ZV_Terrain::height_above_terrain(float &terrain_altitude, bool extrapolate)
{
    Location loc;
    if (!_estimator.get_location(loc)) {
        return false;
    }
    int32_t alt_cm;
    if (!loc.get_alt_cm(Location::AltFrame::ABSOLUTE, alt_cm)) {
        return false;
    }
    float terrain_height;
    if (height_amsl(loc, terrain_height, true)) {
        _last_current_loc_height = terrain_height;
        _have_current_loc_height = true;
    } else if (extrapolate && _have_current_loc_height) {
        // The last height found under the vehicle stands in, however long ago that was.
        terrain_height = _last_current_loc_height;
    } else {
        return false;
    }
    terrain_altitude = float(alt_cm) * 0.01f - terrain_height;
    return true;
}

void ZV_Terrain::set_reference_location()
{
    const uint32_t needed = FILTER_ATTITUDE | FILTER_HORIZ_POS_ABS | FILTER_VERT_POS;
    // Each of the needed bits must be set, not just one of them.
    if ((_estimator.filter_status() & needed) != needed || _estimator.ground_speed() > MAX_GROUND_SPEED_FOR_REFERENCE) {
        return;
    }
    Location loc;
    if (!_estimator.get_location(loc)) {
        return;
    }
    _reference_loc = loc;
    _have_reference_loc = true;
    // An offset measured at the earlier place is dropped, so that a new one is computed here.
    _have_reference_offset = false;
    update_reference_offset();
}

void ZV_Terrain::update_reference_offset()
{
    const float limit = _offset_max.get();
    if (limit <= 0.0f || !_have_reference_loc) {
        return;
    }
    if (_have_reference_offset) {
        _reference_offset = constrain_float(_reference_offset, -limit, limit);
        return;
    }
    float terrain_height;
    int32_t alt_cm;
    // Asks for the uncorrected height, since the offset is what is being measured.
    if (!height_amsl(_reference_loc, terrain_height, false) ||
        !_reference_loc.get_alt_cm(Location::AltFrame::ABSOLUTE, alt_cm)) {
        return;
    }
    const float offset = float(alt_cm) * 0.01f - terrain_height;
    // With a limit of 30, an altitude of 584 m over terrain at 550 m gives 34, stored as 30 and
    // reported. An excess of up to 0.5 m is clamped without a message.
    _reference_offset = constrain_float(offset, -limit, limit);
    _have_reference_offset = true;
    if (fabsf(offset) - limit > OFFSET_CLAMP_REPORT_M) {
        ZV_HAL::send_status_text(MAV_SEVERITY_WARNING, "Terrain: clamping offset %.0f to %.0f", double(offset),
                                 double(_reference_offset));
    }
}

void ZV_Terrain::get_statistics(uint16_t &pending, uint16_t &loaded) const
{
    pending = 0;
    loaded = 0;
    if (_cache == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < CACHE_SIZE; i++) {
        const grid_cache &c = _cache[i];
        // Blocks loaded at another spacing are left out, as lookups no longer match them.
        if (c.grid.spacing != grid_spacing() || c.state == GRID_CACHE_INVALID) {
            continue;
        }
        if (c.state == GRID_CACHE_TO_FETCH) {
            pending += SUB_BLOCKS;
            continue;
        }
        const uint8_t bits = uint8_t(__builtin_popcountll(c.grid.bitmap & BITMAP_FULL));
        loaded += bits;
        pending += uint16_t(SUB_BLOCKS - bits);
        if (c.state == GRID_CACHE_PENDING) {
            pending++;
        }
    }
}

bool ZV_Terrain::pre_arm_checks(char *failure_msg, uint8_t failure_msg_len)
{
    uint16_t pending;
    uint16_t loaded;
    bool home_ok = false;
    const Location::ReferenceSource *ref = Location::get_reference_source();
    Location home;
    float height;
    if (ref != nullptr && ref->get_home(home)) {
        // Runs before the statistics, because a miss claims a slot for home's block, which then
        // counts as pending.
        home_ok = height_amsl(home, height, false);
    }
    get_statistics(pending, loaded);
    if (pending == 0 && home_ok) {
        return true;
    }
    snprintf(failure_msg, failure_msg_len, "waiting for terrain data");
    return false;
}

void ZV_Terrain::handle_data(const mavlink_terrain_data_t &packet)
{
    if (_cache == nullptr) {
        return;
    }
    // A sub-block number of 56 or more would write outside the height array.
    if (packet.gridbit >= SUB_BLOCKS || packet.grid_spacing != grid_spacing()) {
        return;
    }
    for (uint8_t i = 0; i < CACHE_SIZE; i++) {
        grid_cache &c = _cache[i];
        if (c.state == GRID_CACHE_INVALID || c.grid.lat != packet.lat || c.grid.lon != packet.lon ||
            c.grid.spacing != packet.grid_spacing) {
            continue;
        }
        // Reverses the numbering of check_bitmap: bit 10 starts at point (4, 8). The packet runs
        // along y first too, so data[6] lands one further in x and two in y.
        const uint8_t idx_x = uint8_t((packet.gridbit / GRID_BLOCK_MUL_Y) * GRID_MAVLINK_SIZE);
        const uint8_t idx_y = uint8_t((packet.gridbit % GRID_BLOCK_MUL_Y) * GRID_MAVLINK_SIZE);
        for (uint8_t x = 0; x < GRID_MAVLINK_SIZE; x++) {
            for (uint8_t y = 0; y < GRID_MAVLINK_SIZE; y++) {
                c.grid.height[idx_x + x][idx_y + y] = packet.data[x * GRID_MAVLINK_SIZE + y];
            }
        }
        c.grid.bitmap |= uint64_t(1) << packet.gridbit;
        // Sub-blocks may arrive in any order or twice; the block is valid once all 56 bits are
        // set.
        c.state = (c.grid.bitmap & BITMAP_FULL) == BITMAP_FULL ? GRID_CACHE_VALID : GRID_CACHE_PENDING;
        return;
    }
}
