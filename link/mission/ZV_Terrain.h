/*
 * Terrain height lookup from a cache of grid blocks that ground stations fill over MAVLink
 * (TERRAIN_REQUEST out, TERRAIN_DATA in). A block covers 28 x 32 grid points from a corner
 * aligned on whole degrees; it is loaded in 4 x 4 sub-blocks. This system builds no terrain
 * object; the code serves one that is built.
 */
#pragma once

#include <stdint.h>

#include "core/math/Location.h"
#include "core/param/ZV_Param.h"
#include "lib/mavlink/mavlink.h"

class GCS_MAVLINK;

class ZV_Terrain {
public:
    static constexpr uint8_t GRID_MAVLINK_SIZE = 4;
    static constexpr uint8_t GRID_BLOCK_MUL_X = 7;
    static constexpr uint8_t GRID_BLOCK_MUL_Y = 8;
    static constexpr uint8_t GRID_BLOCK_SIZE_X = GRID_MAVLINK_SIZE * GRID_BLOCK_MUL_X;
    static constexpr uint8_t GRID_BLOCK_SIZE_Y = GRID_MAVLINK_SIZE * GRID_BLOCK_MUL_Y;
    // Blocks overlap by one square.
    static constexpr uint8_t GRID_BLOCK_SPACING_X = GRID_BLOCK_SIZE_X - 4;
    static constexpr uint8_t GRID_BLOCK_SPACING_Y = GRID_BLOCK_SIZE_Y - 4;
    static constexpr uint8_t SUB_BLOCKS = GRID_BLOCK_MUL_X * GRID_BLOCK_MUL_Y;
    static constexpr uint64_t BITMAP_FULL = (uint64_t(1) << SUB_BLOCKS) - 1;
    static constexpr uint8_t CACHE_SIZE = 12;
    static constexpr uint32_t REQUEST_INTERVAL_MS = 2000;

    // nav_filter_status bits a reference location needs: attitude, horizontal position
    // (absolute) and vertical position.
    static constexpr uint32_t FILTER_ATTITUDE = 1U << 0;
    static constexpr uint32_t FILTER_HORIZ_POS_ABS = 1U << 4;
    static constexpr uint32_t FILTER_VERT_POS = 1U << 5;

    // What the terrain needs from the estimator.
    class Estimator {
    public:
        virtual bool get_location(Location &loc) const = 0;
        virtual uint32_t filter_status() const = 0;
        virtual float ground_speed() const = 0;

    protected:
        ~Estimator() {}
    };

    struct grid_block {
        uint64_t bitmap;
        int32_t lat;
        int32_t lon;
        uint16_t crc;
        uint16_t version;
        uint16_t spacing;
        int16_t height[GRID_BLOCK_SIZE_X][GRID_BLOCK_SIZE_Y];
        uint16_t grid_idx_x;
        uint16_t grid_idx_y;
        int16_t lat_degrees;
        int16_t lon_degrees;
    };

    enum GridCacheState : uint8_t {
        GRID_CACHE_INVALID = 0,
        // Its corner is known; nothing loaded yet.
        GRID_CACHE_TO_FETCH = 1,
        GRID_CACHE_VALID = 2,
        // Some sub-blocks loaded, others still to come.
        GRID_CACHE_PENDING = 3,
    };

    struct grid_cache {
        grid_block grid;
        GridCacheState state;
        uint32_t last_access_ms;
    };

    // Where a location lies in the grid.
    struct grid_info {
        int16_t lat_degrees;
        int16_t lon_degrees;
        uint16_t grid_idx_x;
        uint16_t grid_idx_y;
        uint8_t idx_x;
        uint8_t idx_y;
        float frac_x;
        float frac_y;
        int32_t grid_lat;
        int32_t grid_lon;
    };

    explicit ZV_Terrain(const Estimator &estimator);
    ZV_Terrain(const ZV_Terrain &) = delete;
    ZV_Terrain &operator=(const ZV_Terrain &) = delete;

    static ZV_Terrain *get_singleton() { return _singleton; }

    bool enabled() const { return _enable.get() != 0; }
    uint16_t grid_spacing() const { return uint16_t(_grid_spacing.get()); }

    bool height_amsl(const Location &loc, float &height, bool corrected);
    bool height_above_terrain(float &terrain_altitude, bool extrapolate);
    void set_reference_location();
    void get_statistics(uint16_t &pending, uint16_t &loaded) const;
    bool pre_arm_checks(char *failure_msg, uint8_t failure_msg_len);

    void calculate_grid_info(const Location &loc, grid_info &info) const;
    grid_cache &find_grid_cache(const grid_info &info);

    // The link's side: requests for missing sub-blocks, and the data that answers them.
    void send_request(GCS_MAVLINK &link);
    void handle_data(const mavlink_terrain_data_t &packet);

    // TERRAIN_ group: ENABLE, SPACING, OFS_MAX.
    static const ZV_Param::GroupInfo var_info[];

private:
    static ZV_Terrain *_singleton;

    const Estimator &_estimator;
    ZV_Int8 _enable;
    ZV_Int16 _grid_spacing;
    ZV_Float _offset_max;

    grid_cache *_cache = nullptr;
    bool _allocation_failed = false;

    Location _home_loc;
    float _home_height = 0.0f;
    bool _have_home_height = false;

    float _last_current_loc_height = 0.0f;
    bool _have_current_loc_height = false;

    Location _reference_loc;
    bool _have_reference_loc = false;
    float _reference_offset = 0.0f;
    bool _have_reference_offset = false;

    uint32_t _last_request_ms[MAVLINK_COMM_NUM_BUFFERS] = {};

    bool allocate();
    static bool check_bitmap(const grid_block &grid, uint8_t idx_x, uint8_t idx_y);
    void update_reference_offset();
    bool request_missing(GCS_MAVLINK &link, const grid_cache &gcache);
    bool request_missing(GCS_MAVLINK &link, const grid_info &info);
};

namespace ZV {
// Null when no terrain object is built, as in this system.
ZV_Terrain *terrain();
}
