#pragma once

// A ground station's side of the mission item protocol, over a scripted party: uploads and
// downloads item by item as the unit asks, with the time between its steps given to the
// firmware by a run function (the scenario's clock).

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/gcs/support/peer.h"

class MissionClient {
public:
    MissionClient(ScriptedPeer &peer, std::function<void(uint32_t ms)> run, uint8_t target_system = 2)
        : _peer(peer), _run(std::move(run)), _target(target_system)
    {
    }

    // What an upload saw: the final MISSION_ACK type (-1 without one) and the sequence
    // numbers the unit asked for, in order.
    struct Upload {
        int ack = -1;
        std::vector<uint16_t> requested;
    };

    // MISSION_COUNT, then each item the unit asks for (seq taken from the item). With
    // answer_limit set, only that many requests are answered and the client falls silent.
    Upload upload(const std::vector<mavlink_mission_item_int_t> &items, uint8_t mission_type = 0,
                  size_t answer_limit = SIZE_MAX, uint32_t timeout_ms = 15000);
    // MISSION_WRITE_PARTIAL_LIST start..end, then the items the unit asks for.
    Upload partial_upload(int16_t start, int16_t end, const std::vector<mavlink_mission_item_int_t> &items,
                          uint8_t mission_type = 0);
    // Serves requests after a start message already sent; the first request must come after
    // frame index from.
    Upload serve(const std::vector<mavlink_mission_item_int_t> &items, size_t from, size_t answer_limit,
                 uint32_t timeout_ms);

    // MISSION_REQUEST_LIST and one MISSION_REQUEST_INT per item. count is -1 without an
    // answer; ack the MISSION_ACK type that refused the list or an item (-1 without one).
    struct Download {
        int count = -1;
        int ack = -1;
        std::vector<mavlink_mission_item_int_t> items;
    };
    Download download(uint8_t mission_type = 0);
    // One MISSION_REQUEST_INT: true with the item, false with ack set to the refusal.
    bool request_item(uint16_t seq, mavlink_mission_item_int_t &item, int &ack, uint8_t mission_type = 0);

    // MISSION_CLEAR_ALL; the MISSION_ACK type.
    int clear(uint8_t mission_type = 0);
    // Sends a message and returns the type of the next MISSION_ACK (-1 without one).
    template <typename Packet>
    int send_for_ack(uint16_t (*encode)(uint8_t, uint8_t, mavlink_status_t *, mavlink_message_t *, const Packet *),
                     const Packet &packet, uint32_t timeout_ms = 2000)
    {
        const size_t from = _peer.received.size();
        _peer.send(encode, packet);
        return wait_ack(from, timeout_ms);
    }
    int wait_ack(size_t from, uint32_t timeout_ms);

    // The first frame of msgid after index from, waiting up to timeout_ms; null without one.
    const Received *wait_for(uint32_t msgid, size_t from, uint32_t timeout_ms);
    bool saw_text(const std::string &text) const;

    static mavlink_mission_item_int_t item(uint16_t seq, uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0,
                                           float p4 = 0, int32_t x = 0, int32_t y = 0, float z = 0,
                                           uint8_t frame = MAV_FRAME_GLOBAL_RELATIVE_ALT);

private:
    ScriptedPeer &_peer;
    std::function<void(uint32_t)> _run;
    uint8_t _target;
};
