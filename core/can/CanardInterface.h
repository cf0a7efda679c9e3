/*
 * Joins one libcanard instance to as many as two CAN interfaces and keeps the statistics of both
 * directions. Senders and the processing loop may run in different threads: one semaphore guards
 * the transmit queue, another the receive state, and a third wakes the loop. Standard 11-bit
 * frames take a side path to a single auxiliary driver.
 */
#pragma once

#include <stdint.h>

#include "core/hal/CANIface.h"
#include "core/hal/Semaphores.h"
#include "lib/dronecan/object.h"
#include "lib/dronecan/transport.h"

class CANSensor {
public:
    virtual ~CANSensor() {}
    // Called from processRx() in the thread that runs it, before _sem_rx is taken, so a slow
    // handler delays reception.
    virtual void handle_frame(ZV_HAL::CANFrame &frame) = 0;
};

/*
 * The DroneCAN transport of one node: queues transfers from the node's objects, moves the
 * queued frames to the CAN interfaces, and feeds received frames into the transfer layer.
 */
class CanardInterface : public Canard::Interface {
public:
    static constexpr uint8_t MAX_INTERFACES = 2;
    // An interface with no successful transmission for this long is taken as down.
    static constexpr uint64_t IFACE_DOWN_US = 200000;

    explicit CanardInterface(uint8_t index);
    // Copying is ruled out because libcanard keeps a pointer to this object and the interfaces are
    // given the address of its semaphore.
    CanardInterface(const CanardInterface &) = delete;
    CanardInterface &operator=(const CanardInterface &) = delete;

    // The arena is libcanard's memory pool and must outlive this object.
    void init(void *mem_arena, size_t mem_arena_size, uint8_t node_id);

    bool broadcast(const Canard::Transfer &bcast_transfer) override;
    bool request(uint8_t destination_node_id, const Canard::Transfer &req_transfer) override;
    bool respond(uint8_t destination_node_id, const Canard::Transfer &res_transfer) override;
    uint8_t get_node_id() const override { return canardGetLocalNodeID(&canard); }

    void processTx(bool raw_commands_only);
    void processRx();
    void process(uint32_t duration_ms);

    bool add_interface(ZV_HAL::CANIface *can_iface);
    bool add_11bit_driver(CANSensor *sensor);
    bool write_aux_frame(ZV_HAL::CANFrame &out_frame, const uint64_t timeout_us);

    // The error counters are for lost or broken data, the ignored ones for frames that this node
    // had no use for.
    struct Stats {
        uint32_t tx_frames;
        uint16_t tx_errors;
        uint32_t rx_frames;
        uint16_t rx_error_oom;
        uint16_t rx_error_internal;
        uint16_t rx_error_missed_start;
        uint16_t rx_error_wrong_toggle;
        uint16_t rx_error_short_frame;
        uint16_t rx_error_bad_crc;
        uint16_t rx_ignored_wrong_address;
        uint16_t rx_ignored_not_wanted;
        uint16_t rx_ignored_unexpected_tid;
    };
    const Stats &get_stats() const { return protocol_stats; }
    uint8_t num_interfaces() const { return num_ifaces; }
    // Null for an index beyond the added interfaces.
    const ZV_HAL::CANIface *get_iface(uint8_t i) const { return i < num_ifaces ? ifaces[i] : nullptr; }
    ZV_HAL::BinarySemaphore &event_semaphore() { return sem_handle; }

    static bool shouldAcceptTransfer(const CanardInstance *ins, uint64_t *out_data_type_signature,
                                     uint16_t data_type_id, CanardTransferType transfer_type, uint8_t source_node_id);
    static void onTransferReception(CanardInstance *ins, CanardRxTransfer *transfer);

private:
    bool queue(uint8_t destination_node_id, const Canard::Transfer &transfer);
    void count_rx_result(int16_t result, uint32_t frame_id);

    CanardInstance canard = {};
    HAL_BinarySemaphore sem_handle;
    // Only queue() tests this, so the processing calls rely on init() having run.
    bool initialized = false;
    // Filled from slot 0 upwards without gaps; the pointers are not owned.
    ZV_HAL::CANIface *ifaces[MAX_INTERFACES] = {};
    uint8_t num_ifaces = 0;
    HAL_Semaphore _sem_tx;
    // Where both locks are needed, this one is taken before _sem_tx.
    HAL_Semaphore _sem_rx;
    CanardTxTransfer tx_transfer = {};
    Stats protocol_stats = {};
    CANSensor *aux_11bit_driver = nullptr;
};
