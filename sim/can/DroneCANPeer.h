/*
 * A DroneCAN node in the world, on the simulated bus: it announces itself once a second,
 * keeps the node status of every node it hears, and asks each new node for its node
 * information. Scenarios read what it learnt.
 */
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "lib/dronecan/generated/dsdl_types.h"
#include "lib/dronecan/transport.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/can_sim.h"

namespace zavik {
namespace can {

class DroneCANPeer {
public:
    explicit DroneCANPeer(uint8_t node_id, uint32_t bitrate = 1000000);
    ~DroneCANPeer();
    DroneCANPeer(const DroneCANPeer &) = delete;
    DroneCANPeer &operator=(const DroneCANPeer &) = delete;

    // Joins the bus; its first status goes out at `first_status_us` of kernel time.
    void attach(uint64_t first_status_us = 1000000);
    void detach();

    struct NodeSeen {
        std::vector<dsdl::uavcan_protocol_NodeStatus> statuses;
        std::vector<uint64_t> times_us;
        bool have_info = false;
        dsdl::uavcan_protocol_GetNodeInfo_Response info = {};
        std::string name() const { return std::string(reinterpret_cast<const char *>(info.name.data), info.name.len); }
    };
    const std::map<uint8_t, NodeSeen> &nodes() const { return _nodes; }
    uint32_t statuses_sent() const { return _statuses_sent; }
    uint32_t info_requests_sent() const { return _requests_sent; }

private:
    static bool should_accept(const CanardInstance *ins, uint64_t *signature, uint16_t data_type_id,
                              CanardTransferType type, uint8_t source);
    static void on_reception(CanardInstance *ins, CanardRxTransfer *transfer);
    static void on_status_timer(void *arg);
    void received(const mcu::sim::CanWireFrame &frame);
    void flush();
    void broadcast_status();
    void request_info(uint8_t node);

    uint8_t _node_id;
    mcu::sim::CanTestNode _port;
    CanardInstance _canard = {};
    alignas(8) uint8_t _pool[8192];
    uint8_t _status_tid = 0;
    uint8_t _request_tid = 0;
    zk::host::Event _status_event;
    std::map<uint8_t, NodeSeen> _nodes;
    uint32_t _statuses_sent = 0;
    uint32_t _requests_sent = 0;
};

} // namespace can
} // namespace zavik
