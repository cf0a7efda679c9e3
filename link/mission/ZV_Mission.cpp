// The mission store: records in the mission area of storage.
#include "link/mission/ZV_Mission.h"

#include <string.h>

#include "core/hal/ZV_HAL.h"

ZV_Mission *ZV_Mission::_singleton;
// Static like the lock below, so all instances share the same records.
StorageAccess ZV_Mission::_storage(StorageManager::StorageMission);
HAL_Semaphore ZV_Mission::_rsem;

const ZV_Param::GroupInfo ZV_Mission::var_info[] = {
    ZV_GROUPINFO_FLAGS("TOTAL", 0, ZV_Mission, _cmd_total, 0, ZV_PARAM_FLAG_INTERNAL_USE_ONLY),
    ZV_GROUPINFO("RESTART", 1, ZV_Mission, _restart, 0),
    ZV_GROUPINFO("OPTIONS", 2, ZV_Mission, _options, 0),
    ZV_GROUPEND,
};

namespace {

// Record layout: short form (ids 2..255) and long form (byte 0 a marker, 0 or 1).
constexpr uint8_t SHORT_CONTENT_OFS = 3;
// Each form fills the 15-byte record: 3 + 12 bytes here, 5 + 10 in the long form.
constexpr uint8_t SHORT_CONTENT_LEN = 12;
constexpr uint8_t LONG_CONTENT_OFS = 5;
constexpr uint8_t LONG_CONTENT_LEN = 10;
// The one long id written with marker 1 instead of 0. Reading treats both markers alike and takes
// the id from the next two bytes.
constexpr uint16_t LONG_FORM_MARKER_ID = 42702;

// Flag byte of a stored location.
constexpr uint8_t LOC_RELATIVE_ALT = 1U << 0;
// Bit 1 is left clear on writing and ignored on reading.
constexpr uint8_t LOC_LOITER_CCW = 1U << 2;
constexpr uint8_t LOC_TERRAIN_ALT = 1U << 3;
constexpr uint8_t LOC_ORIGIN_ALT = 1U << 4;
constexpr uint8_t LOC_LOITER_XTRACK = 1U << 5;
constexpr uint8_t LOC_TYPE_BIT0 = 1U << 6;
constexpr uint8_t LOC_TYPE_BIT1 = 1U << 7;

// Packs a location into twelve bytes, low byte first: flags, three bytes of altitude, then four
// each of latitude and longitude. The two type-specific bits of the command travel in the top of
// the flag byte.
void encode_location(const ZV_Mission::Mission_Command &cmd, uint8_t out[SHORT_CONTENT_LEN])
{
    const Location &loc = cmd.content.location;
    uint8_t flags = 0;
    flags |= loc.relative_alt ? LOC_RELATIVE_ALT : 0;
    flags |= loc.loiter_ccw ? LOC_LOITER_CCW : 0;
    flags |= loc.terrain_alt ? LOC_TERRAIN_ALT : 0;
    flags |= loc.origin_alt ? LOC_ORIGIN_ALT : 0;
    flags |= loc.loiter_xtrack ? LOC_LOITER_XTRACK : 0;
    flags |= (cmd.type_specific_bits & 1U) ? LOC_TYPE_BIT0 : 0;
    flags |= (cmd.type_specific_bits & 2U) ? LOC_TYPE_BIT1 : 0;
    out[0] = flags;
    // Only the low 24 bits are kept, so altitudes from -8388608 to 8388607 survive the round trip.
    const uint32_t alt = uint32_t(loc.alt);
    out[1] = uint8_t(alt);
    out[2] = uint8_t(alt >> 8);
    out[3] = uint8_t(alt >> 16);
    const uint32_t lat = uint32_t(loc.lat);
    const uint32_t lng = uint32_t(loc.lng);
    for (uint8_t i = 0; i < 4; i++) {
        out[4 + i] = uint8_t(lat >> (8 * i));
        out[8 + i] = uint8_t(lng >> (8 * i));
    }
}

void decode_location(const uint8_t in[SHORT_CONTENT_LEN], ZV_Mission::Mission_Command &cmd)
{
    Location &loc = cmd.content.location;
    // Fields that the record does not hold must not keep old values.
    loc.zero();
    const uint8_t flags = in[0];
    loc.relative_alt = (flags & LOC_RELATIVE_ALT) ? 1 : 0;
    loc.loiter_ccw = (flags & LOC_LOITER_CCW) ? 1 : 0;
    loc.terrain_alt = (flags & LOC_TERRAIN_ALT) ? 1 : 0;
    loc.origin_alt = (flags & LOC_ORIGIN_ALT) ? 1 : 0;
    loc.loiter_xtrack = (flags & LOC_LOITER_XTRACK) ? 1 : 0;
    cmd.type_specific_bits = uint8_t(((flags & LOC_TYPE_BIT0) ? 1U : 0U) | ((flags & LOC_TYPE_BIT1) ? 2U : 0U));
    uint32_t alt = uint32_t(in[1]) | (uint32_t(in[2]) << 8) | (uint32_t(in[3]) << 16);
    // Bit 23 is the sign of the 24-bit altitude and is copied into the top byte. -100 is stored as
    // 9C FF FF, read as 0x00FFFF9C and widened to 0xFFFFFF9C, which is -100 again.
    if ((alt & 0x800000U) != 0) {
        alt |= 0xFF000000U;
    }
    loc.alt = int32_t(alt);
    uint32_t lat = 0;
    uint32_t lng = 0;
    for (uint8_t i = 0; i < 4; i++) {
        lat |= uint32_t(in[4 + i]) << (8 * i);
        lng |= uint32_t(in[8 + i]) << (8 * i);
    }
    loc.lat = int32_t(lat);
    loc.lng = int32_t(lng);
}

} // namespace

