#pragma once

#include <stdint.h>

#include "core/can/NodeMask.h"
#include "core/hal/Semaphores.h"
#include "core/storage/StorageManager.h"
#include "lib/dronecan/generated/dsdl_types.h"
#include "lib/dronecan/object.h"

class ZV_DroneCAN;

/*
 * Gives node ids to nodes that ask for one, keeps which unique id holds which id in storage,
 * and checks every node heard against that record. Runs in the node's thread.
 *
 * Unique ids are taken as 16 bytes, a shorter board id zero-padded; the own node's id has the
 * node id added to byte 15 and the hash covers all 16 bytes. The stored records depend on
 * both, so neither may change.
 */
class ZV_DroneCAN_DNA_Server {
public:
    static constexpr uint8_t UNIQUE_ID_LEN = 16;
    static constexpr uint8_t MAX_NODE_ID = 125;
    static constexpr uint8_t NO_NODE = 255;
    static constexpr uint16_t FORMAT_MARKER = 0xAC01;
    static constexpr uint32_t FOLLOWUP_TIMEOUT_MS = 500;
    static constexpr uint32_t VERIFY_PERIOD_MS = 5000;

    enum ServerState : int8_t {
        HEALTHY = 0,
        STORAGE_FAILURE = -3,
        DUPLICATE_NODES = -2,
        FAILED_TO_ADD_NODE = -1,
        NODE_STATUS_UNHEALTHY = -5,
    };

    // A record: 6 bytes of hash and their check byte.
    struct NodeData {
        uint8_t hwid_hash[6];
        uint8_t crc;
    };

    explicit ZV_DroneCAN_DNA_Server(ZV_DroneCAN &node);
    ZV_DroneCAN_DNA_Server(const ZV_DroneCAN_DNA_Server &) = delete;
    ZV_DroneCAN_DNA_Server &operator=(const ZV_DroneCAN_DNA_Server &) = delete;

    bool init(const uint8_t *own_unique_id, uint8_t unique_id_len, uint8_t own_node_id);
    void verify_nodes();
    bool prearm_check(char *fail_msg, uint8_t fail_msg_len) const;

    // Message handling, by source node id; `now_ms` the time of reception.
    // Fills the answer and returns true when the request is to be answered.
    bool collect_allocation(uint32_t now_ms, uint8_t source_node_id,
                            const dsdl::uavcan_protocol_dynamic_node_id_Allocation &msg,
                            dsdl::uavcan_protocol_dynamic_node_id_Allocation &answer);
    void handle_node_status(uint8_t source_node_id, const dsdl::uavcan_protocol_NodeStatus &msg);
    void handle_node_info(uint8_t source_node_id, const dsdl::uavcan_protocol_GetNodeInfo_Response &rsp);

    // Database.
    bool readNodeData(NodeData &data, uint8_t node_id);
    bool writeNodeData(const NodeData &data, uint8_t node_id);
    bool isValidNodeDataAvailable(uint8_t node_id);
    bool addNodeIDForUniqueID(uint8_t node_id, const uint8_t unique_id[], uint8_t size);
    void freeNodeID(uint8_t node_id);
    uint8_t getNodeIDForUniqueID(const uint8_t unique_id[], uint8_t size);
    uint8_t findFreeNodeID(uint8_t preferred);
    void reset();

    static void getHash(NodeData &data, const uint8_t unique_id[], uint8_t size);

    int8_t state() const;
    bool is_occupied(uint8_t node_id) const { return node_registered.get(node_id); }
    bool is_verified(uint8_t node_id) const { return node_verified.get(node_id); }

    // Once per boot the database may be reset for the own node's record; tests start anew.
    static void reset_boot_flag() { db_reset_this_boot = false; }

private:
    static void handle_allocation_msg(void *ctx, const CanardRxTransfer &transfer,
                                      const dsdl::uavcan_protocol_dynamic_node_id_Allocation &msg);
    static void handle_node_status_msg(void *ctx, const CanardRxTransfer &transfer,
                                       const dsdl::uavcan_protocol_NodeStatus &msg);
    static void handle_node_info_rsp(void *ctx, const CanardRxTransfer &transfer,
                                     const dsdl::uavcan_protocol_GetNodeInfo_Response &rsp);
    void set_state(int8_t state, uint8_t node_id);
    void mark_verified_answer(uint8_t node_id);
    void log_node_info(uint8_t node_id, const dsdl::uavcan_protocol_GetNodeInfo_Response &rsp);
    bool request_node_info(uint8_t node_id);

    ZV_DroneCAN &_node;
    StorageAccess storage;
    mutable HAL_Semaphore storage_sem;

    NodeMask node_registered;
    NodeMask node_verified;
    NodeMask node_seen;
    NodeMask node_logged;
    NodeMask node_healthy;

    uint8_t self_node_id = 0;
    uint8_t curr_verifying_node = 0;
    bool nodeInfo_resp_rcvd = false;
    uint32_t last_verification_request_ms = 0;
    uint8_t last_logger_count = 0;

    uint8_t rcvd_unique_id[UNIQUE_ID_LEN] = {};
    uint8_t rcvd_unique_id_offset = 0;
    uint32_t last_alloc_msg_ms = 0;

    int8_t server_state = HEALTHY;
    uint8_t fault_node_id = 0;
    char fault_node_name[16] = {};

    Canard::Publisher<dsdl::uavcan_protocol_dynamic_node_id_Allocation> allocation_pub;
    Canard::Subscriber<dsdl::uavcan_protocol_dynamic_node_id_Allocation> allocation_sub;
    Canard::Subscriber<dsdl::uavcan_protocol_NodeStatus> node_status_sub;
    Canard::Client<dsdl::uavcan_protocol_GetNodeInfo_Request, dsdl::uavcan_protocol_GetNodeInfo_Response>
        node_info_client;

    static bool db_reset_this_boot;
};
