/*
 * Keeps a stored table of hashed unique ids, one record per node id, and uses it both to assign
 * ids and to recognise nodes. init has to run first, because it loads node_registered from storage
 * and the lookups rely on that mask. Afterwards allocation requests are gathered in parts and
 * answered, status messages trigger info requests for nodes not yet verified, and the replies are
 * compared with the table. verify_nodes, called repeatedly, asks known nodes again in turn. Faults
 * are recorded in server_state under storage_sem, where prearm_check picks them up.
 */
#include "core/can/ZV_DroneCAN_DNA_Server.h"

#include <stdio.h>
#include <string.h>

#include "core/can/ZV_CANManager.h"
#include "core/can/ZV_DroneCAN.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/crc.h"
#include "link/gcs/GCS.h"
#include "link/logger/ZV_Logger.h"

namespace {
// The struct is stored as raw bytes, so its layout is the storage format: six hash bytes and one
// check byte make 7, without padding.
constexpr uint16_t RECORD_SIZE = sizeof(ZV_DroneCAN_DNA_Server::NodeData);
// The first two bytes hold the format marker.
constexpr uint16_t RECORDS_OFFSET = 2;
constexpr uint8_t ALLOCATION_PRIORITY = 16;
constexpr uint8_t NODE_INFO_PRIORITY = 16;
constexpr uint32_t SEND_TIMEOUT_MS = 1000;
// Counts ids 0 to 125. Id 0 has a record slot too, which keeps the offset a plain multiplication.
constexpr uint8_t NUM_IDS = 126;

uint16_t record_offset(uint8_t node_id)
{
    // Node 125 gives 2 + 7 * 125 = 877, so the table ends at byte 884.
    return uint16_t(RECORDS_OFFSET + RECORD_SIZE * node_id);
}
}

// Shared by all servers in the program: once one of them has wiped the table for a missing own
// record, another one's init adds its record without wiping again.
bool ZV_DroneCAN_DNA_Server::db_reset_this_boot = false;

ZV_DroneCAN_DNA_Server::ZV_DroneCAN_DNA_Server(ZV_DroneCAN &node)
    : _node(node), storage(StorageManager::StorageCANDNA), allocation_pub(node.transport()),
      allocation_sub(node.transport().get_index(), handle_allocation_msg, this),
      node_status_sub(node.transport().get_index(), handle_node_status_msg, this),
      node_info_client(node.transport(), handle_node_info_rsp, this)
{
    allocation_pub.set_priority(ALLOCATION_PRIORITY);
    allocation_pub.set_timeout_ms(SEND_TIMEOUT_MS);
    node_info_client.set_priority(NODE_INFO_PRIORITY);
    node_info_client.set_timeout_ms(SEND_TIMEOUT_MS);
}

// Turns a unique id into the record that is stored and compared. The result depends on size as
// well as on the bytes, so a given id must be hashed with the same length each time.
void ZV_DroneCAN_DNA_Server::getHash(NodeData &data, const uint8_t unique_id[], uint8_t size)
{
    uint64_t hash = FNV_1A_OFFSET_BASIS_64;
    hash_fnv_1a(size, unique_id, &hash);
    // Fold the top byte into the 56 below it, keep 48 bits.
    hash = (hash >> 56) ^ (hash & 0x00FFFFFFFFFFFFFFULL);
    // Lowest byte first. A hash of 0x1122334455667788 folds to 0x22334455667799 and is stored as
    // 99 77 66 55 44 33; the 22 is dropped.
    for (uint8_t i = 0; i < sizeof(data.hwid_hash); i++) {
        data.hwid_hash[i] = uint8_t(hash >> (8 * i));
    }
    data.crc = crc_crc8(data.hwid_hash, sizeof(data.hwid_hash));
}

bool ZV_DroneCAN_DNA_Server::readNodeData(NodeData &data, uint8_t node_id)
{
    // An id outside the table is refused without touching server_state, since it says nothing
    // about the storage.
    if (node_id > MAX_NODE_ID) {
        return false;
    }
    WITH_SEMAPHORE(storage_sem);
    if (!storage.read_block(&data, record_offset(node_id), RECORD_SIZE)) {
        server_state = STORAGE_FAILURE;
        return false;
    }
    return true;
}