ZV_Mission::ZV_Mission(mission_cmd_fn_t start_cmd, mission_cmd_fn_t verify_cmd, mission_complete_fn_t exit_mission)
    : _cmd_start_fn(start_cmd), _cmd_verify_fn(verify_cmd), _mission_complete_fn(exit_mission)
{
    // The newest instance becomes the one that get_singleton() returns.
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
    _flags.state = MISSION_STOPPED;
    _nav_cmd.index = CMD_INDEX_NONE;
    _do_cmd.index = CMD_INDEX_NONE;
    reset_wp_history();
    init_jump_tracking();
}

ZV_Mission *ZV::mission()
{
    return ZV_Mission::get_singleton();
}

void ZV_Mission::set_num_commands_max(uint16_t max)
{
    // Counts whole records only: an area of 1000 bytes has 996 / 15, so room for 66, the last of
    // which ends at byte 994.
    const uint16_t room = uint16_t((_storage.size() - RECORDS_START) / RECORD_SIZE);
    _commands_max = max < room ? max : room;
}

// Called after a record is written or the count is cut, since contains_terrain_alt_items() trusts
// its cached answer until the counter moves.
void ZV_Mission::note_change()
{
    _last_change_time_ms = ZV_HAL::millis();
    _changes++;
}

bool ZV_Mission::read_cmd_from_storage(uint16_t index, Mission_Command &cmd) const
{
    WITH_SEMAPHORE(_rsem);
    // Succeeds even for an empty mission. Without a known home the command is still a waypoint,
    // with its location left at the default.
    if (index == 0) {
        // The home, wherever the store keeps its records.
        cmd = Mission_Command();
        cmd.id = MAV_CMD_NAV_WAYPOINT;
        const Location::ReferenceSource *ref = Location::get_reference_source();
        Location home;
        if (ref != nullptr && ref->get_home(home)) {
            cmd.content.location = home;
        }
        return true;
    }
    // The count is a saved parameter and may exceed the room, so both limits are tested.
    if (index >= num_commands() || index >= _commands_max) {
        return false;
    }
    uint8_t b[RECORD_SIZE];
    // Command 1 is the first to be read, at 4 + 15 = 19, beyond the 13 bytes of the home record.
    _storage.read_block(b, uint16_t(RECORDS_START + index * RECORD_SIZE), RECORD_SIZE);
    cmd = Mission_Command();
    const uint8_t *content;
    uint8_t content_len;
    // A first byte of 0 or 1 marks the long form with a 16-bit id; a larger one is itself the id.
    if (b[0] == 0 || b[0] == 1) {
        cmd.id = uint16_t(b[1] | (b[2] << 8));
        cmd.p1 = uint16_t(b[3] | (b[4] << 8));
        content = &b[LONG_CONTENT_OFS];
        content_len = LONG_CONTENT_LEN;
    } else {
        cmd.id = b[0];
        cmd.p1 = uint16_t(b[1] | (b[2] << 8));
        content = &b[SHORT_CONTENT_OFS];
        content_len = SHORT_CONTENT_LEN;
    }
    if (stored_in_location(cmd.id)) {
        decode_location(content, cmd);
    } else {
        memcpy(cmd.content.bytes, content, content_len);
    }
    cmd.index = index;
    return true;
}

