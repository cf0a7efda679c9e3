/*
 * Keeps rally points as fixed-size records in storage, with their number in a saved parameter that
 * decides which records count. Reads and writes are checked against that number, so adding a point
 * raises it first and removing points just lowers it. The nearest-point search reads each record,
 * converts it to a Location, lets is_valid refuse it, and applies the distance limit last.
 */
#include "link/mission/ZV_Rally.h"

#include "core/hal/ZV_HAL.h"

ZV_Rally *ZV_Rally::_singleton;
StorageAccess ZV_Rally::_storage(StorageManager::StorageRally);

const ZV_Param::GroupInfo ZV_Rally::var_info[] = {
    ZV_GROUPINFO("TOTAL", 0, ZV_Rally, _rally_point_total_to_load, 0),
    ZV_GROUPINFO("LIMIT_KM", 1, ZV_Rally, _rally_limit_km, 0.3f),
    ZV_GROUPEND,
};

ZV_Rally::ZV_Rally()
{
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_Rally *ZV::rally()
{
    return ZV_Rally::get_singleton();
}

uint8_t ZV_Rally::capacity_for(uint16_t area_size)
{
    // A partial record at the end is not counted: 100 bytes hold 6 points. 4,095 bytes would hold
    // 273, which is cut to 255.
    const uint16_t n = uint16_t(area_size / RECORD_SIZE);
    return uint8_t(n > MAX_POINTS ? MAX_POINTS : n);
}

bool ZV_Rally::get_rally_point_with_index(uint8_t i, RallyLocation &ret) const
{
    if (i >= get_rally_total()) {
        return false;
    }
    _storage.read_block(&ret, uint16_t(i * RECORD_SIZE), RECORD_SIZE);
    // A record with both coordinates zero counts as empty; ret has been overwritten by then all
    // the same.
    return ret.lat != 0 || ret.lng != 0;
}

bool ZV_Rally::set_rally_point_with_index(uint8_t i, const RallyLocation &rallyLoc)
{
    if (i >= get_rally_total() || i >= get_rally_max()) {
        return false;
    }
    _storage.write_block(uint16_t(i * RECORD_SIZE), &rallyLoc, RECORD_SIZE);
    _last_change_time_ms = ZV_HAL::millis();
    if (_log_writer != nullptr) {
        _log_writer(get_rally_total(), i, rallyLoc);
    }
    return true;
}

bool ZV_Rally::append(const RallyLocation &loc)
{
    const uint8_t current_total = get_rally_total();
    // A full store keeps its count (an 8-bit count would wrap).
    if (current_total >= get_rally_max()) {
        return false;
    }
    // The count goes up first because the setter refuses an index at or above it; a failed write
    // puts it back.
    _rally_point_total_to_load.set_and_save_ifchanged(int8_t(current_total + 1));
    if (!set_rally_point_with_index(current_total, loc)) {
        _rally_point_total_to_load.set_and_save_ifchanged(int8_t(current_total));
        return false;
    }
    return true;
}

void ZV_Rally::truncate(uint8_t num)
{
    if (num > get_rally_total()) {
        return;
    }
    // The dropped records stay in storage, out of reach until the count grows over them again.
    _rally_point_total_to_load.set_and_save_ifchanged(int8_t(num));
    _last_change_time_ms = ZV_HAL::millis();
}

Location ZV_Rally::rally_location_to_location(const RallyLocation &rally_loc) const
{
    const Location::AltFrame frame = rally_loc.alt_frame_valid() ? rally_loc.alt_frame() : Location::AltFrame::ABOVE_HOME;
    // Widened before scaling to centimetres: 400 m becomes 40,000, too much for 16 bits.
    return Location(rally_loc.lat, rally_loc.lng, int32_t(rally_loc.alt) * 100, frame);
}

bool ZV_Rally::find_nearest_rally_point(const Location &myloc, RallyLocation &ret) const
{
    float min_dis = -1.0f;
    for (uint8_t i = 0; i < get_rally_total(); i++) {
        RallyLocation next_rally;
        if (!get_rally_point_with_index(i, next_rally)) {
            continue;
        }
        const Location rally_loc = rally_location_to_location(next_rally);
        if (!is_valid(rally_loc)) {
            continue;
        }
        const float dis = myloc.get_distance(rally_loc);
        if (min_dis < 0.0f || dis < min_dis) {
            min_dis = dis;
            ret = next_rally;
        }
    }
    const float limit_km = get_rally_limit_km();
    // A negative distance means no usable point was found. A limit of 0.3 km allows 300 m; zero or
    // less lifts the limit. ret may hold a point even when this returns false.
    return min_dis >= 0.0f && (limit_km <= 0.0f || min_dis <= limit_km * 1000.0f);
}
