/*
 * Cuts outgoing CAN transfers into frames on a priority-ordered queue and rebuilds incoming frames
 * into transfers for the reception callback. Queue items, reception states and payload blocks all
 * come from one fixed-block pool carved out of the arena given to canardInit, so a flood in one
 * direction can starve the other. Sending runs from validation through CAN id and CRC to the
 * queue; receiving runs from a frame's id to a state keyed by descriptor, then to the callback.
 * canardInit comes first, and canardCleanupStaleTransfers has to run regularly to give expired
 * memory back. The optional lock guards just the pool, so callers must serialise access to the
 * queue and the state list.
 */
#include "lib/dronecan/transport.h"

#include <string.h>

namespace {

// Layout of the tail byte, the last data byte of a frame: start, end and toggle flags above a
// 5-bit transfer id. With id 3, a single-frame transfer ends in 0xC3, while a two-frame one ends
// in 0x83 and then 0x63.
constexpr uint8_t TAIL_START = 0x80;
constexpr uint8_t TAIL_END = 0x40;
constexpr uint8_t TAIL_TOGGLE = 0x20;
constexpr uint8_t TRANSFER_ID_MASK = 0x1F;
constexpr uint8_t SERVICE_BIT = 0x80;

uint32_t make_descriptor(uint16_t data_type_id, uint8_t transfer_type, uint8_t source, uint8_t destination)
{
    // Packs type id, kind, source and destination into 16, 2, 7 and 7 bits, so one comparison
    // identifies a stream. Two nodes publishing the same type therefore get separate reception
    // states.
    return uint32_t(data_type_id) | (uint32_t(transfer_type) << 16) | (uint32_t(source) << 18) |
           (uint32_t(destination) << 25);
}

// How far b is ahead of a, modulo the 5-bit transfer id.
uint8_t tid_forward_distance(uint8_t a, uint8_t b)
{
    // The mask makes the wrap work: from 31 to 0 is 1 step ahead, while from 0 to 31 is 31 steps.
    return uint8_t((b - a) & TRANSFER_ID_MASK);
}

/*
 * Pool.
 */
void *pool_take(CanardPoolAllocator &a)
{
    // A refused lock looks the same to the caller as an empty pool: null. The semaphore hooks are
    // called only once locking has been enabled.
    if (a.locked && !canard_allocate_sem_take(&a)) {
        return nullptr;
    }
    CanardPoolBlock *b = a.free_list;
    if (b != nullptr) {
        a.free_list = b->next_free;
        a.statistics.current_usage_blocks++;
        if (a.statistics.current_usage_blocks > a.statistics.peak_usage_blocks) {
            a.statistics.peak_usage_blocks = a.statistics.current_usage_blocks;
        }
    }
    if (a.locked) {
        canard_allocate_sem_give(&a);
    }
    return b;
}

// The free-list link is written into the returned block itself, so its old content must not be
// read after this call. Null is ignored.
void pool_give(CanardPoolAllocator &a, void *p)
{
    if (p == nullptr || (a.locked && !canard_allocate_sem_take(&a))) {
        return;
    }
    CanardPoolBlock *b = static_cast<CanardPoolBlock *>(p);
    b->next_free = a.free_list;
    a.free_list = b;
    a.statistics.current_usage_blocks--;
    if (a.locked) {
        canard_allocate_sem_give(&a);
    }
}

uint16_t pool_free_blocks(const CanardPoolAllocator &a)
{
    return uint16_t(a.statistics.capacity_blocks - a.statistics.current_usage_blocks);
}

void release_blocks(CanardInstance *ins, CanardBufferBlock *b)
{
    while (b != nullptr) {
        // The link has to be read first, because pool_give overwrites the block's memory.
        CanardBufferBlock *next = b->next;
        pool_give(ins->allocator, b);
        b = next;
    }
}

// Clearing the pointer and length along with the blocks leaves the state ready for a new chain and
// makes a second call harmless.
void release_payload(CanardInstance *ins, CanardRxState *s)
{
    release_blocks(ins, s->buffer_blocks);
    s->buffer_blocks = nullptr;
    s->payload_len = 0;
}

// Appends payload bytes to the state's block chain; false when the pool runs dry.
bool push_payload(CanardInstance *ins, CanardRxState *s, const uint8_t *data, uint8_t len)
{
    // The chain has no tail pointer, so the last block is looked up on every call. When the pool
    // fails midway, the bytes already copied stay in the state, and the callers then drop them
    // with release_payload.
    CanardBufferBlock *tail = s->buffer_blocks;
    while (tail != nullptr && tail->next != nullptr) {
        tail = tail->next;
    }
    for (uint8_t i = 0; i < len; i++) {
        // A remainder of 0 means that the chain is empty or its last block is exactly full; in
        // both cases the next byte needs a new block. This relies on payload_len matching what the
        // chain holds.
        const size_t at = s->payload_len % CANARD_BUFFER_BLOCK_DATA_SIZE;
        if (at == 0) {
            CanardBufferBlock *b = static_cast<CanardBufferBlock *>(pool_take(ins->allocator));
            if (b == nullptr) {
                return false;
            }
            b->next = nullptr;
            if (tail == nullptr) {
                s->buffer_blocks = b;
            } else {
                tail->next = b;
            }
            tail = b;
        }
        tail->data[at] = data[i];
        s->payload_len++;
    }
    return true;
}

/*
 * Transmit queue.
 */
bool id_wins(uint32_t a, uint32_t b)
{
    // A numerically lower id wins CAN arbitration. The flag bits are masked off because they take
    // no part in the priority.
    return (a & CANARD_CAN_EXT_ID_MASK) < (b & CANARD_CAN_EXT_ID_MASK);
}

void enqueue(CanardInstance *ins, CanardTxQueueItem *item)
{
    CanardTxQueueItem **at = &ins->tx_queue;
    // Stops at the first frame that the new one beats, so frames with equal ids stay in the order
    // they were queued. The frames of one transfer share an id, and the receiver's toggle check
    // depends on that order.
    while (*at != nullptr && !id_wins(item->frame.id, (*at)->frame.id)) {
        at = &(*at)->next;
    }
    item->next = *at;
    *at = item;
}

uint16_t frames_needed(uint16_t payload_len)
{
    // The tail byte takes one of the eight data bytes, so up to 7 payload bytes fit in a single
    // frame, which carries no CRC. For 8 bytes the formula below gives 16 / 7 = 2 frames, for 12
    // still 2, and for 13 it gives 3.
    if (payload_len < CANARD_CAN_FRAME_MAX_DATA_LEN) {
        return 1;
    }
    // Two CRC bytes ahead of the payload, seven payload bytes per frame.
    return uint16_t((payload_len + 2 + 6) / 7);
}

int16_t enqueue_transfer(CanardInstance *ins, uint32_t can_id, const CanardTxTransfer &t, uint8_t transfer_id,
                         uint16_t crc)
{
    const uint16_t n = frames_needed(t.payload_len);
    // Counting the blocks before taking one means that a transfer too big for the pool is refused
    // with nothing queued.
    if (pool_free_blocks(ins->allocator) < n) {
        return -CANARD_ERROR_OUT_OF_MEMORY;
    }
    uint16_t offset = 0;
    uint8_t toggle = 0;
    for (uint16_t f = 0; f < n; f++) {
        CanardTxQueueItem *item = static_cast<CanardTxQueueItem *>(pool_take(ins->allocator));
        if (item == nullptr) {
            return -CANARD_ERROR_OUT_OF_MEMORY;
        }
        memset(item, 0, sizeof(*item));
        CanardCANFrame &fr = item->frame;
        fr.id = can_id | CANARD_CAN_FRAME_EFF;
        fr.iface_mask = t.iface_mask;
        fr.deadline_usec = t.deadline_usec;
        uint8_t len = 0;
        // The CRC, low byte first, leads the first frame of a multi-frame transfer only. A 20-byte
        // payload is thus spread over four frames as 5, 7, 7 and 1 bytes.
        if (n > 1 && f == 0) {
            fr.data[len++] = uint8_t(crc);
            fr.data[len++] = uint8_t(crc >> 8);
        }
        // Stopping at 7 keeps the last place free for the tail byte.
        while (len < 7 && offset < t.payload_len) {
            fr.data[len++] = t.payload[offset++];
        }
        uint8_t tail = uint8_t(transfer_id & TRANSFER_ID_MASK);
        tail |= f == 0 ? TAIL_START : 0;
        tail |= f == n - 1 ? TAIL_END : 0;
        tail |= toggle ? TAIL_TOGGLE : 0;
        fr.data[len++] = tail;
        fr.data_len = len;
        toggle ^= 1;
        enqueue(ins, item);
    }
    // The positive frame count tells the callers that the transfer was queued; errors are
    // negative.
    return int16_t(n);
}

// A null payload is allowed only with length 0. The priority limit matters because the value is
// shifted into the CAN id without a mask.
bool transfer_valid(const CanardTxTransfer *t)
{
    return t != nullptr && t->inout_transfer_id != nullptr && t->priority <= CANARD_TRANSFER_PRIORITY_LOWEST &&
           (t->payload != nullptr || t->payload_len == 0);
}

uint16_t transfer_crc(const CanardTxTransfer &t)
{
    // Seeding with the type's signature makes the CRC fail at a receiver that holds a different
    // definition of the same data type id.
    return canardCrcAdd(canardCrcAddSignature(0xFFFF, t.data_type_signature), t.payload, t.payload_len);
}

/*
 * Reception states.
 */
CanardRxState *find_rx_state(CanardInstance *ins, uint32_t descriptor)
{
    for (CanardRxState *s = ins->rx_states; s != nullptr; s = s->next) {
        if (s->dtid_tt_snid_dnid == descriptor) {
            return s;
        }
    }
    return nullptr;
}

// A new state is zeroed, and its zero timestamp is what canardHandleRxFrame takes as the sign of a
// stream not yet started. Null means the pool gave no block.
CanardRxState *find_or_create_rx_state(CanardInstance *ins, uint32_t descriptor)
{
    CanardRxState *s = find_rx_state(ins, descriptor);
    if (s != nullptr) {
        return s;
    }
    s = static_cast<CanardRxState *>(pool_take(ins->allocator));
    if (s == nullptr) {
        return nullptr;
    }
    memset(s, 0, sizeof(*s));
    s->dtid_tt_snid_dnid = descriptor;
    s->next = ins->rx_states;
    ins->rx_states = s;
    return s;
}

// Moves the expected id on, so 31 is followed by 0, and expects toggle 0 again. It does not free
// blocks; the multi-frame paths call release_payload before it.
void prepare_next_transfer(CanardRxState *s)
{
    s->transfer_id = uint8_t((s->transfer_id + 1) & TRANSFER_ID_MASK);
    s->payload_len = 0;
    s->next_toggle = 0;
}

void deliver(CanardInstance *ins, CanardRxTransfer &transfer)
{
    if (ins->on_reception != nullptr) {
        ins->on_reception(ins, &transfer);
    }
}

} // namespace