bool ZV_DroneCAN_DNA_Server::writeNodeData(const NodeData &data, uint8_t node_id)
{
    if (node_id > MAX_NODE_ID) {
        return false;
    }
    WITH_SEMAPHORE(storage_sem);
    if (!storage.write_block(record_offset(node_id), &data, RECORD_SIZE)) {
        server_state = STORAGE_FAILURE;
        return false;
    }
    return true;
}

bool ZV_DroneCAN_DNA_Server::isValidNodeDataAvailable(uint8_t node_id)
{
    NodeData data;
    if (!readNodeData(data, node_id)) {
        return false;
    }
    static const uint8_t zero[sizeof(data.hwid_hash)] = {};
    // An all-zero hash is how reset and freeNodeID mark an empty slot, so it is rejected whatever
    // its check byte says.
    return crc_crc8(data.hwid_hash, sizeof(data.hwid_hash)) == data.crc &&
           memcmp(data.hwid_hash, zero, sizeof(zero)) != 0;
}

// State and node id change under one lock, so that prearm_check can't pair a new fault with an
// older node.
void ZV_DroneCAN_DNA_Server::set_state(int8_t state, uint8_t node_id)
{
    WITH_SEMAPHORE(storage_sem);
    server_state = state;
    fault_node_id = node_id;
}

bool ZV_DroneCAN_DNA_Server::addNodeIDForUniqueID(uint8_t node_id, const uint8_t unique_id[], uint8_t size)
{
    NodeData data;
    getHash(data, unique_id, size);
    if (!writeNodeData(data, node_id)) {
        set_state(FAILED_TO_ADD_NODE, node_id);
        return false;
    }
    // Set only after the write succeeded, so the mask doesn't claim an id whose record was not
    // stored.
    node_registered.set(node_id);
    return true;
}

void ZV_DroneCAN_DNA_Server::freeNodeID(uint8_t node_id)
{
    if (node_id > MAX_NODE_ID) {
        return;
    }
    // A zeroed record fails isValidNodeDataAvailable, so the id also stays free when init next
    // scans the table.
    const NodeData zero = {};
    writeNodeData(zero, node_id);
    node_registered.clear(node_id);
}

uint8_t ZV_DroneCAN_DNA_Server::getNodeIDForUniqueID(const uint8_t unique_id[], uint8_t size)
{
    NodeData wanted;
    getHash(wanted, unique_id, size);
    // The index is signed because the loop ends by going below 0, which an unsigned counter would
    // never do.
    for (int16_t id = MAX_NODE_ID; id >= 0; id--) {
        // Skipping unregistered ids saves storage reads and keeps leftover records from matching.
        if (!node_registered.get(uint16_t(id))) {
            continue;
        }
        NodeData data;
        if (!readNodeData(data, uint8_t(id))) {
            return NO_NODE;
        }
        if (memcmp(wanted.hwid_hash, data.hwid_hash, sizeof(data.hwid_hash)) == 0) {
            return uint8_t(id);
        }
    }
    return NO_NODE;
}

// Searches upward from the preferred id to 125, then downward to 1, and never returns 0. With 50
// preferred and taken, 51 is tried next; with no preference the search starts at 125 and works
// down.
uint8_t ZV_DroneCAN_DNA_Server::findFreeNodeID(uint8_t preferred)
{
    // The request's field is 7 bits wide: 126 and 127 are not ids to hand out.
    uint8_t start = preferred == 0 ? MAX_NODE_ID : preferred;
    if (start > MAX_NODE_ID) {
        start = MAX_NODE_ID;
    }
    for (uint8_t id = start; id <= MAX_NODE_ID; id++) {
        if (!node_registered.get(id)) {
            return id;
        }
    }
    for (uint8_t id = start; id > 0; id--) {
        if (!node_registered.get(id)) {
            return id;
        }
    }
    return NO_NODE;
}

