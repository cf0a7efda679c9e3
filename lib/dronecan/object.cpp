#include "lib/dronecan/object.h"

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

struct TidEntry {
    uint16_t data_type_id;
    uint8_t index;
    uint8_t kind;
    uint8_t node_id;
    uint8_t used;
    uint8_t tid;
};

constexpr unsigned TID_TABLE_SIZE = 96;
TidEntry tid_table[TID_TABLE_SIZE];

} // namespace

uint8_t *get_tid_ptr(uint8_t index, uint16_t data_type_id, CanardTransferType kind, uint8_t node_id)
{
    for (TidEntry &e : tid_table) {
        if (!e.used) {
            e = TidEntry{data_type_id, index, uint8_t(kind), node_id, 1, 0};
            return &e.tid;
        }
        if (e.data_type_id == data_type_id && e.index == index && e.kind == kind && e.node_id == node_id) {
            return &e.tid;
        }
    }
    return nullptr;
}

} // namespace Canard