// Weak defaults for builds without a lock. A board that shares the pool between threads links its
// own pair and calls canardEnableAllocatorLock.
__attribute__((weak)) bool canard_allocate_sem_take(CanardPoolAllocator *)
{
    return true;
}

__attribute__((weak)) void canard_allocate_sem_give(CanardPoolAllocator *) {}

void canardInit(CanardInstance *ins, void *mem_arena, size_t mem_arena_size, CanardOnTransferReception on_reception,
                CanardShouldAcceptTransfer should_accept, void *user_reference)
{
    // Zeroing also clears the node id and the lock flag, so both must be set after this call. The
    // arena stays in use for the life of the instance.
    memset(ins, 0, sizeof(*ins));
    ins->on_reception = on_reception;
    ins->should_accept = should_accept;
    ins->user_reference = user_reference;

    // Blocks are aligned to the pool's own alignment need.
    uintptr_t start = reinterpret_cast<uintptr_t>(mem_arena);
    const uintptr_t align = alignof(CanardPoolBlock);
    // Rounds up to the next aligned address: with an alignment of 8, 0x1003 becomes 0x1008 and
    // five bytes are lost. The next line yields 0 rather than wrapping when the arena is smaller
    // than that gap.
    const uintptr_t aligned = (start + align - 1) & ~(align - 1);
    size_t usable = mem_arena_size > (aligned - start) ? mem_arena_size - (aligned - start) : 0;
    size_t count = usable / CANARD_MEM_BLOCK_SIZE;
    // The block counters are 16 bits wide, so blocks beyond 65535 are left unused.
    if (count > 0xFFFF) {
        count = 0xFFFF;
    }
    CanardPoolBlock *blocks = reinterpret_cast<CanardPoolBlock *>(aligned);
    // Threads the free list through the blocks. Indexing steps by the size of CanardPoolBlock
    // while the count came from CANARD_MEM_BLOCK_SIZE, so the two sizes must agree.
    for (size_t i = 0; i < count; i++) {
        blocks[i].next_free = i + 1 < count ? &blocks[i + 1] : nullptr;
    }
    ins->allocator.free_list = count > 0 ? blocks : nullptr;
    ins->allocator.statistics.capacity_blocks = uint16_t(count);
}