void ZV_DroneCAN_DNA_Server::reset()
{
    WITH_SEMAPHORE(storage_sem);
    node_registered.clearall();
    // One block of 7 * 126 = 882 zero bytes clears every record in a single write.
    uint8_t zero[RECORD_SIZE * NUM_IDS] = {};
    bool ok = storage.write_block(RECORDS_OFFSET, zero, sizeof(zero));
    const uint16_t marker = FORMAT_MARKER;
    // The marker goes in after the records. If power is lost in between on an unformatted store,
    // the marker still doesn't match and the next init resets again.
    ok = storage.write_block(0, &marker, sizeof(marker)) && ok;
    if (!ok) {
        server_state = STORAGE_FAILURE;
    }
}

bool ZV_DroneCAN_DNA_Server::init(const uint8_t *own_unique_id, uint8_t unique_id_len, uint8_t own_node_id)
{
    server_state = HEALTHY;
    self_node_id = own_node_id;
    // This scan has to come before the own id is looked up below, because getNodeIDForUniqueID
    // only considers registered ids.
    for (uint8_t id = 0; id <= MAX_NODE_ID; id++) {
        if (isValidNodeDataAvailable(id)) {
            node_registered.set(id);
        }
    }
    uint16_t marker = 0;
    bool marker_read;
    {
        WITH_SEMAPHORE(storage_sem);
        marker_read = storage.read_block(&marker, 0, sizeof(marker));
    }
    // A missing or different marker means the records can't be read as this format, so whatever
    // the scan found is discarded.
    if (!marker_read || marker != FORMAT_MARKER) {
        reset();
    }
    if (_node.check_and_reset_option(ZV_DroneCAN::OPTION_DNA_CLEAR_DATABASE)) {
        GCS *g = GCS::get_singleton();
        if (g != nullptr) {
            g->send_text(MAV_SEVERITY_INFO, "UC DNA database reset");
        }
        reset();
    }

    // True when the own id is not recorded, or is recorded under another node id. The table is
    // then taken to belong to a different setup and is wiped, at most once per boot.
    if (getNodeIDForUniqueID(own_unique_id, unique_id_len) != own_node_id) {
        if (!db_reset_this_boot) {
            db_reset_this_boot = true;
            reset();
        }
        if (!addNodeIDForUniqueID(own_node_id, own_unique_id, unique_id_len)) {
            return false;
        }
    }
    // The own node is not polled, so its bits are set here. It must be in both the healthy and the
    // verified mask, because handle_node_status compares the two for equality.
    node_seen.set(own_node_id);
    node_verified.set(own_node_id);
    node_healthy.set(own_node_id);
    return true;
}

