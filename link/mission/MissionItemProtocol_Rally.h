// The mission item protocol over the rally store.
#pragma once

#include "link/mission/MissionItemProtocol.h"
#include "link/mission/ZV_Rally.h"

// Keeps no copy of an upload: the overrides work directly on the store, so its count changes while
// items are still arriving.
class MissionItemProtocol_Rally : public MissionItemProtocol {
public:
    // Holds a reference, not a copy, so the store must outlive this object.
    explicit MissionItemProtocol_Rally(ZV_Rally &rally) : _rally(rally) {}

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_RALLY; }
    zv_message next_item_zv_message_id() const override { return MSG_NEXT_MISSION_REQUEST_RALLY; }
    bool clear_all_items() override;
    void truncate(const mavlink_mission_count_t &packet) override;
    MAV_MISSION_RESULT get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                const mavlink_mission_request_int_t &packet,
                                mavlink_mission_item_int_t &ret_packet) override;
    // Asked of the store at each call, so an appended point is counted at once.
    uint16_t item_count() const override { return _rally.get_rally_total(); }
    uint16_t max_items() const override { return _rally.get_rally_max(); }
    MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &mission_item_int) override;
    MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &mission_item_int) override;
    MAV_MISSION_RESULT complete(const GCS_MAVLINK &link) override;
    void timeout() override;

    // Static, as the conversion needs neither the store nor a link. A refusal names the offending
    // parameter through its result code.
    static MAV_MISSION_RESULT convert_MISSION_ITEM_INT_to_RallyLocation(const mavlink_mission_item_int_t &cmd,
                                                                        RallyLocation &ret);
    // False means the altitude frame cannot be sent, and ret is then already partly filled.
    static bool convert_RallyLocation_to_MISSION_ITEM_INT(const RallyLocation &rallypoint,
                                                          mavlink_mission_item_int_t &ret);

private:
    ZV_Rally &_rally;
};