void canardSetLocalNodeID(CanardInstance *ins, uint8_t self_node_id)
{
    // The node id can be set once; later calls and values out of range are ignored without an
    // error.
    if (ins->node_id == CANARD_BROADCAST_NODE_ID && self_node_id >= CANARD_MIN_NODE_ID &&
        self_node_id <= CANARD_MAX_NODE_ID) {
        ins->node_id = self_node_id;
    }
}

void canardEnableAllocatorLock(CanardInstance *ins)
{
    ins->allocator.locked = true;
}

uint8_t canardGetLocalNodeID(const CanardInstance *ins)
{
    return ins->node_id;
}

void *canardGetUserReference(const CanardInstance *ins)
{
    return ins->user_reference;
}

int16_t canardBroadcastObj(CanardInstance *ins, CanardTxTransfer *t)
{
    if (!transfer_valid(t)) {
        return -CANARD_ERROR_INVALID_ARGUMENT;
    }
    uint32_t can_id;
    uint16_t crc = 0xFFFF;
    if (ins->node_id == CANARD_BROADCAST_NODE_ID) {
        // Anonymous: single frame only, the source replaced by a discriminator from the payload.
        if (t->payload_len > 7) {
            return -CANARD_ERROR_NODE_ID_NOT_SET;
        }
        // Nodes without an id all send with source 0, so 14 bits of payload CRC in bits 10 to 23
        // keep their CAN ids apart. That leaves two bits for the data type, enough for ids 0 to 3.
        const uint16_t discriminator = uint16_t(canardCrcAdd(0xFFFF, t->payload, t->payload_len) & 0x3FFF);
        can_id = (uint32_t(t->priority) << 24) | (uint32_t(discriminator) << 10) | (uint32_t(t->data_type_id & 3) << 8);
    } else {
        // Priority from bit 24, data type in bits 8 to 23, source in bits 0 to 6, and bit 7 clear
        // to mark a broadcast. Priority 16, type 341 and node 10 give 0x1001550A.
        can_id = (uint32_t(t->priority) << 24) | (uint32_t(t->data_type_id) << 8) | ins->node_id;
        crc = transfer_crc(*t);
    }
    const int16_t result = enqueue_transfer(ins, can_id, *t, *t->inout_transfer_id, crc);
    // The caller's counter moves only after queuing succeeded, so a refused transfer does not use
    // up an id.
    if (result > 0) {
        *t->inout_transfer_id = uint8_t((*t->inout_transfer_id + 1) & TRANSFER_ID_MASK);
    }
    return result;
}

