/*
 * Object layer over the transfer layer: a transport interface per node, and publishers,
 * subscribers, clients and servers of the generated types. Received transfers reach the
 * handlers registered for the interface index, transfer kind and data type id.
 *
 * Handlers are registered at start-up (one thread); reception runs in the node's thread.
 * Transfer-id counters are claimed on first use, from any sending thread.
 */
#pragma once

#include <stdint.h>

#include "lib/dronecan/transport.h"

namespace Canard {

constexpr uint8_t NUM_INTERFACES = 2;

struct Transfer {
    CanardTransferType transfer_type;
    uint64_t data_type_signature;
    uint16_t data_type_id;
    uint8_t *inout_transfer_id;
    uint8_t priority;
    const void *payload;
    uint32_t payload_len;
    uint32_t timeout_ms;
};

// What a node's transport does for the objects; implemented by the board's adapter.
class Interface {
public:
    explicit Interface(uint8_t index) : _index(index < NUM_INTERFACES ? index : 0) {}
    virtual ~Interface() {}
    virtual bool broadcast(const Transfer &bcast_transfer) = 0;
    virtual bool request(uint8_t destination_node_id, const Transfer &req_transfer) = 0;
    virtual bool respond(uint8_t destination_node_id, const Transfer &res_transfer) = 0;
    virtual uint8_t get_node_id() const = 0;
    uint8_t get_index() const { return _index; }

private:
    uint8_t _index;
};

// A receiver of one data type and transfer kind on one interface index.
class HandlerBase {
public:
    HandlerBase(uint8_t index, CanardTransferType kind, uint16_t data_type_id, uint64_t signature);
    virtual ~HandlerBase();
    HandlerBase(const HandlerBase &) = delete;
    HandlerBase &operator=(const HandlerBase &) = delete;
    virtual void handle(const CanardRxTransfer &transfer) = 0;

    // The signature of a wanted type, for the transfer layer's acceptance question.
    static bool accept(uint8_t index, CanardTransferType kind, uint16_t data_type_id, uint64_t &signature);
    // Hands a transfer to every handler registered for it.
    static void dispatch(uint8_t index, const CanardRxTransfer &transfer);

private:
    HandlerBase *_next;
    uint8_t _index;
    CanardTransferType _kind;
    uint16_t _data_type_id;
    uint64_t _signature;
    static HandlerBase *_lists[NUM_INTERFACES];
};

// One transfer-id counter per interface index, data type, kind and destination node; counters
// live for the whole run. Safe from several threads at once; the counter's value belongs to the
// transport, which advances it under its transmit lock. Null when the table is full.
uint8_t *get_tid_ptr(uint8_t index, uint16_t data_type_id, CanardTransferType kind, uint8_t node_id);

template <typename T>
class Publisher {
public:
    explicit Publisher(Interface &iface) : _iface(iface) {}
    void set_priority(uint8_t priority) { _priority = priority; }
    void set_timeout_ms(uint32_t timeout_ms) { _timeout_ms = timeout_ms; }

    bool broadcast(const T &msg)
    {
        uint8_t *tid = get_tid_ptr(_iface.get_index(), T::ID, CanardTransferTypeBroadcast, 0);
        if (tid == nullptr) {
            return false;
        }
        uint8_t buffer[T::MAX_SIZE + 1];
        const uint32_t len = encode(msg, buffer);
        const Transfer t{CanardTransferTypeBroadcast, T::SIGNATURE, T::ID, tid, _priority, buffer, len, _timeout_ms};
        return _iface.broadcast(t);
    }

private:
    Interface &_iface;
    uint8_t _priority = CANARD_TRANSFER_PRIORITY_MEDIUM;
    uint32_t _timeout_ms = 1000;
};

// Calls cb(transfer, msg) for every message of type T that decodes.
template <typename T>
class Subscriber : public HandlerBase {
public:
    using Callback = void (*)(void *context, const CanardRxTransfer &transfer, const T &msg);
    Subscriber(uint8_t index, Callback cb, void *context)
        : HandlerBase(index, CanardTransferTypeBroadcast, T::ID, T::SIGNATURE), _cb(cb), _context(context)
    {
    }
    void handle(const CanardRxTransfer &transfer) override
    {
        T msg;
        if (!decode(&transfer, msg)) {
            _cb(_context, transfer, msg);
        }
    }

private:
    Callback _cb;
    void *_context;
};

// Answers requests of service S (S_Request/S_Response pair). The callback returns whether to
// respond, filling the response.
template <typename Req, typename Rsp>
class Server : public HandlerBase {
public:
    using Callback = bool (*)(void *context, const CanardRxTransfer &transfer, const Req &req, Rsp &rsp);
    Server(Interface &iface, Callback cb, void *context)
        : HandlerBase(iface.get_index(), CanardTransferTypeRequest, Req::ID, Req::SIGNATURE), _iface(iface), _cb(cb),
          _context(context)
    {
    }
    void set_timeout_ms(uint32_t timeout_ms) { _timeout_ms = timeout_ms; }
    void handle(const CanardRxTransfer &transfer) override
    {
        Req req;
        if (decode(&transfer, req)) {
            return;
        }
        Rsp rsp{};
        if (!_cb(_context, transfer, req, rsp)) {
            return;
        }
        uint8_t buffer[Rsp::MAX_SIZE + 1];
        const uint32_t len = encode(rsp, buffer);
        uint8_t tid = transfer.transfer_id;
        const Transfer t{CanardTransferTypeResponse, Rsp::SIGNATURE, Rsp::ID, &tid, transfer.priority, buffer, len,
                         _timeout_ms};
        _iface.respond(transfer.source_node_id, t);
    }

private:
    Interface &_iface;
    Callback _cb;
    void *_context;
    uint32_t _timeout_ms = 1000;
};

// Sends requests of a service and hands each decoded response to the callback.
template <typename Req, typename Rsp>
class Client : public HandlerBase {
public:
    using Callback = void (*)(void *context, const CanardRxTransfer &transfer, const Rsp &rsp);
    Client(Interface &iface, Callback cb, void *context)
        : HandlerBase(iface.get_index(), CanardTransferTypeResponse, Rsp::ID, Rsp::SIGNATURE), _iface(iface), _cb(cb),
          _context(context)
    {
    }
    void set_priority(uint8_t priority) { _priority = priority; }
    void set_timeout_ms(uint32_t timeout_ms) { _timeout_ms = timeout_ms; }

    bool request(uint8_t destination_node_id, const Req &req)
    {
        uint8_t *tid = get_tid_ptr(_iface.get_index(), Req::ID, CanardTransferTypeRequest, destination_node_id);
        if (tid == nullptr) {
            return false;
        }
        uint8_t buffer[Req::MAX_SIZE + 1];
        const uint32_t len = encode(req, buffer);
        const Transfer t{CanardTransferTypeRequest, Req::SIGNATURE, Req::ID, tid, _priority, buffer, len, _timeout_ms};
        return _iface.request(destination_node_id, t);
    }

    void handle(const CanardRxTransfer &transfer) override
    {
        Rsp rsp;
        if (!decode(&transfer, rsp)) {
            _cb(_context, transfer, rsp);
        }
    }

private:
    Interface &_iface;
    Callback _cb;
    void *_context;
    uint8_t _priority = CANARD_TRANSFER_PRIORITY_MEDIUM;
    uint32_t _timeout_ms = 1000;
};

} // namespace Canard
