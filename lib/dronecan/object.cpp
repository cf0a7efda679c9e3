#include "lib/dronecan/object.h"

#include <atomic>

namespace Canard {

HandlerBase *HandlerBase::_lists[NUM_INTERFACES];

HandlerBase::HandlerBase(uint8_t index, CanardTransferType kind, uint16_t data_type_id, uint64_t signature)
    : _next(nullptr), _index(index < NUM_INTERFACES ? index : 0), _kind(kind), _data_type_id(data_type_id),
      _signature(signature)
{
    _next = _lists[_index];
    _lists[_index] = this;
}

HandlerBase::~HandlerBase()
{
    for (HandlerBase **h = &_lists[_index]; *h != nullptr; h = &(*h)->_next) {
        if (*h == this) {
            *h = _next;
            break;
        }
    }
}

bool HandlerBase::accept(uint8_t index, CanardTransferType kind, uint16_t data_type_id, uint64_t &signature)
{
    if (index >= NUM_INTERFACES) {
        return false;
    }
    for (HandlerBase *h = _lists[index]; h != nullptr; h = h->_next) {
        if (h->_kind == kind && h->_data_type_id == data_type_id) {
            signature = h->_signature;
            return true;
        }
    }
    return false;
}

void HandlerBase::dispatch(uint8_t index, const CanardRxTransfer &transfer)
{
    if (index >= NUM_INTERFACES) {
        return;
    }
    for (HandlerBase *h = _lists[index]; h != nullptr;) {
        HandlerBase *next = h->_next;
        if (h->_kind == transfer.transfer_type && h->_data_type_id == transfer.data_type_id) {
            h->handle(transfer);
        }
        h = next;
    }
}

namespace {

/*
 * Senders on the node's thread and on the main thread look counters up at the same time, so a
 * slot is claimed by one compare-and-swap of its key: a key never changes once set, and a
 * sender that loses the race for a free slot reads the winner's key and moves on. No lock is
 * held, so a low-priority sender can never hold up a high-priority one. The counter itself is
 * advanced by the transport under its interface's transmit lock.
 */
struct TidEntry {
    std::atomic<uint32_t> key;
    uint8_t tid;
};

constexpr unsigned TID_TABLE_SIZE = 96;
TidEntry tid_table[TID_TABLE_SIZE];

// Data type id in bits 0..15, node id 16..22, kind 23..24, interface index 25..30; bit 31
// marks the key as set, so that 0 stays the free slot.
uint32_t tid_key(uint8_t index, uint16_t data_type_id, CanardTransferType kind, uint8_t node_id)
{
    return (1U << 31) | (uint32_t(index & 0x3FU) << 25) | (uint32_t(kind & 0x3U) << 23) |
           (uint32_t(node_id & 0x7FU) << 16) | data_type_id;
}

} // namespace

uint8_t *get_tid_ptr(uint8_t index, uint16_t data_type_id, CanardTransferType kind, uint8_t node_id)
{
    const uint32_t wanted = tid_key(index, data_type_id, kind, node_id);
    for (TidEntry &e : tid_table) {
        uint32_t key = e.key.load(std::memory_order_acquire);
        if (key == 0 && e.key.compare_exchange_strong(key, wanted, std::memory_order_acq_rel)) {
            return &e.tid;
        }
        // Either set before, or just claimed by another sender (key now holds its value).
        if (key == wanted) {
            return &e.tid;
        }
    }
    return nullptr;
}

} // namespace Canard