int16_t canardRequestOrRespondObj(CanardInstance *ins, uint8_t destination_node_id, CanardTxTransfer *t)
{
    if (!transfer_valid(t) || t->transfer_type == CanardTransferTypeBroadcast ||
        destination_node_id < CANARD_MIN_NODE_ID || destination_node_id > CANARD_MAX_NODE_ID) {
        return -CANARD_ERROR_INVALID_ARGUMENT;
    }
    if (ins->node_id == CANARD_BROADCAST_NODE_ID) {
        return -CANARD_ERROR_NODE_ID_NOT_SET;
    }
    const bool request = t->transfer_type == CanardTransferTypeRequest;
    // A service id has 8 bits of type from bit 16, the request flag in bit 15, the destination
    // from bit 8, and bit 7 set. A request of priority 16, type 1, from node 42 to node 10 gives
    // 0x10018AAA.
    const uint32_t can_id = (uint32_t(t->priority) << 24) | (uint32_t(t->data_type_id & 0xFF) << 16) |
                            (uint32_t(request ? 1 : 0) << 15) | (uint32_t(destination_node_id) << 8) | SERVICE_BIT |
                            ins->node_id;
    const int16_t result = enqueue_transfer(ins, can_id, *t, *t->inout_transfer_id, transfer_crc(*t));
    // A response goes out with the id of the request it answers, so only requests advance the
    // counter.
    if (result > 0 && request) {
        *t->inout_transfer_id = uint8_t((*t->inout_transfer_id + 1) & TRANSFER_ID_MASK);
    }
    return result;
}