// Gathers a unique id that arrives in several messages. Parts of 6, 6 and 4 bytes move the offset
// from 0 to 6, 12 and 16; each is answered with all bytes so far, and the last answer carries the
// node id.
bool ZV_DroneCAN_DNA_Server::collect_allocation(uint32_t now_ms, uint8_t source_node_id,
                                                const dsdl::uavcan_protocol_dynamic_node_id_Allocation &msg,
                                                dsdl::uavcan_protocol_dynamic_node_id_Allocation &answer)
{
    // A node without an id sends anonymously, as source 0. Anything else is not a request, for
    // instance an answer from another allocator.
    if (source_node_id != 0) {
        return false;
    }
    // Unsigned subtraction stays correct when the millisecond counter wraps.
    const uint32_t since_last_ms = now_ms - last_alloc_msg_ms;
    if (rcvd_unique_id_offset != 0 && since_last_ms <= FOLLOWUP_TIMEOUT_MS) {
        // While one node's id is being collected, a first part from another node is ignored, so
        // the two ids don't mix.
        if (msg.first_part_of_unique_id) {
            return false;
        }
        _node.log(ZV_CANManager::LOG_DEBUG, "TIME: %ld  -- Accepting Followup part! %u\n", long(now_ms),
                  unsigned(since_last_ms));
    } else {
        // With no collection running, or after the timeout, a follow-up has nothing to continue;
        // only a first part starts afresh.
        if (!msg.first_part_of_unique_id) {
            return false;
        }
        rcvd_unique_id_offset = 0;
        memset(rcvd_unique_id, 0, sizeof(rcvd_unique_id));
        _node.log(ZV_CANManager::LOG_DEBUG, "TIME: %ld  -- Accepting First part! %u\n", long(now_ms),
                  unsigned(since_last_ms));
    }
    last_alloc_msg_ms = now_ms;

    // With 12 bytes held, a part of 6 would make 18 and overrun the 16-byte buffer, so the whole
    // collection is dropped.
    if (unsigned(rcvd_unique_id_offset) + msg.unique_id.len > UNIQUE_ID_LEN) {
        rcvd_unique_id_offset = 0;
        memset(rcvd_unique_id, 0, sizeof(rcvd_unique_id));
        return false;
    }
    memcpy(&rcvd_unique_id[rcvd_unique_id_offset], msg.unique_id.data, msg.unique_id.len);
    rcvd_unique_id_offset = uint8_t(rcvd_unique_id_offset + msg.unique_id.len);

    // Clearing the answer leaves node_id at 0, which means no id assigned. It stays so for partial
    // ids and when no id could be found or stored.
    answer = {};
    answer.unique_id.len = rcvd_unique_id_offset;
    memcpy(answer.unique_id.data, rcvd_unique_id, rcvd_unique_id_offset);

    if (rcvd_unique_id_offset == UNIQUE_ID_LEN) {
        // A node that already has a record gets its old id back, whatever id it asks for now.
        uint8_t id = getNodeIDForUniqueID(rcvd_unique_id, UNIQUE_ID_LEN);
        if (id <= MAX_NODE_ID) {
            answer.node_id = id;
        } else {
            id = findFreeNodeID(msg.node_id);
            if (id == NO_NODE) {
                GCS *g = GCS::get_singleton();
                if (g != nullptr) {
                    g->send_text(MAV_SEVERITY_ERROR, "UC Node Alloc Failed!");
                }
            } else if (addNodeIDForUniqueID(id, rcvd_unique_id, UNIQUE_ID_LEN)) {
                answer.node_id = id;
            }
        }
        // Cleared even when allocation failed, so that the next request starts from a first part.
        rcvd_unique_id_offset = 0;
        memset(rcvd_unique_id, 0, sizeof(rcvd_unique_id));
    }
    return true;
}

void ZV_DroneCAN_DNA_Server::handle_allocation_msg(void *ctx, const CanardRxTransfer &transfer,
                                                   const dsdl::uavcan_protocol_dynamic_node_id_Allocation &msg)
{
    ZV_DroneCAN_DNA_Server *self = static_cast<ZV_DroneCAN_DNA_Server *>(ctx);
    dsdl::uavcan_protocol_dynamic_node_id_Allocation answer;
    if (self->collect_allocation(ZV_HAL::millis(), transfer.source_node_id, msg, answer)) {
        self->allocation_pub.broadcast(answer);
    }
}

void ZV_DroneCAN_DNA_Server::handle_node_status(uint8_t source_node_id, const dsdl::uavcan_protocol_NodeStatus &msg)
{
    // Id 0 is an anonymous sender and ids above 125 have no record, so neither can be tracked.
    if (source_node_id == 0 || source_node_id > MAX_NODE_ID) {
        return;
    }
    if (msg.health == dsdl::uavcan_protocol_NodeStatus::HEALTH_OK ||
        _node.option_is_set(ZV_DroneCAN::OPTION_DNA_IGNORE_UNHEALTHY_NODE)) {
        node_healthy.set(source_node_id);
        // The fault is lifted only when both masks agree. A healthy node 20 that failed
        // verification is in the first mask but not in the second, so its fault stays.
        if (node_healthy == node_verified) {
            set_state(HEALTHY, 0);
        }
    } else {
        set_state(NODE_STATUS_UNHEALTHY, source_node_id);
        node_healthy.clear(source_node_id);
    }
    // Repeated on each status message until a matching reply arrives, so a lost request is made up
    // for by the next status.
    if (!node_verified.get(source_node_id)) {
        request_node_info(source_node_id);
    }
    node_seen.set(source_node_id);
}