bool ZV_Mission::write_cmd_to_storage(uint16_t index, const Mission_Command &cmd)
{
    WITH_SEMAPHORE(_rsem);
    if (index >= _commands_max) {
        return false;
    }
    if (index == 0) {
        // Command 0 reads back as the home: its record would only clobber the home's bytes.
        note_change();
        return true;
    }
    uint8_t b[RECORD_SIZE] = {};
    uint8_t *content;
    uint8_t content_len;
    // An id above 255 does not fit the single id byte, and the two extra header bytes cost two
    // bytes of content. Id 42600 (0xA668) is stored as 00 68 A6.
    if (cmd.id > 255) {
        b[0] = cmd.id == LONG_FORM_MARKER_ID ? 1 : 0;
        b[1] = uint8_t(cmd.id);
        b[2] = uint8_t(cmd.id >> 8);
        b[3] = uint8_t(cmd.p1);
        b[4] = uint8_t(cmd.p1 >> 8);
        content = &b[LONG_CONTENT_OFS];
        content_len = LONG_CONTENT_LEN;
    } else {
        b[0] = uint8_t(cmd.id);
        b[1] = uint8_t(cmd.p1);
        b[2] = uint8_t(cmd.p1 >> 8);
        content = &b[SHORT_CONTENT_OFS];
        content_len = SHORT_CONTENT_LEN;
    }
    if (stored_in_location(cmd.id)) {
        encode_location(cmd, content);
    } else {
        memcpy(content, cmd.content.bytes, content_len);
    }
    _storage.write_block(uint16_t(RECORDS_START + index * RECORD_SIZE), b, RECORD_SIZE);
    note_change();
    return true;
}

// Appends at the current count and reports the chosen position in cmd.index, which stays untouched
// on failure.
bool ZV_Mission::add_cmd(Mission_Command &cmd)
{
    const uint16_t index = num_commands();
    // The record is written before the count is raised, so the count does not cover a record that
    // failed to write.
    if (!write_cmd_to_storage(index, cmd)) {
        return false;
    }
    cmd.index = index;
    _cmd_total.set_and_save(int16_t(index + 1));
    return true;
}

bool ZV_Mission::replace_cmd(uint16_t index, const Mission_Command &cmd)
{
    if (index >= num_commands()) {
        return false;
    }
    return write_cmd_to_storage(index, cmd);
}

// Can only shorten the mission. The records cut off stay in storage, but reads refuse them because
// they lie beyond the count.
void ZV_Mission::truncate(uint16_t count)
{
    if (count < num_commands()) {
        _cmd_total.set_and_save(int16_t(count));
        note_change();
    }
}

bool ZV_Mission::clear()
{
    // A mission being flown while armed cannot be cleared; the caller gets false and nothing
    // changes.
    if (hal.util->get_soft_armed() && _flags.state == MISSION_RUNNING) {
        return false;
    }
    truncate(0);
    _nav_cmd.index = CMD_INDEX_NONE;
    _do_cmd.index = CMD_INDEX_NONE;
    _flags.state = MISSION_STOPPED;
    _flags.do_cmd_loaded = false;
    return true;
}

// Reads only the id bytes, which is cheaper than decoding a record. Returns 0 outside the mission,
// and so also for index 0 when the mission is empty, unlike read_cmd_from_storage().
uint16_t ZV_Mission::get_command_id(uint16_t index) const
{
    if (index >= num_commands() || index >= _commands_max) {
        return 0;
    }
    if (index == 0) {
        // The home; its bytes are the home record's.
        return MAV_CMD_NAV_WAYPOINT;
    }
    WITH_SEMAPHORE(_rsem);
    const uint16_t ofs = uint16_t(RECORDS_START + index * RECORD_SIZE);
    const uint8_t b0 = _storage.read_byte(ofs);
    if (b0 == 0 || b0 == 1) {
        return _storage.read_uint16(uint16_t(ofs + 1));
    }
    return b0;
}

bool ZV_Mission::get_item(uint16_t index, mavlink_mission_item_int_t &item) const
{
    Mission_Command cmd;
    // The count is tested here as well because reading index 0 succeeds even for an empty mission.
    if (index >= num_commands() || !read_cmd_from_storage(index, cmd) || !mission_cmd_to_mavlink_int(cmd, item)) {
        item.command = 0xFFFF;
        return false;
    }
    item.target_system = 1;
    item.target_component = 1;
    item.seq = index;
    item.autocontinue = 1;
    return true;
}

bool ZV_Mission::contains_item(uint16_t id) const
{
    // Starts at 1 so that the home does not count as a waypoint of the mission.
    for (uint16_t i = 1; i < num_commands(); i++) {
        if (get_command_id(i) == id) {
            return true;
        }
    }
    return false;
}

bool ZV_Mission::contains_terrain_alt_items()
{
    // Reuses the last scan while nothing has changed. The remembered counter starts at UINT32_MAX
    // and the live one at 0, so the first call does scan.
    if (_terrain_checked_changes == _changes) {
        return _contains_terrain_alt_items;
    }
    bool found = false;
    for (uint16_t i = 1; i < num_commands() && !found; i++) {
        Mission_Command cmd;
        // The id is tested before the location is looked at, as other commands keep packed bytes
        // in the same union. The scan ends at the first hit.
        found = read_cmd_from_storage(i, cmd) && stored_in_location(cmd.id) && cmd.content.location.terrain_alt;
    }
    _contains_terrain_alt_items = found;
    _terrain_checked_changes = _changes;
    return found;
}