CanardTxQueueItem *canardTxQueueHead(const CanardInstance *ins)
{
    return ins->tx_queue;
}

bool canardTxQueueEmpty(const CanardInstance *ins)
{
    return ins->tx_queue == nullptr;
}

void canardCleanupStaleTransfers(CanardInstance *ins, uint64_t now)
{
    CanardTxQueueItem **tx = &ins->tx_queue;
    while (*tx != nullptr) {
        CanardTxQueueItem *item = *tx;
        // Drops frames with no interface left to send on and frames past their deadline. A
        // deadline equal to now is still kept.
        if (item->frame.iface_mask == 0 || item->frame.deadline_usec < now) {
            *tx = item->next;
            pool_give(ins->allocator, item);
        } else {
            tx = &item->next;
        }
    }
    CanardRxState **rx = &ins->rx_states;
    while (*rx != nullptr) {
        CanardRxState *s = *rx;
        // The first test keeps the unsigned subtraction from wrapping when a state's timestamp is
        // later than now.
        if (now > s->timestamp_usec && now - s->timestamp_usec > CANARD_RECEPTION_TIMEOUT_USEC) {
            *rx = s->next;
            release_payload(ins, s);
            pool_give(ins->allocator, s);
        } else {
            rx = &s->next;
        }
    }
}

uint8_t canardPriorityFromId(uint32_t id)
{
    return uint8_t((id >> 24) & 0x1F);
}

uint8_t canardSourceNodeFromId(uint32_t id)
{
    return uint8_t(id & 0x7F);
}

CanardTransferType canardTransferTypeFromId(uint32_t id)
{
    if ((id & SERVICE_BIT) == 0) {
        return CanardTransferTypeBroadcast;
    }
    return (id & (1U << 15)) ? CanardTransferTypeRequest : CanardTransferTypeResponse;
}

uint16_t canardDataTypeFromId(uint32_t id)
{
    if (canardTransferTypeFromId(id) != CanardTransferTypeBroadcast) {
        return uint16_t((id >> 16) & 0xFF);
    }
    // Source 0 marks an anonymous frame, where the upper 14 bits of the type field hold the
    // discriminator and must not be read as part of the type.
    if (canardSourceNodeFromId(id) == CANARD_BROADCAST_NODE_ID) {
        return uint16_t((id >> 8) & 0x3);
    }
    return uint16_t((id >> 8) & 0xFFFF);
}

