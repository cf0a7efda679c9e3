/*
 * Rally points: places to go instead of home, kept in the rally area of storage as 15-byte
 * records. This system builds no rally store; the code serves one that is built.
 */
#pragma once

#include <stdint.h>

#include "core/math/Location.h"
#include "core/param/ZV_Param.h"
#include "core/storage/StorageManager.h"

struct __attribute__((packed)) RallyLocation {
    int32_t lat;
    int32_t lng;
    int16_t alt;
    int16_t break_alt;
    uint16_t land_dir;
    // Bit 2: the altitude frame is given, in bits 3..4 (Location::AltFrame).
    uint8_t flags;

    static constexpr uint8_t FLAG_ALT_FRAME_VALID = 1U << 2;
    static constexpr uint8_t ALT_FRAME_SHIFT = 3;
    static constexpr uint8_t ALT_FRAME_MASK = 3U << ALT_FRAME_SHIFT;

    bool alt_frame_valid() const { return (flags & FLAG_ALT_FRAME_VALID) != 0; }
    Location::AltFrame alt_frame() const { return Location::AltFrame((flags & ALT_FRAME_MASK) >> ALT_FRAME_SHIFT); }
    void set_alt_frame(Location::AltFrame frame)
    {
        flags = uint8_t((flags & ~ALT_FRAME_MASK) | FLAG_ALT_FRAME_VALID | (uint8_t(frame) << ALT_FRAME_SHIFT));
    }
};
static_assert(sizeof(RallyLocation) == 15, "rally record layout");

class ZV_Rally {
public:
    static constexpr uint16_t RECORD_SIZE = sizeof(RallyLocation);
    static constexpr uint16_t MAX_POINTS = 255;

    // The RALY record of a stored point.
    typedef void (*LogWriter)(uint8_t total, uint8_t index, const RallyLocation &point);

    ZV_Rally();
    virtual ~ZV_Rally() {}
    ZV_Rally(const ZV_Rally &) = delete;
    ZV_Rally &operator=(const ZV_Rally &) = delete;

    static ZV_Rally *get_singleton() { return _singleton; }

    // Whether a point may be used; a vehicle may refuse some.
    virtual bool is_valid(const Location &rally_point) const { return true; }

    uint8_t get_rally_total() const { return uint8_t(_rally_point_total_to_load.get()); }
    uint8_t get_rally_max() const { return capacity_for(_storage.size()); }
    // Points an area of that many bytes holds (at most 255: the count is 8 bits).
    static uint8_t capacity_for(uint16_t area_size);
    float get_rally_limit_km() const { return _rally_limit_km.get(); }
    uint32_t last_change_time_ms() const { return _last_change_time_ms; }

    bool get_rally_point_with_index(uint8_t i, RallyLocation &ret) const;
    bool set_rally_point_with_index(uint8_t i, const RallyLocation &rallyLoc);
    bool append(const RallyLocation &loc);
    void truncate(uint8_t num);

    Location rally_location_to_location(const RallyLocation &ret) const;
    bool find_nearest_rally_point(const Location &myloc, RallyLocation &ret) const;

    void set_log_writer(LogWriter writer) { _log_writer = writer; }

    // TOTAL and LIMIT_KM.
    static const ZV_Param::GroupInfo var_info[];

private:
    static ZV_Rally *_singleton;
    static StorageAccess _storage;

    ZV_Int8 _rally_point_total_to_load;
    ZV_Float _rally_limit_km;
    uint32_t _last_change_time_ms = 0xFFFFFFFF;
    LogWriter _log_writer = nullptr;
};

namespace ZV {
// Null when no rally store is built, as in this system.
ZV_Rally *rally();
}
