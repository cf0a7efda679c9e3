/*
 * The mission item protocol over the mission store. An upload is kept aside and written to
 * the store only once it is complete, so that an upload that fails or times out midway leaves
 * the stored mission as it was.
 */
#pragma once

#include "link/mission/MissionItemProtocol.h"
#include "link/mission/ZV_Mission.h"

class MissionItemProtocol_Waypoints : public MissionItemProtocol {
public:
    explicit MissionItemProtocol_Waypoints(ZV_Mission &mission) : _mission(mission) {}
    ~MissionItemProtocol_Waypoints() override { free_upload_resources(); }

    MAV_MISSION_TYPE mission_type() const override { return MAV_MISSION_TYPE_MISSION; }
    zv_message next_item_zv_message_id() const override { return MSG_NEXT_MISSION_REQUEST_WAYPOINTS; }
    bool clear_all_items() override { return _mission.clear(); }
    void truncate(const mavlink_mission_count_t &packet) override;
    MAV_MISSION_RESULT get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                const mavlink_mission_request_int_t &packet,
                                mavlink_mission_item_int_t &ret_packet) override;
    MAV_MISSION_RESULT allocate_receive_resources(uint16_t count) override;
    MAV_MISSION_RESULT allocate_update_resources() override;
    void free_upload_resources() override;
    uint16_t item_count() const override;
    uint16_t max_items() const override { return _mission.num_commands_max(); }
    MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &mission_item_int) override;
    MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &mission_item_int) override;
    MAV_MISSION_RESULT complete(const GCS_MAVLINK &link) override;
    void timeout() override;

private:
    ZV_Mission &_mission;

    // The upload kept aside by index: _upload_received commands from _upload_first on, of a
    // mission that will have _upload_total commands.
    ZV_Mission::Mission_Command *_upload = nullptr;
    uint16_t _upload_len = 0;
    uint16_t _upload_first = 0;
    uint16_t _upload_received = 0;
    uint16_t _upload_total = 0;

    MAV_MISSION_RESULT allocate(uint16_t len, uint16_t total);
    MAV_MISSION_RESULT convert_item(const mavlink_mission_item_int_t &item, ZV_Mission::Mission_Command &cmd) const;
    MAV_MISSION_RESULT keep(const mavlink_mission_item_int_t &item);
    bool commit();
};
