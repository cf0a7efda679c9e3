/*
 * Serves mission uploads and reads on top of one ZV_Mission; the other list types count as zero
 * and are refused. An upload is bounds-checked, converted into a temporary array, and only then
 * written to the mission item by item. The mission semaphore is held from the first count read to
 * the last write.
 */
#include "link/mission/ZV_Mission_FileStore.h"

#include <new>

namespace {
constexpr uint16_t CMD_DO_JUMP = 177;
}

uint16_t ZV_Mission_FileStore::count(ZV_Filesystem_Mission::ListType type)
{
    return type == ZV_Filesystem_Mission::MISSION ? _mission.num_commands() : 0;
}

bool ZV_Mission_FileStore::get_item(ZV_Filesystem_Mission::ListType type, uint16_t index,
                                    mavlink_mission_item_int_t &item)
{
    return type == ZV_Filesystem_Mission::MISSION && _mission.get_item(index, item);
}

bool ZV_Mission_FileStore::replace(ZV_Filesystem_Mission::ListType type, bool partial, uint16_t start,
                                   const mavlink_mission_item_int_t *items, uint16_t n)
{
    if (type != ZV_Filesystem_Mission::MISSION) {
        return false;
    }
    WITH_SEMAPHORE(_mission.get_semaphore());
    const uint16_t kept = partial ? _mission.num_commands() : 0;
    // Items land at start + i: a gap after what is kept would leave holes.
    if (start > kept || uint32_t(start) + n > _mission.num_commands_max()) {
        return false;
    }
    // Length after the upload: with 10 kept, 3 items at 4 leave 10, while 4 items at 9 give 13.
    const uint16_t total = uint16_t(start + n) > kept ? uint16_t(start + n) : kept;
    ZV_Mission::Mission_Command *cmds = new (std::nothrow) ZV_Mission::Mission_Command[n > 0 ? n : 1];
    if (cmds == nullptr) {
        return false;
    }
    bool ok = true;
    for (uint16_t i = 0; i < n && ok; i++) {
        ok = ZV_Mission::mavlink_int_to_mission_cmd(items[i], cmds[i]) == MAV_MISSION_ACCEPTED;
        if (ok && items[i].command == CMD_DO_JUMP) {
            // The target is the item's first parameter.
            const float target = items[i].param1;
            // With a total of 13, targets 1 to 12 pass; NaN fails both comparisons and is refused.
            ok = target >= 1.0f && target < float(total);
        }
    }
    if (ok && !partial) {
        ok = _mission.clear();
    }
    for (uint16_t i = 0; i < n && ok; i++) {
        const uint16_t index = uint16_t(start + i);
        // Writing 4 items at 9 over 10 kept ones replaces index 9, then appends 10 to 12 as the
        // count grows.
        ok = index == _mission.num_commands() ? _mission.add_cmd(cmds[i]) : _mission.replace_cmd(index, cmds[i]);
    }
    delete[] cmds;
    return ok;
}
