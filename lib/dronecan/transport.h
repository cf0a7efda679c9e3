/*
 * DroneCAN transfer layer: splits transfers into CAN frames with the tail byte, toggle and
 * transfer CRC, and reassembles received frames into transfers. All memory comes from one
 * pool of fixed-size blocks that the caller supplies: transmit queue items, reception states
 * and multi-frame payload buffers.
 *
 * The instance is not thread-safe; the caller locks around it. With the allocator lock
 * enabled the allocator calls canard_allocate_sem_take/give around each block taken or
 * given back, which the user of the library defines (weak defaults do nothing).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

// Error codes, returned negated.
#define CANARD_OK 0
#define CANARD_ERROR_INVALID_ARGUMENT 2
#define CANARD_ERROR_OUT_OF_MEMORY 3
#define CANARD_ERROR_NODE_ID_NOT_SET 4
#define CANARD_ERROR_INTERNAL 9
#define CANARD_ERROR_RX_INCOMPATIBLE_PACKET 10
#define CANARD_ERROR_RX_WRONG_ADDRESS 11
#define CANARD_ERROR_RX_NOT_WANTED 12
#define CANARD_ERROR_RX_MISSED_START 13
#define CANARD_ERROR_RX_WRONG_TOGGLE 14
#define CANARD_ERROR_RX_UNEXPECTED_TID 15
#define CANARD_ERROR_RX_SHORT_FRAME 16
#define CANARD_ERROR_RX_BAD_CRC 17

#define CANARD_BROADCAST_NODE_ID 0
#define CANARD_MIN_NODE_ID 1
#define CANARD_MAX_NODE_ID 127

#define CANARD_CAN_FRAME_MAX_DATA_LEN 8
#define CANARD_CAN_EXT_ID_MASK 0x1FFFFFFFU
#define CANARD_CAN_FRAME_EFF (1U << 31)
#define CANARD_CAN_FRAME_RTR (1U << 30)
#define CANARD_CAN_FRAME_ERR (1U << 29)

#define CANARD_TRANSFER_PRIORITY_HIGHEST 0
#define CANARD_TRANSFER_PRIORITY_HIGH 8
#define CANARD_TRANSFER_PRIORITY_MEDIUM 16
#define CANARD_TRANSFER_PRIORITY_LOW 24
#define CANARD_TRANSFER_PRIORITY_LOWEST 31

// An incomplete reception is dropped when no frame of it came for this long.
#define CANARD_RECEPTION_TIMEOUT_USEC 2000000U

enum CanardTransferType : uint8_t {
    CanardTransferTypeResponse = 0,
    CanardTransferTypeRequest = 1,
    CanardTransferTypeBroadcast = 2,
};

struct CanardCANFrame {
    uint32_t id;  // with CANARD_CAN_FRAME_EFF for 29-bit identifiers
    uint8_t data[CANARD_CAN_FRAME_MAX_DATA_LEN];
    uint8_t data_len;
    uint8_t iface_id;     // receive: the interface the frame came on
    uint8_t iface_mask;   // transmit: interfaces still to send on, one bit each
    uint64_t deadline_usec;
};

struct CanardTxQueueItem {
    CanardTxQueueItem *next;
    CanardCANFrame frame;
};

// A run of payload bytes held in one pool block.
struct CanardBufferBlock {
    CanardBufferBlock *next;
    uint8_t data[1];  // really up to the block's end
};

struct CanardRxState {
    CanardRxState *next;
    CanardBufferBlock *buffer_blocks;
    uint64_t timestamp_usec;
    uint32_t dtid_tt_snid_dnid;
    uint16_t payload_len;
    uint16_t payload_crc;
    uint16_t calculated_crc;
    uint8_t transfer_id;
    uint8_t next_toggle;
};

union CanardPoolBlock {
    CanardPoolBlock *next_free;
    CanardTxQueueItem tx;
    CanardRxState rx;
    uint8_t bytes[32];
};
#define CANARD_MEM_BLOCK_SIZE (sizeof(CanardPoolBlock))
#define CANARD_BUFFER_BLOCK_DATA_SIZE (CANARD_MEM_BLOCK_SIZE - offsetof(CanardBufferBlock, data))

struct CanardPoolStats {
    uint16_t capacity_blocks;
    uint16_t current_usage_blocks;
    uint16_t peak_usage_blocks;
};

struct CanardPoolAllocator {
    CanardPoolBlock *free_list;
    CanardPoolStats statistics;
    bool locked;  // canard_allocate_sem_take/give guard the pool
};

struct CanardInstance;

// A complete received transfer. The payload is `payload_len` bytes: for a single frame in
// `payload_head`, for a multi-frame transfer in the block chain `payload_blocks`.
struct CanardRxTransfer {
    uint64_t timestamp_usec;
    const uint8_t *payload_head;
    CanardBufferBlock *payload_blocks;
    uint16_t payload_len;
    uint16_t data_type_id;
    uint8_t transfer_type;
    uint8_t transfer_id;
    uint8_t priority;
    uint8_t source_node_id;
    uint8_t iface_id;
};

// Asks whether the transfer is wanted and, when it is, for its data type signature.
typedef bool (*CanardShouldAcceptTransfer)(const CanardInstance *ins, uint64_t *out_data_type_signature,
                                           uint16_t data_type_id, CanardTransferType transfer_type,
                                           uint8_t source_node_id);
typedef void (*CanardOnTransferReception)(CanardInstance *ins, CanardRxTransfer *transfer);

struct CanardInstance {
    uint8_t node_id;
    CanardShouldAcceptTransfer should_accept;
    CanardOnTransferReception on_reception;
    CanardPoolAllocator allocator;
    CanardRxState *rx_states;
    CanardTxQueueItem *tx_queue;
    void *user_reference;
};

// What to send.
struct CanardTxTransfer {
    CanardTransferType transfer_type;
    uint64_t data_type_signature;
    uint16_t data_type_id;
    uint8_t *inout_transfer_id;
    uint8_t priority;
    const uint8_t *payload;
    uint16_t payload_len;
    uint8_t iface_mask;
    uint64_t deadline_usec;
};

void canardInit(CanardInstance *ins, void *mem_arena, size_t mem_arena_size, CanardOnTransferReception on_reception,
                CanardShouldAcceptTransfer should_accept, void *user_reference);
void canardSetLocalNodeID(CanardInstance *ins, uint8_t self_node_id);
// The pool is shared between threads: every allocation and release takes the allocator lock.
void canardEnableAllocatorLock(CanardInstance *ins);
uint8_t canardGetLocalNodeID(const CanardInstance *ins);
void *canardGetUserReference(const CanardInstance *ins);

// Queue the frames of a transfer: the number of frames, or a negated error.
int16_t canardBroadcastObj(CanardInstance *ins, CanardTxTransfer *transfer);
// Requests take and advance the transfer id; responses carry the request's.
int16_t canardRequestOrRespondObj(CanardInstance *ins, uint8_t destination_node_id, CanardTxTransfer *transfer);

// The transmit queue in sending order (highest priority first, FIFO among equals); walk it
// with ->next. Items stay until canardCleanupStaleTransfers finds their mask empty.
CanardTxQueueItem *canardTxQueueHead(const CanardInstance *ins);
bool canardTxQueueEmpty(const CanardInstance *ins);
// Drops queued frames with an empty interface mask or a passed deadline, and receptions no
// frame came for within the timeout.
void canardCleanupStaleTransfers(CanardInstance *ins, uint64_t current_time_usec);

// 0 or a negated CANARD_ERROR_*.
int16_t canardHandleRxFrame(CanardInstance *ins, const CanardCANFrame *frame, uint64_t timestamp_usec);

// Byte `index` of a received payload; 0 past its end.
uint8_t canardRxPayloadByte(const CanardRxTransfer *transfer, uint32_t index);
// Copies up to len payload bytes from offset; returns the count.
uint16_t canardRxPayloadRead(const CanardRxTransfer *transfer, uint16_t offset, uint8_t *out, uint16_t len);

CanardPoolStats canardGetPoolAllocatorStatistics(const CanardInstance *ins);

// Transfer CRC: CRC-16-CCITT (0x1021, from 0xFFFF) seeded with the signature, LSB first.
uint16_t canardCrcAddSignature(uint16_t crc, uint64_t data_type_signature);
uint16_t canardCrcAdd(uint16_t crc, const uint8_t *bytes, size_t len);

// Fields of a 29-bit identifier.
uint8_t canardPriorityFromId(uint32_t id);
uint8_t canardSourceNodeFromId(uint32_t id);
CanardTransferType canardTransferTypeFromId(uint32_t id);
// Message type id, the service type id of service frames, or the two bits an anonymous
// frame carries.
uint16_t canardDataTypeFromId(uint32_t id);

// Lock around the pool allocator, defined by the user of the library.
bool canard_allocate_sem_take(CanardPoolAllocator *allocator);
void canard_allocate_sem_give(CanardPoolAllocator *allocator);