void ZV_DroneCAN_DNA_Server::handle_node_status_msg(void *ctx, const CanardRxTransfer &transfer,
                                                    const dsdl::uavcan_protocol_NodeStatus &msg)
{
    static_cast<ZV_DroneCAN_DNA_Server *>(ctx)->handle_node_status(transfer.source_node_id, msg);
}

bool ZV_DroneCAN_DNA_Server::request_node_info(uint8_t node_id)
{
    const dsdl::uavcan_protocol_GetNodeInfo_Request req = {};
    return node_info_client.request(node_id, req);
}

void ZV_DroneCAN_DNA_Server::mark_verified_answer(uint8_t node_id)
{
    node_verified.set(node_id);
    // A reply from any node verifies that node, but only the one currently polled ends the wait in
    // verify_nodes. A reply from node 30 doesn't count for node 20.
    if (curr_verifying_node == node_id) {
        nodeInfo_resp_rcvd = true;
    }
}

void ZV_DroneCAN_DNA_Server::log_node_info(uint8_t node_id, const dsdl::uavcan_protocol_GetNodeInfo_Response &rsp)
{
    ZV_Logger *logger = ZV_Logger::get_singleton();
    // Periodic verification brings in the same reply again and again; the mask limits it to one
    // entry per node and log.
    if (logger == nullptr || !logger->logging_started() || node_logged.get(node_id)) {
        return;
    }
    uint64_t uid[2];
    memcpy(uid, rsp.hardware_version.unique_id, sizeof(uid));
    char name[65] = {};
    // Copies at most 64 characters into 65 zeroed bytes, so the name always ends in a terminator.
    memcpy(name, rsp.name.data, rsp.name.len < 64 ? rsp.name.len : 64);
    logger->Write("CAND", "TimeUS,NodeId,UID1,UID2,Name,Major,Minor,Version", "s#------", "F-------",
                  "QBQQZBBI", ZV_HAL::micros64(), node_id, uid[0], uid[1], name, rsp.software_version.major,
                  rsp.software_version.minor, rsp.software_version.vcs_commit);
    node_logged.set(node_id);
}

void ZV_DroneCAN_DNA_Server::handle_node_info(uint8_t source_node_id,
                                              const dsdl::uavcan_protocol_GetNodeInfo_Response &rsp)
{
    if (source_node_id > MAX_NODE_ID) {
        return;
    }
    log_node_info(source_node_id, rsp);
    const uint8_t *uid = rsp.hardware_version.unique_id;
    // An id that is already taken must show the same hash. A different one means another device is
    // using that id, so the stored record is kept and a fault is raised instead.
    if (node_registered.get(source_node_id)) {
        NodeData stored;
        NodeData heard;
        getHash(heard, uid, UNIQUE_ID_LEN);
        if (readNodeData(stored, source_node_id) &&
            memcmp(stored.hwid_hash, heard.hwid_hash, sizeof(heard.hwid_hash)) == 0) {
            mark_verified_answer(source_node_id);
        } else if (!_node.option_is_set(ZV_DroneCAN::OPTION_DNA_IGNORE_DUPLICATE_NODE)) {
            WITH_SEMAPHORE(storage_sem);
            server_state = DUPLICATE_NODES;
            fault_node_id = source_node_id;
            // Cut to 15 characters to leave room for the terminator in the 16-byte buffer.
            const uint8_t n = rsp.name.len < sizeof(fault_node_name) - 1 ? rsp.name.len : sizeof(fault_node_name) - 1;
            memcpy(fault_node_name, rsp.name.data, n);
            fault_node_name[n] = '\0';
        }
        return;
    }
    // The id is new here, but the device may be known under another one. The old record is freed
    // first, so that one unique id doesn't hold two node ids.
    const uint8_t prev = getNodeIDForUniqueID(uid, UNIQUE_ID_LEN);
    if (prev != NO_NODE) {
        freeNodeID(prev);
    }
    if (addNodeIDForUniqueID(source_node_id, uid, UNIQUE_ID_LEN)) {
        mark_verified_answer(source_node_id);
    }
}

