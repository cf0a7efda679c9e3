/*
 * A DroneCAN node in the world, on the simulated bus: it announces itself once a second,
 * keeps the node status of every node it hears, and asks each new node for its node
 * information. Scenarios read what it learnt. Made with node id 0 and given a unique id, it
 * first asks the bus's allocator for an id, once a second, in parts of up to 6 bytes.
 */
#pragma once

#include <stdint.h>

#include <functional>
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

    // Broadcasts one message of a generated type, from this node's id.
    template <typename T>
    bool broadcast(const T &msg, uint8_t priority = CANARD_TRANSFER_PRIORITY_MEDIUM)
    {
        uint8_t buf[T::MAX_SIZE + 1];
        const uint32_t len = dsdl::encode(msg, buf);
        return broadcast_payload(T::ID, T::SIGNATURE, buf, len, priority);
    }
    // The node as a sensor: fn runs every period_us of kernel time from start_us, and
    // typically broadcasts the sensor's messages.
    void feed(std::function<void(DroneCANPeer &)> fn, uint32_t period_us, uint64_t start_us);

    // The node as a servo: the pulse of actuator id (1-based output) from the last
    // ArrayCommand that named it, in microseconds; 0 before any.
    double servo_pulse_us(uint8_t actuator_id) const;
    uint32_t array_commands_heard() const { return _array_commands; }
    // The node as an ESC: the values of every RawCommand heard, in order (ESC k at index k).
    const std::vector<std::vector<int16_t>> &raw_commands() const { return _raw_commands; }
    // Broadcasts of a data type heard from any node.
    uint32_t heard(uint16_t data_type_id) const;
    const dsdl::zavik_indication_SafetyState &last_safety_state() const { return _safety; }
    const dsdl::uavcan_equipment_safety_ArmingStatus &last_arming_status() const { return _arming; }
    const dsdl::uavcan_equipment_indication_LightsCommand &last_lights() const { return _lights; }
    // The node as a GNSS receiver: the correction bytes of every RTCMStream heard, in order.
    const std::vector<uint8_t> &rtcm_bytes() const { return _rtcm; }
    // The node as a hardpoint: the command of each hardpoint id from the last Command naming
    // it, -1 before any.
    int hardpoint_command(uint8_t hardpoint_id) const
    {
        const auto it = _hardpoints.find(hardpoint_id);
        return it != _hardpoints.end() ? int(it->second) : -1;
    }

    // The node's integer parameters, read and written through GetSet requests.
    void set_parameter(const std::string &name, int64_t value) { _params[name] = value; }
    int64_t parameter(const std::string &name) const { return _params.count(name) ? _params.at(name) : -1; }
    uint32_t param_requests() const { return _param_requests; }
    // Save requests (ExecuteOpcode save) and restart requests answered, each with ok.
    uint32_t saves() const { return _saves; }
    uint32_t restarts() const { return _restarts; }
    // A GetSet response nobody asked this node for: what a node on the bus could forge.
    void send_param_response(uint8_t destination, uint8_t transfer_id, const std::string &name, int64_t value);

    // Requests for its node information answered; the reply carries its unique id (its node
    // id in the first byte when it was given none) and the name "org.zavik.sim".
    uint32_t node_info_requests() const { return _node_info_requests; }

    // The node as a solar charger's output switch, set by mppt.OutputEnable requests; a
    // switch told not to answer counts the requests and leaves its output as it is.
    bool mppt_output_on() const { return _mppt_output_on; }
    uint32_t mppt_requests() const { return _mppt_requests; }
    void answer_mppt_requests(bool answer) { _mppt_answers = answer; }

    // Asks for a dynamic id from `start_us` on; the node stays silent until it has one.
    void request_allocation(const uint8_t unique_id[16], uint8_t preferred_id, uint64_t start_us);
    uint8_t node_id() const { return canardGetLocalNodeID(&_canard); }
    uint32_t allocation_requests_sent() const { return _alloc_requests; }
    uint32_t allocation_parts_sent() const { return _alloc_parts; }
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
    static void on_allocation_timer(void *arg);
    static void on_feed_timer(void *arg);
    void heard_broadcast(CanardRxTransfer *t);
    void answer_param_request(CanardRxTransfer *t);
    void answer_node_info(CanardRxTransfer *t);
    void answer_mppt_output(CanardRxTransfer *t);
    void answer_save_request(CanardRxTransfer *t);
    void answer_restart_request(CanardRxTransfer *t);
    template <typename Rsp>
    void respond(const CanardRxTransfer *t, const Rsp &rsp);
    bool broadcast_payload(uint16_t id, uint64_t signature, const uint8_t *payload, uint32_t len, uint8_t priority);
    void send_allocation_part(uint8_t offset, bool first);
    void handle_allocation(const dsdl::uavcan_protocol_dynamic_node_id_Allocation &msg);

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

    uint8_t _unique_id[16] = {};
    uint8_t _preferred_id = 0;
    uint8_t _alloc_tid = 0;
    zk::host::Event _alloc_event;
    uint32_t _alloc_requests = 0;
    uint32_t _alloc_parts = 0;

    std::map<uint16_t, uint8_t> _broadcast_tids;
    std::map<uint16_t, uint32_t> _heard;
    std::map<std::string, int64_t> _params;
    uint32_t _param_requests = 0;
    uint32_t _node_info_requests = 0;
    bool _mppt_output_on = true;
    bool _mppt_answers = true;
    uint32_t _mppt_requests = 0;
    uint32_t _saves = 0;
    uint32_t _restarts = 0;
    double _servo_pulses[16] = {};
    uint32_t _array_commands = 0;
    std::vector<std::vector<int16_t>> _raw_commands;
    dsdl::zavik_indication_SafetyState _safety = {};
    dsdl::uavcan_equipment_safety_ArmingStatus _arming = {};
    dsdl::uavcan_equipment_indication_LightsCommand _lights = {};
    std::vector<uint8_t> _rtcm;
    std::map<uint8_t, uint16_t> _hardpoints;
    std::function<void(DroneCANPeer &)> _feed;
    uint32_t _feed_period_us = 0;
    zk::host::Event _feed_event;
};

} // namespace can
} // namespace zavik