int16_t canardHandleRxFrame(CanardInstance *ins, const CanardCANFrame *frame, uint64_t timestamp_usec)
{
    // Only extended data frames are handled, and at least one byte is needed because the tail byte
    // is read from the end.
    if ((frame->id & CANARD_CAN_FRAME_EFF) == 0 || (frame->id & (CANARD_CAN_FRAME_RTR | CANARD_CAN_FRAME_ERR)) != 0 ||
        frame->data_len < 1 || frame->data_len > CANARD_CAN_FRAME_MAX_DATA_LEN) {
        return -CANARD_ERROR_RX_INCOMPATIBLE_PACKET;
    }
    const CanardTransferType type = canardTransferTypeFromId(frame->id);
    const uint8_t destination =
        type == CanardTransferTypeBroadcast ? uint8_t(CANARD_BROADCAST_NODE_ID) : uint8_t((frame->id >> 8) & 0x7F);
    if (type != CanardTransferTypeBroadcast && destination != ins->node_id) {
        return -CANARD_ERROR_RX_WRONG_ADDRESS;
    }
    const uint8_t source = canardSourceNodeFromId(frame->id);
    const uint16_t data_type_id = canardDataTypeFromId(frame->id);
    const uint32_t descriptor = make_descriptor(data_type_id, type, source, destination);
    const uint8_t tail = frame->data[frame->data_len - 1];
    const bool start = (tail & TAIL_START) != 0;
    const bool end = (tail & TAIL_END) != 0;
    const uint8_t tid = tail & TRANSFER_ID_MASK;

    uint64_t signature = 0;
    CanardRxState *s;
    if (start) {
        // The type is checked on the first frame only, before any memory is taken, so unwanted
        // traffic costs no blocks. The callback also supplies the signature that seeds the CRC.
        if (ins->should_accept == nullptr || !ins->should_accept(ins, &signature, data_type_id, type, source)) {
            return -CANARD_ERROR_RX_NOT_WANTED;
        }
        s = find_or_create_rx_state(ins, descriptor);
        if (s == nullptr) {
            return -CANARD_ERROR_OUT_OF_MEMORY;
        }
    } else {
        // A later frame never creates a state: without its first frame the transfer could not be
        // rebuilt.
        s = find_rx_state(ins, descriptor);
        if (s == nullptr) {
            return -CANARD_ERROR_RX_MISSED_START;
        }
    }

    const bool fresh = s->timestamp_usec == 0;
    // The age is counted from the first frame of the last accepted transfer, not from the latest
    // frame. A clock that steps back wraps the difference to a huge value and also counts as a
    // timeout.
    const bool timed_out = timestamp_usec - s->timestamp_usec > CANARD_RECEPTION_TIMEOUT_USEC;
    const bool new_tid = tid_forward_distance(s->transfer_id, tid) > 1;
    if (fresh || timed_out || (start && new_tid)) {
        s->transfer_id = tid;
        s->next_toggle = 0;
        // An abandoned transfer may still hold blocks, which must go back before the chain is
        // started again.
        release_payload(ins, s);
        if (!start) {
            // The rest of this transfer is of no use; wait for the next one.
            s->transfer_id = uint8_t((s->transfer_id + 1) & TRANSFER_ID_MASK);
            return -CANARD_ERROR_RX_MISSED_START;
        }
    }

    CanardRxTransfer transfer = {};
    transfer.data_type_id = data_type_id;
    transfer.transfer_type = type;
    transfer.transfer_id = tid;
    transfer.priority = canardPriorityFromId(frame->id);
    transfer.source_node_id = source;
    transfer.iface_id = frame->iface_id;

    if (start && end) {
        s->timestamp_usec = timestamp_usec;
        transfer.timestamp_usec = timestamp_usec;
        // The payload points straight into the caller's frame and takes no block, so the callback
        // must copy whatever it wants to keep.
        transfer.payload_head = frame->data;
        transfer.payload_len = uint16_t(frame->data_len - 1);
        deliver(ins, transfer);
        prepare_next_transfer(s);
        return CANARD_OK;
    }
    // The toggle alternates from 0 on the first frame. A repeated frame carries the old value and
    // is refused here before it can enter the CRC or the payload, so the transfer can still
    // complete.
    if (((tail & TAIL_TOGGLE) ? 1 : 0) != s->next_toggle) {
        return -CANARD_ERROR_RX_WRONG_TOGGLE;
    }
    if (tid != s->transfer_id) {
        return -CANARD_ERROR_RX_UNEXPECTED_TID;
    }

    if (start) {
        // Two CRC bytes and the tail leave no payload in a frame of three bytes or fewer.
        if (frame->data_len <= 3) {
            return -CANARD_ERROR_RX_SHORT_FRAME;
        }
        // This timestamp, taken from the first frame, is the one reported for the whole transfer.
        s->timestamp_usec = timestamp_usec;
        s->payload_crc = uint16_t(frame->data[0] | (frame->data[1] << 8));
        s->calculated_crc = canardCrcAddSignature(0xFFFF, signature);
        const uint8_t n = uint8_t(frame->data_len - 3);
        s->calculated_crc = canardCrcAdd(s->calculated_crc, frame->data + 2, n);
        if (!push_payload(ins, s, frame->data + 2, n)) {
            release_payload(ins, s);
            prepare_next_transfer(s);
            return -CANARD_ERROR_OUT_OF_MEMORY;
        }
    } else {
        const uint8_t n = uint8_t(frame->data_len - 1);
        s->calculated_crc = canardCrcAdd(s->calculated_crc, frame->data, n);
        if (!end) {
            if (!push_payload(ins, s, frame->data, n)) {
                release_payload(ins, s);
                prepare_next_transfer(s);
                return -CANARD_ERROR_OUT_OF_MEMORY;
            }
        } else {
            const bool crc_ok = s->calculated_crc == s->payload_crc;
            // The last bytes are stored only if the CRC matches, so a corrupt transfer takes no
            // further block and never reaches the callback.
            const bool stored = crc_ok && push_payload(ins, s, frame->data, n);
            if (stored) {
                transfer.timestamp_usec = s->timestamp_usec;
                transfer.payload_blocks = s->buffer_blocks;
                transfer.payload_len = s->payload_len;
                deliver(ins, transfer);
            }
            // The blocks return to the pool as soon as the callback is done, so payload_blocks
            // must not be used after it returns.
            release_payload(ins, s);
            prepare_next_transfer(s);
            if (!crc_ok) {
                return -CANARD_ERROR_RX_BAD_CRC;
            }
            return stored ? CANARD_OK : -CANARD_ERROR_OUT_OF_MEMORY;
        }
    }
    s->next_toggle ^= 1;
    return CANARD_OK;
}

