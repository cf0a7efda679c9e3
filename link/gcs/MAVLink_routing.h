#pragma once

#include <stdint.h>

#include "lib/mavlink/mavlink.h"

class GCS_MAVLINK;

/*
 * Learns on which link each system and component is heard, forwards packets addressed to
 * systems on other links, re-broadcasts heartbeats so that every party sees every other, and
 * tells the receiving link whether a packet is also for this system.
 */
class MAVLink_routing {
public:
    static constexpr uint8_t MAVLINK_MAX_ROUTES = 20;

    MAVLink_routing() {}
    MAVLink_routing(const MAVLink_routing &) = delete;
    MAVLink_routing &operator=(const MAVLink_routing &) = delete;

    // True when this system is to process the packet as well.
    bool check_and_forward(GCS_MAVLINK &in_link, const mavlink_message_t &msg);

    // An already packed payload to every known component of this system, once per channel.
    void send_to_components(uint32_t msgid, const char *pkt, uint8_t pkt_len);

    uint8_t num_routes() const { return _num_routes; }

    // The target system and component of a packet; -1 where the message has none.
    static void get_targets(const mavlink_message_t &msg, int16_t &sysid, int16_t &compid);

private:
    struct route {
        uint8_t sysid;
        uint8_t compid;
        mavlink_channel_t channel;
        uint8_t mavtype;
    };

    route _routes[MAVLINK_MAX_ROUTES];
    uint8_t _num_routes = 0;

    void learn_route(const GCS_MAVLINK &in_link, const mavlink_message_t &msg);
    void handle_heartbeat(const GCS_MAVLINK &in_link, const mavlink_message_t &msg) const;
    // Re-sends a packet unchanged when the link has room for it.
    static void resend(GCS_MAVLINK &link, const mavlink_message_t &msg);
};
