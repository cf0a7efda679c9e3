/*
 * Puts a simulated node on the CAN bus, with libcanard doing the transfer framing. Wire frames
 * enter through received, pass the should_accept filter, and finished transfers reach
 * on_reception, which records them or sends an answer. Three kernel timers start traffic of their
 * own: status, id allocation and the feed function. Whatever is sent is encoded, queued in canard
 * and pushed onto the port by flush, so new sending code has to end with flush. Generated decode
 * functions return true on failure, hence the negated tests.
 */
#include "sim/can/DroneCANPeer.h"

#include <string.h>

namespace zavik {
namespace can {

// Canard keeps this as its user reference and the port's callback captures it, so the object has
// to stay at one address for as long as either can call back. Canard takes the memory for its
// queue and its partly received transfers from _pool.
DroneCANPeer::DroneCANPeer(uint8_t node_id, uint32_t bitrate) : _node_id(node_id), _port(bitrate)
{
    canardInit(&_canard, _pool, sizeof(_pool), on_reception, should_accept, this);
    canardSetLocalNodeID(&_canard, node_id);
    _port.on_receive([this](const mcu::sim::CanWireFrame &f) { received(f); });
}

DroneCANPeer::~DroneCANPeer()
{
    detach();
}

void DroneCANPeer::attach(uint64_t first_status_us)
{
    _port.attach();
    zk::host::schedule(_status_event, first_status_us, on_status_timer, this);
}

// The timers hold a raw pointer to this object, so none may stay scheduled once it is gone.
// Testing pending first lets the destructor call this again after an explicit detach without
// cancelling an event twice.
void DroneCANPeer::detach()
{
    if (_status_event.pending) {
        zk::host::cancel(_status_event);
    }
    if (_alloc_event.pending) {
        zk::host::cancel(_alloc_event);
    }
    if (_feed_event.pending) {
        zk::host::cancel(_feed_event);
    }
    _port.detach();
}

// Canard asks this at the start of a transfer and drops those refused. The signature goes into the
// CRC of multi-frame transfers, so a wrong one makes them fail. Message and service ids are
// separate number ranges, and a service's request and response share one id, so the transfer type
// is tested along with the id. A new type has to be added here before on_reception can see it.
bool DroneCANPeer::should_accept(const CanardInstance *, uint64_t *signature, uint16_t data_type_id,
                                 CanardTransferType type, uint8_t)
{
    if (type == CanardTransferTypeBroadcast && data_type_id == dsdl::uavcan_protocol_NodeStatus::ID) {
        *signature = dsdl::uavcan_protocol_NodeStatus::SIGNATURE;
        return true;
    }
    if (type == CanardTransferTypeBroadcast) {
        switch (data_type_id) {
        case dsdl::uavcan_equipment_actuator_ArrayCommand::ID:
            *signature = dsdl::uavcan_equipment_actuator_ArrayCommand::SIGNATURE;
            return true;
        case dsdl::uavcan_equipment_esc_RawCommand::ID:
            *signature = dsdl::uavcan_equipment_esc_RawCommand::SIGNATURE;
            return true;
        case dsdl::zavik_indication_SafetyState::ID:
            *signature = dsdl::zavik_indication_SafetyState::SIGNATURE;
            return true;
        case dsdl::uavcan_equipment_safety_ArmingStatus::ID:
            *signature = dsdl::uavcan_equipment_safety_ArmingStatus::SIGNATURE;
            return true;
        case dsdl::zavik_indication_NotifyState::ID:
            *signature = dsdl::zavik_indication_NotifyState::SIGNATURE;
            return true;
        case dsdl::uavcan_equipment_indication_LightsCommand::ID:
            *signature = dsdl::uavcan_equipment_indication_LightsCommand::SIGNATURE;
            return true;
        case dsdl::uavcan_equipment_indication_BeepCommand::ID:
            *signature = dsdl::uavcan_equipment_indication_BeepCommand::SIGNATURE;
            return true;
        case dsdl::uavcan_equipment_gnss_RTCMStream::ID:
            *signature = dsdl::uavcan_equipment_gnss_RTCMStream::SIGNATURE;
            return true;
        case dsdl::uavcan_equipment_hardpoint_Command::ID:
            *signature = dsdl::uavcan_equipment_hardpoint_Command::SIGNATURE;
            return true;
        default:
            break;
        }
    }
    if (type == CanardTransferTypeRequest && data_type_id == dsdl::uavcan_protocol_param_GetSet_Request::ID) {
        *signature = dsdl::uavcan_protocol_param_GetSet_Request::SIGNATURE;
        return true;
    }
    if (type == CanardTransferTypeRequest && data_type_id == dsdl::uavcan_protocol_GetNodeInfo_Request::ID) {
        *signature = dsdl::uavcan_protocol_GetNodeInfo_Request::SIGNATURE;
        return true;
    }
    if (type == CanardTransferTypeRequest && data_type_id == dsdl::mppt_OutputEnable_Request::ID) {
        *signature = dsdl::mppt_OutputEnable_Request::SIGNATURE;
        return true;
    }
    if (type == CanardTransferTypeRequest && data_type_id == dsdl::uavcan_protocol_param_ExecuteOpcode_Request::ID) {
        *signature = dsdl::uavcan_protocol_param_ExecuteOpcode_Request::SIGNATURE;
        return true;
    }
    if (type == CanardTransferTypeRequest && data_type_id == dsdl::uavcan_protocol_RestartNode_Request::ID) {
        *signature = dsdl::uavcan_protocol_RestartNode_Request::SIGNATURE;
        return true;
    }
    if (type == CanardTransferTypeBroadcast && data_type_id == dsdl::uavcan_protocol_dynamic_node_id_Allocation::ID) {
        *signature = dsdl::uavcan_protocol_dynamic_node_id_Allocation::SIGNATURE;
        return true;
    }
    if (type == CanardTransferTypeResponse && data_type_id == dsdl::uavcan_protocol_GetNodeInfo_Response::ID) {
        *signature = dsdl::uavcan_protocol_GetNodeInfo_Response::SIGNATURE;
        return true;
    }
    return false;
}

// Sorts a finished transfer by elimination: allocation messages, requests, other broadcasts, node
// status, and last the GetNodeInfo response, the only response that should_accept lets in.
// Accepting a further response type would need a test of its own before the final decode.
void DroneCANPeer::on_reception(CanardInstance *ins, CanardRxTransfer *t)
{
    DroneCANPeer *self = static_cast<DroneCANPeer *>(canardGetUserReference(ins));
    if (t->transfer_type == CanardTransferTypeBroadcast &&
        t->data_type_id == dsdl::uavcan_protocol_dynamic_node_id_Allocation::ID) {
        dsdl::uavcan_protocol_dynamic_node_id_Allocation msg;
        // Source 0 is an anonymous sender, meaning another node that is still asking for an id.
        // Only a node that has an id can be the allocator.
        if (t->source_node_id != 0 && !dsdl::decode(t, msg)) {
            self->handle_allocation(msg);
        }
        return;
    }
    if (t->transfer_type == CanardTransferTypeRequest) {
        switch (t->data_type_id) {
        case dsdl::uavcan_protocol_GetNodeInfo_Request::ID:
            self->answer_node_info(t);
            break;
        case dsdl::mppt_OutputEnable_Request::ID:
            self->answer_mppt_output(t);
            break;
        case dsdl::uavcan_protocol_param_ExecuteOpcode_Request::ID:
            self->answer_save_request(t);
            break;
        case dsdl::uavcan_protocol_RestartNode_Request::ID:
            self->answer_restart_request(t);
            break;
        // GetSet is the one accepted request without a case of its own, so it lands here.
        default:
            self->answer_param_request(t);
            break;
        }
        return;
    }
    if (t->transfer_type == CanardTransferTypeBroadcast && t->data_type_id != dsdl::uavcan_protocol_NodeStatus::ID) {
        self->heard_broadcast(t);
        return;
    }
    // The lookup creates the entry, so a node appears in the map even if its transfer then fails
    // to decode.
    NodeSeen &seen = self->_nodes[t->source_node_id];
    if (t->transfer_type == CanardTransferTypeBroadcast) {
        dsdl::uavcan_protocol_NodeStatus status;
        if (!dsdl::decode(t, status)) {
            seen.statuses.push_back(status);
            seen.times_us.push_back(t->timestamp_usec);
            // Only the first decoded status of a node triggers the request, so later statuses do
            // not repeat it.
            if (!seen.have_info && seen.statuses.size() == 1) {
                self->request_info(t->source_node_id);
            }
        }
        return;
    }
    dsdl::uavcan_protocol_GetNodeInfo_Response info;
    if (!dsdl::decode(t, info)) {
        seen.info = info;
        seen.have_info = true;
    }
}

// Re-arms itself on every run, even while the node has no id. Broadcast_status sends nothing in
// that state, so statuses begin by themselves once an id is assigned.
void DroneCANPeer::on_status_timer(void *arg)
{
    DroneCANPeer *self = static_cast<DroneCANPeer *>(arg);
    self->broadcast_status();
    zk::host::schedule(self->_status_event, zk::now_us64() + 1000000, on_status_timer, self);
}

// DroneCAN uses only 29-bit ids, so standard frames are ignored. Canard expects the extended-frame
// flag inside the id word, while the simulated wire carries it as a separate field.
void DroneCANPeer::received(const mcu::sim::CanWireFrame &f)
{
    if (!f.extended) {
        return;
    }
    CanardCANFrame frame = {};
    frame.id = f.id | CANARD_CAN_FRAME_EFF;
    frame.data_len = f.dlc;
    memcpy(frame.data, f.data, f.dlc);
    canardHandleRxFrame(&_canard, &frame, zk::now_us64());
    // Answers made during reception flush themselves; this call also lets canard discard stale
    // transfers.
    flush();
}

// Sends all that is queued, in queue order, and strips canard's flag bits from the id on the way
// out.
void DroneCANPeer::flush()
{
    for (CanardTxQueueItem *item = canardTxQueueHead(&_canard); item != nullptr; item = item->next) {
        mcu::sim::CanWireFrame f;
        f.id = item->frame.id & CANARD_CAN_EXT_ID_MASK;
        f.extended = true;
        f.dlc = item->frame.data_len;
        memcpy(f.data, item->frame.data, f.dlc);
        _port.send(f);
        // Transfers are queued with interface mask 1. Clearing it marks the frame as done, and the
        // cleanup after the loop removes it, so no item is freed while the list is being walked.
        item->frame.iface_mask = 0;
    }
    canardCleanupStaleTransfers(&_canard, zk::now_us64());
}

// Counts the transfer by type before decoding, so heard includes payloads that fail to decode.
// Types without a case here, such as the beep and notify messages, are only counted.
void DroneCANPeer::heard_broadcast(CanardRxTransfer *t)
{
    _heard[t->data_type_id]++;
    switch (t->data_type_id) {
    case dsdl::uavcan_equipment_actuator_ArrayCommand::ID: {
        dsdl::uavcan_equipment_actuator_ArrayCommand msg;
        if (dsdl::decode(t, msg)) {
            return;
        }
        _array_commands++;
        // Only the actuators named in the message change; the others keep their last pulse. A
        // unitless 0.5 becomes (0.5 + 1) * 500 + 1000 = 1750 us, while a PWM command is taken as
        // microseconds unchanged.
        for (uint8_t i = 0; i < msg.commands.len; i++) {
            const dsdl::uavcan_equipment_actuator_Command &c = msg.commands.data[i];
            // Ids are 1-based and index a 16-entry array, so 0 and anything above 16 are skipped.
            if (c.actuator_id < 1 || c.actuator_id > 16) {
                continue;
            }
            // A unitless -1..1 spans 1000..2000 us.
            _servo_pulses[c.actuator_id - 1] =
                c.command_type == dsdl::uavcan_equipment_actuator_Command::COMMAND_TYPE_PWM
                    ? double(c.command_value)
                    : (double(c.command_value) + 1.0) * 500.0 + 1000.0;
        }
        break;
    }
    case dsdl::uavcan_equipment_esc_RawCommand::ID: {
        dsdl::uavcan_equipment_esc_RawCommand msg;
        if (!dsdl::decode(t, msg)) {
            _raw_commands.emplace_back(msg.cmd.data, msg.cmd.data + msg.cmd.len);
        }
        break;
    }
    case dsdl::zavik_indication_SafetyState::ID:
        dsdl::decode(t, _safety);
        break;
    case dsdl::uavcan_equipment_safety_ArmingStatus::ID:
        dsdl::decode(t, _arming);
        break;
    case dsdl::uavcan_equipment_indication_LightsCommand::ID:
        dsdl::decode(t, _lights);
        break;
    case dsdl::uavcan_equipment_gnss_RTCMStream::ID: {
        dsdl::uavcan_equipment_gnss_RTCMStream msg;
        // Correction data in another protocol is left out, so the collected bytes form one RTCM3
        // stream even when a message is split over several transfers.
        if (!dsdl::decode(t, msg) && msg.protocol_id == dsdl::uavcan_equipment_gnss_RTCMStream::PROTOCOL_ID_RTCM3) {
            _rtcm.insert(_rtcm.end(), msg.data.data, msg.data.data + msg.data.len);
        }
        break;
    }
    case dsdl::uavcan_equipment_hardpoint_Command::ID: {
        dsdl::uavcan_equipment_hardpoint_Command msg;
        if (!dsdl::decode(t, msg)) {
            _hardpoints[msg.hardpoint_id] = msg.command;
        }
        break;
    }
    default:
        break;
    }
}

namespace {
constexpr uint8_t PARAM_INTEGER = 1;

// Shared by real answers and by send_param_response. It only queues the response; the caller has
// to flush.
void respond_param(CanardInstance *canard, uint8_t destination, uint8_t transfer_id, uint8_t priority,
                   const std::string &name, int64_t value)
{
    dsdl::uavcan_protocol_param_GetSet_Response rsp = {};
    rsp.value.union_tag = PARAM_INTEGER;
    rsp.value.integer_value = value;
    // A name longer than the field is cut to fit. The length is sent separately, so no terminator
    // is copied.
    rsp.name.len = uint8_t(name.size() < sizeof(rsp.name.data) ? name.size() : sizeof(rsp.name.data));
    memcpy(rsp.name.data, name.data(), rsp.name.len);
    uint8_t buf[dsdl::uavcan_protocol_param_GetSet_Response::MAX_SIZE + 1];
    const uint32_t len = dsdl::encode(rsp, buf);
    // A response has to carry the request's transfer id, or the requester cannot match the two.
    // Canard takes the id by pointer, hence the local copy.
    uint8_t tid = transfer_id;
    CanardTxTransfer tx = {CanardTransferTypeResponse, dsdl::uavcan_protocol_param_GetSet_Response::SIGNATURE,
                           dsdl::uavcan_protocol_param_GetSet_Response::ID, &tid, priority, buf, uint16_t(len), 1,
                           zk::now_us64() + 1000000};
    canardRequestOrRespondObj(canard, destination, &tx);
}
} // namespace

// Handles both reading and writing, and answers with the value held afterwards. Parameters are
// found by name only; the request's index is not used.
void DroneCANPeer::answer_param_request(CanardRxTransfer *t)
{
    dsdl::uavcan_protocol_param_GetSet_Request req;
    if (dsdl::decode(t, req)) {
        return;
    }
    _param_requests++;
    const std::string name(reinterpret_cast<const char *>(req.name.data), req.name.len);
    // An unknown name gets no answer, though it was counted. The test also keeps the lookups below
    // from creating a parameter.
    if (_params.count(name) == 0) {
        return;
    }
    // Only an integer value writes. A request with an empty value or one of another type acts as a
    // read.
    if (req.value.union_tag == PARAM_INTEGER) {
        _params[name] = req.value.integer_value;
    }
    respond_param(&_canard, t->source_node_id, t->transfer_id, t->priority, name, _params[name]);
    flush();
}

// Sends a service response back to the requester with the request's transfer id and priority, and
// gives it one second to leave the queue. The template is defined here and used only in this
// source file.
template <typename Rsp>
void DroneCANPeer::respond(const CanardRxTransfer *t, const Rsp &rsp)
{
    uint8_t buf[Rsp::MAX_SIZE + 1];
    const uint32_t len = dsdl::encode(rsp, buf);
    uint8_t tid = t->transfer_id;
    CanardTxTransfer tx = {CanardTransferTypeResponse, Rsp::SIGNATURE, Rsp::ID, &tid, t->priority, buf,
                           uint16_t(len), 1, zk::now_us64() + 1000000};
    canardRequestOrRespondObj(&_canard, t->source_node_id, &tx);
    flush();
}

void DroneCANPeer::answer_node_info(CanardRxTransfer *t)
{
    _node_info_requests++;
    dsdl::uavcan_protocol_GetNodeInfo_Response rsp = {};
    rsp.status.uptime_sec = uint32_t(zk::now_us64() / 1000000);
    rsp.software_version.major = 1;
    memcpy(rsp.hardware_version.unique_id, _unique_id, sizeof(_unique_id));
    // An all-zero id means none was given. The node id then fills the first byte, so peers with
    // different node ids still report different unique ids: node 10 reports 10 followed by fifteen
    // zeros.
    bool have_uid = false;
    for (uint8_t b : _unique_id) {
        have_uid = have_uid || b != 0;
    }
    if (!have_uid) {
        rsp.hardware_version.unique_id[0] = _node_id;
    }
    static const char name[] = "org.zavik.sim";
    rsp.name.len = sizeof(name) - 1;
    memcpy(rsp.name.data, name, rsp.name.len);
    respond(t, rsp);
}

// Requests are counted before the silence test, so a scenario can see retries arrive while the
// switch does not answer. Enable without disable turns the output on, and disable without enable
// turns it off.
void DroneCANPeer::answer_mppt_output(CanardRxTransfer *t)
{
    dsdl::mppt_OutputEnable_Request req;
    if (dsdl::decode(t, req)) {
        return;
    }
    _mppt_requests++;
    if (!_mppt_answers) {
        return;
    }
    // Equal flags ask for the state without changing it.
    if (req.enable != req.disable) {
        _mppt_output_on = req.enable;
    }
    dsdl::mppt_OutputEnable_Response rsp = {};
    rsp.enabled = _mppt_output_on;
    respond(t, rsp);
}

// Nothing is stored: parameters live in memory and are already changed by GetSet. Any opcode other
// than save is neither counted nor answered.
void DroneCANPeer::answer_save_request(CanardRxTransfer *t)
{
    dsdl::uavcan_protocol_param_ExecuteOpcode_Request req;
    if (dsdl::decode(t, req) || req.opcode != dsdl::uavcan_protocol_param_ExecuteOpcode_Request::OPCODE_SAVE) {
        return;
    }
    _saves++;
    dsdl::uavcan_protocol_param_ExecuteOpcode_Response rsp = {};
    rsp.ok = true;
    respond(t, rsp);
}

// The restart is only counted and confirmed; the peer keeps its state and its id. A request
// without the right magic number gets no answer.
void DroneCANPeer::answer_restart_request(CanardRxTransfer *t)
{
    dsdl::uavcan_protocol_RestartNode_Request req;
    if (dsdl::decode(t, req) || req.magic_number != dsdl::uavcan_protocol_RestartNode_Request::MAGIC_NUMBER) {
        return;
    }
    _restarts++;
    dsdl::uavcan_protocol_RestartNode_Response rsp = {};
    rsp.ok = true;
    respond(t, rsp);
}

void DroneCANPeer::send_param_response(uint8_t destination, uint8_t transfer_id, const std::string &name,
                                       int64_t value)
{
    respond_param(&_canard, destination, transfer_id, CANARD_TRANSFER_PRIORITY_MEDIUM, name, value);
    flush();
}

double DroneCANPeer::servo_pulse_us(uint8_t actuator_id) const
{
    return actuator_id >= 1 && actuator_id <= 16 ? _servo_pulses[actuator_id - 1] : 0.0;
}

// Node status and allocation messages never reach the counter, so their types read 0 here.
uint32_t DroneCANPeer::heard(uint16_t data_type_id) const
{
    const auto it = _heard.find(data_type_id);
    return it != _heard.end() ? it->second : 0;
}

// Returns whether canard queued at least one frame. Without an id it refuses, so a feed may start
// before allocation is finished and its messages are dropped until then.
bool DroneCANPeer::broadcast_payload(uint16_t id, uint64_t signature, const uint8_t *payload, uint32_t len,
                                     uint8_t priority)
{
    if (node_id() == 0) {
        return false;
    }
    // Each data type has its own transfer id, which canard advances after a send; receivers use it
    // to tell new transfers from repeats. The map starts a new type at 0.
    CanardTxTransfer t = {CanardTransferTypeBroadcast, signature, id, &_broadcast_tids[id], priority,
                          payload, uint16_t(len), 1, zk::now_us64() + 1000000};
    const bool ok = canardBroadcastObj(&_canard, &t) > 0;
    flush();
    return ok;
}

// There is one feed per peer: a later call replaces the function and the period. The function must
// not be empty, since the timer calls it without a check.
void DroneCANPeer::feed(std::function<void(DroneCANPeer &)> fn, uint32_t period_us, uint64_t start_us)
{
    _feed = std::move(fn);
    _feed_period_us = period_us;
    zk::host::schedule(_feed_event, start_us, on_feed_timer, this);
}

void DroneCANPeer::on_feed_timer(void *arg)
{
    DroneCANPeer *self = static_cast<DroneCANPeer *>(arg);
    self->_feed(*self);
    zk::host::schedule(self->_feed_event, zk::now_us64() + self->_feed_period_us, on_feed_timer, self);
}

void DroneCANPeer::request_allocation(const uint8_t unique_id[16], uint8_t preferred_id, uint64_t start_us)
{
    memcpy(_unique_id, unique_id, sizeof(_unique_id));
    _preferred_id = preferred_id;
    zk::host::schedule(_alloc_event, start_us, on_allocation_timer, this);
}

// Starts a fresh allocation round every second until an id arrives, then stops by not re-arming.
// Each round begins again at the first part, so one whose answer was lost is simply repeated.
void DroneCANPeer::on_allocation_timer(void *arg)
{
    DroneCANPeer *self = static_cast<DroneCANPeer *>(arg);
    if (self->node_id() != 0) {
        return;
    }
    self->_alloc_requests++;
    self->send_allocation_part(0, true);
    zk::host::schedule(self->_alloc_event, zk::now_us64() + 1000000, on_allocation_timer, self);
}

// Sends the unique id from offset on. The first part comes from the timer and the later ones from
// handle_allocation, so a complete round counts as one request and three parts.
void DroneCANPeer::send_allocation_part(uint8_t offset, bool first)
{
    dsdl::uavcan_protocol_dynamic_node_id_Allocation msg = {};
    msg.node_id = _preferred_id;
    msg.first_part_of_unique_id = first;
    // An anonymous node can send only single frames, which hold 7 payload bytes: one for the node
    // id and the first-part flag, and six of the unique id. The 16 bytes therefore go out as 6, 6
    // and 4, from offsets 0, 6 and 12.
    const uint8_t n = uint8_t(16 - offset < 6 ? 16 - offset : 6);
    msg.unique_id.len = n;
    memcpy(msg.unique_id.data, &_unique_id[offset], n);
    uint8_t buf[dsdl::uavcan_protocol_dynamic_node_id_Allocation::MAX_SIZE];
    const uint32_t len = dsdl::encode(msg, buf);
    CanardTxTransfer t = {CanardTransferTypeBroadcast, dsdl::uavcan_protocol_dynamic_node_id_Allocation::SIGNATURE,
                          dsdl::uavcan_protocol_dynamic_node_id_Allocation::ID, &_alloc_tid,
                          CANARD_TRANSFER_PRIORITY_LOW, buf, uint16_t(len), 1, zk::now_us64() + 1000000};
    if (canardBroadcastObj(&_canard, &t) > 0) {
        _alloc_parts++;
    }
    flush();
}

// Runs the peer's side of the exchange. The allocator echoes the unique id bytes it has collected,
// and the echoed length is the offset of the next part. An empty echo is refused first because
// comparing zero bytes would match any node.
void DroneCANPeer::handle_allocation(const dsdl::uavcan_protocol_dynamic_node_id_Allocation &msg)
{
    // Only an answer that echoes our own id so far is ours.
    if (node_id() != 0 || msg.unique_id.len == 0 || memcmp(msg.unique_id.data, _unique_id, msg.unique_id.len) != 0) {
        return;
    }
    if (msg.unique_id.len < 16) {
        send_allocation_part(msg.unique_id.len, false);
        return;
    }
    // A full echo carrying node id 0 assigns nothing, and the timer tries again. Once canard has
    // an id, the guard above ignores further answers, so the id is set only once.
    if (msg.node_id != 0) {
        canardSetLocalNodeID(&_canard, msg.node_id);
        _node_id = msg.node_id;
    }
}

void DroneCANPeer::broadcast_status()
{
    if (node_id() == 0) {
        return;
    }
    dsdl::uavcan_protocol_NodeStatus status = {};
    status.uptime_sec = uint32_t(zk::now_us64() / 1000000);
    uint8_t buf[dsdl::uavcan_protocol_NodeStatus::MAX_SIZE];
    const uint32_t len = dsdl::encode(status, buf);
    CanardTxTransfer t = {CanardTransferTypeBroadcast, dsdl::uavcan_protocol_NodeStatus::SIGNATURE,
                          dsdl::uavcan_protocol_NodeStatus::ID, &_status_tid, CANARD_TRANSFER_PRIORITY_LOWEST, buf,
                          uint16_t(len), 1, zk::now_us64() + 1000000};
    if (canardBroadcastObj(&_canard, &t) > 0) {
        _statuses_sent++;
    }
    flush();
}

// Sends the empty GetNodeInfo request; the answer returns through on_reception, which stores it.
// The counter moves only if canard accepted the request.
void DroneCANPeer::request_info(uint8_t node)
{
    dsdl::uavcan_protocol_GetNodeInfo_Request req = {};
    uint8_t buf[1];
    const uint32_t len = dsdl::encode(req, buf);
    CanardTxTransfer t = {CanardTransferTypeRequest, dsdl::uavcan_protocol_GetNodeInfo_Request::SIGNATURE,
                          dsdl::uavcan_protocol_GetNodeInfo_Request::ID, &_request_tid, CANARD_TRANSFER_PRIORITY_MEDIUM,
                          buf, uint16_t(len), 1, zk::now_us64() + 1000000};
    if (canardRequestOrRespondObj(&_canard, node, &t) > 0) {
        _requests_sent++;
    }
    flush();
}

} // namespace can
} // namespace zavik
