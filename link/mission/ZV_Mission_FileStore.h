#pragma once

#include "core/filesystem/ZV_Filesystem_Mission.h"
#include "link/mission/ZV_Mission.h"

/*
 * The mission store behind "@MISSION/mission.dat". This firmware has no fence and no rally
 * store: those lists read as empty and take no upload.
 */
class ZV_Mission_FileStore : public ZV_Filesystem_Mission::Store {
public:
    explicit ZV_Mission_FileStore(ZV_Mission &mission) : _mission(mission) {}

    uint16_t count(ZV_Filesystem_Mission::ListType type) override;
    bool get_item(ZV_Filesystem_Mission::ListType type, uint16_t index, mavlink_mission_item_int_t &item) override;
    // Every item is converted and checked before the stored mission changes, so that a bad
    // upload leaves it whole.
    bool replace(ZV_Filesystem_Mission::ListType type, bool partial, uint16_t start,
                 const mavlink_mission_item_int_t *items, uint16_t n) override;

private:
    ZV_Mission &_mission;
};