uint8_t canardRxPayloadByte(const CanardRxTransfer *t, uint32_t index)
{
    // If nothing is read, b keeps this 0, so a missing byte looks the same as a real zero.
    uint8_t b = 0;
    canardRxPayloadRead(t, uint16_t(index), &b, 1);
    return b;
}

uint16_t canardRxPayloadRead(const CanardRxTransfer *t, uint16_t offset, uint8_t *out, uint16_t len)
{
    if (offset >= t->payload_len) {
        return 0;
    }
    // Shortens the read to what is there: offset 18 with length 5 in a 20-byte payload returns 2
    // bytes.
    if (len > t->payload_len - offset) {
        len = uint16_t(t->payload_len - offset);
    }
    if (t->payload_blocks == nullptr) {
        memcpy(out, t->payload_head + offset, len);
        return len;
    }
    const CanardBufferBlock *b = t->payload_blocks;
    size_t skip = offset;
    // Skips whole blocks to reach the offset. Only the first chunk can begin inside a block, which
    // is why skip is reset after the copy.
    while (skip >= CANARD_BUFFER_BLOCK_DATA_SIZE) {
        b = b->next;
        skip -= CANARD_BUFFER_BLOCK_DATA_SIZE;
    }
    uint16_t done = 0;
    while (done < len) {
        size_t chunk = CANARD_BUFFER_BLOCK_DATA_SIZE - skip;
        if (chunk > size_t(len - done)) {
            chunk = len - done;
        }
        memcpy(out + done, b->data + skip, chunk);
        done = uint16_t(done + chunk);
        skip = 0;
        b = b->next;
    }
    return done;
}

CanardPoolStats canardGetPoolAllocatorStatistics(const CanardInstance *ins)
{
    return ins->allocator.statistics;
}

uint16_t canardCrcAddSignature(uint16_t crc, uint64_t signature)
{
    // Feeds the signature least significant byte first; both ends must use the same order for
    // their CRCs to agree.
    for (int shift = 0; shift < 64; shift += 8) {
        const uint8_t b = uint8_t(signature >> shift);
        crc = canardCrcAdd(crc, &b, 1);
    }
    return crc;
}

// CRC-16 with polynomial 0x1021, highest bit first. The running value is passed in and returned,
// so adding data frame by frame gives the same result as one pass. Starting at 0xFFFF, the ASCII
// digits 123456789 give 0x29B1.
uint16_t canardCrcAdd(uint16_t crc, const uint8_t *bytes, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        crc = uint16_t(crc ^ (uint16_t(bytes[i]) << 8));
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
    }
    return crc;
}