void ZV_DroneCAN_DNA_Server::handle_node_info_rsp(void *ctx, const CanardRxTransfer &transfer,
                                                  const dsdl::uavcan_protocol_GetNodeInfo_Response &rsp)
{
    static_cast<ZV_DroneCAN_DNA_Server *>(ctx)->handle_node_info(transfer.source_node_id, rsp);
}

// Each period settles the previous poll first, then moves on to the next seen node. A node that
// failed to answer within the period loses its verified bit.
void ZV_DroneCAN_DNA_Server::verify_nodes()
{
    const uint32_t now = ZV_HAL::millis();
    if (now - last_verification_request_ms < VERIFY_PERIOD_MS) {
        return;
    }
    last_verification_request_ms = now;

    // Each log carries its own record of every node.
    const ZV_Logger *logger = ZV_Logger::get_singleton();
    if (logger != nullptr && logger->new_log_count() != last_logger_count) {
        last_logger_count = logger->new_log_count();
        node_logged.clearall();
    }

    // The own node gets no request, so a missing reply must not clear its verified bit.
    if (curr_verifying_node == self_node_id) {
        nodeInfo_resp_rcvd = true;
    }
    if (!nodeInfo_resp_rcvd) {
        node_verified.clear(curr_verifying_node);
    }
    // The step limit ends the search when no other node has been seen; after 126 steps the index
    // is back where it began.
    for (uint8_t steps = 0; steps < NUM_IDS; steps++) {
        curr_verifying_node = uint8_t((curr_verifying_node + 1) % NUM_IDS);
        if (curr_verifying_node == self_node_id || curr_verifying_node == 0 || !node_seen.get(curr_verifying_node)) {
            continue;
        }
        break;
    }
    // The conditions are checked again because the search can run out without finding a node.
    // Unregistered nodes are left to the requests made in handle_node_status.
    if (node_registered.get(curr_verifying_node) && curr_verifying_node != self_node_id && curr_verifying_node != 0) {
        request_node_info(curr_verifying_node);
        // Set to false until mark_verified_answer sees the reply; the next period reads it.
        nodeInfo_resp_rcvd = false;
    }
}

int8_t ZV_DroneCAN_DNA_Server::state() const
{
    WITH_SEMAPHORE(storage_sem);
    return server_state;
}

bool ZV_DroneCAN_DNA_Server::prearm_check(char *fail_msg, uint8_t fail_msg_len) const
{
    // The node thread writes these; take a consistent copy.
    int8_t st;
    uint8_t node;
    char name[sizeof(fault_node_name)];
    {
        WITH_SEMAPHORE(storage_sem);
        st = server_state;
        node = fault_node_id;
        memcpy(name, fault_node_name, sizeof(name));
    }
    name[sizeof(name) - 1] = '\0';
    switch (st) {
    case HEALTHY:
        return true;
    case FAILED_TO_ADD_NODE:
        snprintf(fail_msg, fail_msg_len, "Failed to add Node %d!", node);
        return false;
    case DUPLICATE_NODES:
        // The option is checked again here, so a fault recorded before it was switched on no
        // longer blocks arming.
        if (_node.option_is_set(ZV_DroneCAN::OPTION_DNA_IGNORE_DUPLICATE_NODE)) {
            return true;
        }
        snprintf(fail_msg, fail_msg_len, "Duplicate Node %s../%d!", name, node);
        return false;
    case STORAGE_FAILURE:
        snprintf(fail_msg, fail_msg_len, "Failed to access storage!");
        return false;
    case NODE_STATUS_UNHEALTHY:
        if (_node.option_is_set(ZV_DroneCAN::OPTION_DNA_IGNORE_UNHEALTHY_NODE)) {
            return true;
        }
        snprintf(fail_msg, fail_msg_len, "Node %d unhealthy!", node);
        return false;
    default:
        return false;
    }
}
