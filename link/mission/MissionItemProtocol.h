/*
 * The MAVLink mission protocol common to every item store: downloads (a count, then one
 * request per item) and uploads (the unit asks for each item in turn and acknowledges the
 * end), bound to one uploader on one link at a time. Each store's subclass counts, converts
 * and stores its items.
 */
#pragma once

#include <stdint.h>

#include "lib/mavlink/mavlink.h"
#include "link/gcs/GCS_MAVLINK.h"

class MissionItemProtocol {
public:
    static constexpr uint16_t UPLOAD_TIMEOUT_MS = 8000;
    static constexpr uint32_t REQUEST_REPEAT_MS = 1000;

    virtual ~MissionItemProtocol() {}

    // Link-level entry points.
    void handle_mission_clear_all(GCS_MAVLINK &link, const mavlink_message_t &msg);
    void handle_mission_count(GCS_MAVLINK &link, const mavlink_mission_count_t &packet, const mavlink_message_t &msg);
    void handle_mission_request_list(GCS_MAVLINK &link, const mavlink_mission_request_list_t &packet,
                                     const mavlink_message_t &msg);
    void handle_mission_request_int(GCS_MAVLINK &link, const mavlink_mission_request_int_t &packet,
                                    const mavlink_message_t &msg);
    void handle_mission_request(GCS_MAVLINK &link, const mavlink_mission_request_t &packet,
                                const mavlink_message_t &msg);
    void handle_mission_write_partial_list(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                           const mavlink_mission_write_partial_list_t &packet);
    void handle_mission_item(const mavlink_message_t &msg, const mavlink_mission_item_int_t &cmd);

    // The pending next-request message was served on the upload's link.
    void queued_request_send();
    // Every send pass: upload time-out and the repeat of a lost request.
    void update();

    bool receiving() const { return _receiving; }
    bool active_link_is(const GCS_MAVLINK *link) const { return _link == link; }
    // Once per upload.
    void mission_item_warning();

    // The store's part.
    virtual MAV_MISSION_TYPE mission_type() const = 0;
    virtual zv_message next_item_zv_message_id() const = 0;
    virtual bool clear_all_items() = 0;
    virtual void truncate(const mavlink_mission_count_t &packet) = 0;
    virtual MAV_MISSION_RESULT get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                        const mavlink_mission_request_int_t &packet,
                                        mavlink_mission_item_int_t &ret_packet) = 0;
    virtual MAV_MISSION_RESULT allocate_receive_resources(uint16_t count) { return MAV_MISSION_ACCEPTED; }
    virtual MAV_MISSION_RESULT allocate_update_resources() { return MAV_MISSION_ACCEPTED; }
    virtual void free_upload_resources() {}
    virtual uint16_t item_count() const = 0;
    virtual uint16_t max_items() const = 0;
    virtual MAV_MISSION_RESULT replace_item(const mavlink_mission_item_int_t &mission_item_int) = 0;
    virtual MAV_MISSION_RESULT append_item(const mavlink_mission_item_int_t &mission_item_int) = 0;
    virtual MAV_MISSION_RESULT complete(const GCS_MAVLINK &link) = 0;
    virtual void timeout() = 0;

protected:
    // The upload's link; null when none.
    GCS_MAVLINK *_link = nullptr;
    uint16_t _request_last = 0;

    // An answer to the requester on link (room: overhead + 4).
    void send_mission_ack(GCS_MAVLINK &link, const mavlink_message_t &msg, MAV_MISSION_RESULT result) const;

private:
    bool _receiving = false;
    uint16_t _request_i = 0;
    uint8_t _dest_sysid = 0;
    uint8_t _dest_compid = 0;
    uint32_t _timelast_receive_ms = 0;
    uint32_t _timelast_request_ms = 0;
    bool _mission_item_warning_sent = false;
    bool _mission_request_warning_sent = false;

    bool mavlink2_requirement_met(GCS_MAVLINK &link, const mavlink_message_t &msg) const;
    void init_send_requests(GCS_MAVLINK &link, const mavlink_message_t &msg, uint16_t request_first,
                            uint16_t request_last);
    // An answer to the uploader on the upload's link.
    void send_mission_ack(const mavlink_message_t &msg, MAV_MISSION_RESULT result) const;
    void send_mission_item_request();
    void transfer_is_complete(GCS_MAVLINK &link, const mavlink_message_t &msg);
    void end_upload();
};
