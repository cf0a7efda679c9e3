/*
 * Carries DroneCAN transfers between the node's objects and the CAN interfaces by way of
 * libcanard. Outgoing transfers are cut into frames on libcanard's queue by queue(), and
 * processTx() later offers each frame to every interface still set in its mask. processRx() feeds
 * received frames to libcanard, which calls back into the static functions at the end to ask
 * whether a transfer is wanted and to deliver it. process() runs both directions and the clean-up
 * until its time is over. init() has to come first, and transfers queued before an interface is
 * added are not sent on it.
 */
#include "core/can/CanardInterface.h"

#include <string.h>

#include <new>

#include "core/can/ZV_CANManager.h"
#include "core/hal/system.h"

namespace {

// ESC raw commands and the vendor command that goes with them.
constexpr uint16_t RAW_COMMAND_TYPE_IDS[] = {1030, 20100};

// One lock shared by all pool allocators, since the hooks below ignore their argument. It is
// created on the first take.
ZV_HAL::Semaphore *allocator_sem;

// Reads the message type from bits 8 to 23 of the CAN id: 0x1004060A gives 0x0406, which is 1030,
// a raw command.
bool raw_command(uint32_t frame_id)
{
    const uint16_t type = uint16_t((frame_id >> 8) & 0xFFFF);
    for (uint16_t id : RAW_COMMAND_TYPE_IDS) {
        if (type == id) {
            return true;
        }
    }
    return false;
}

} // namespace

// Called by libcanard around pool access. False means the semaphore could not be created and the
// lock is not held.
bool canard_allocate_sem_take(CanardPoolAllocator *)
{
    if (allocator_sem == nullptr) {
        allocator_sem = new (std::nothrow) HAL_Semaphore();
        if (allocator_sem == nullptr) {
            return false;
        }
    }
    allocator_sem->take_blocking();
    return true;
}

void canard_allocate_sem_give(CanardPoolAllocator *)
{
    if (allocator_sem != nullptr) {
        allocator_sem->give();
    }
}

CanardInterface::CanardInterface(uint8_t index) : Canard::Interface(index) {}

void CanardInterface::init(void *mem_arena, size_t mem_arena_size, uint8_t node_id)
{
    // Passing this as the user reference is how the static callbacks find their object again.
    canardInit(&canard, mem_arena, mem_arena_size, onTransferReception, shouldAcceptTransfer, this);
    canardSetLocalNodeID(&canard, node_id);
    canardEnableAllocatorLock(&canard);
    initialized = true;
}

// Common path of broadcast(), request() and respond(). True means that the frames are on the
// queue, not that they have been sent.
bool CanardInterface::queue(uint8_t destination_node_id, const Canard::Transfer &t)
{
    if (!initialized) {
        return false;
    }
    WITH_SEMAPHORE(_sem_tx);
    // The member is reused for each transfer, so it is filled only under _sem_tx and cleared first
    // to keep nothing from the last one.
    tx_transfer = {};
    tx_transfer.transfer_type = t.transfer_type;
    tx_transfer.data_type_signature = t.data_type_signature;
    tx_transfer.data_type_id = t.data_type_id;
    tx_transfer.inout_transfer_id = t.inout_transfer_id;
    tx_transfer.priority = t.priority;
    tx_transfer.payload = static_cast<const uint8_t *>(t.payload);
    tx_transfer.payload_len = uint16_t(t.payload_len);
    // One bit per interface: two interfaces give (1 << 2) - 1 = 3.
    tx_transfer.iface_mask = uint8_t((1u << num_ifaces) - 1);
    // Absolute time in microseconds: a timeout of 10 ms becomes now + 10000. The multiplication is
    // done in 64 bits so that long timeouts can't overflow.
    tx_transfer.deadline_usec = ZV_HAL::micros64() + uint64_t(t.timeout_ms) * 1000u;
    const int16_t result = t.transfer_type == CanardTransferTypeBroadcast
                               ? canardBroadcastObj(&canard, &tx_transfer)
                               : canardRequestOrRespondObj(&canard, destination_node_id, &tx_transfer);
    // libcanard returns the number of frames queued, or a negative error. So tx_frames counts
    // queued frames and tx_errors counts whole transfers.
    if (result <= 0) {
        protocol_stats.tx_errors++;
    } else {
        protocol_stats.tx_frames += uint32_t(result);
    }
    return result > 0;
}

bool CanardInterface::broadcast(const Canard::Transfer &t)
{
    // The destination is not used for the broadcast type, so 0 is only a filler.
    return queue(0, t);
}

bool CanardInterface::request(uint8_t destination_node_id, const Canard::Transfer &t)
{
    return queue(destination_node_id, t);
}

bool CanardInterface::respond(uint8_t destination_node_id, const Canard::Transfer &t)
{
    return queue(destination_node_id, t);
}

// One walk over the queue per interface and call: frames skipped or left for the clean-up
// must not keep the walk going for ever.
void CanardInterface::processTx(bool raw_commands_only)
{
    WITH_SEMAPHORE(_sem_tx);
    const uint64_t now = ZV_HAL::micros64();
    for (uint8_t i = 0; i < num_ifaces; i++) {
        ZV_HAL::CANIface *iface = ifaces[i];
        if (iface == nullptr) {
            continue;
        }
        const ZV_HAL::CANIface::bus_stats_t *stats = iface->get_statistics();
        // An interface without statistics is never taken as down, so its frames wait until they
        // are sent or expire.
        const bool down = stats != nullptr && now > stats->last_transmit_us + IFACE_DOWN_US;
        for (CanardTxQueueItem *item = canardTxQueueHead(&canard); item != nullptr; item = item->next) {
            CanardCANFrame &f = item->frame;
            if ((f.iface_mask & (1u << i)) == 0 || (raw_commands_only && !raw_command(f.id))) {
                continue;
            }
            if (f.deadline_usec < now) {
                continue;  // the clean-up drops it
            }
            // Only the 29 id bits are kept from libcanard's value, and the extended-frame flag is
            // set again in the HAL's form.
            ZV_HAL::CANFrame frame((f.id & CANARD_CAN_EXT_ID_MASK) | ZV_HAL::CANFrame::FlagEFF, f.data, f.data_len);
            bool read = false, write = true;
            iface->select(read, write, &frame, 0);
            if (!write) {
                if (!down) {
                    // A working but busy interface ends the walk here. Going on could let a later
                    // frame overtake this one.
                    break;
                }
                // On a down interface the frame is given up for this interface alone, so a dead
                // bus can't hold the queue. With mask 3 and i = 1 the mask becomes 1, and
                // interface 0 still has its turn.
                f.iface_mask = uint8_t(f.iface_mask & ~(1u << i));
                continue;
            }
            if (iface->send(frame, f.deadline_usec, 0) > 0) {
                f.iface_mask = uint8_t(f.iface_mask & ~(1u << i));
            } else if (!down) {
                break;
            } else {
                f.iface_mask = uint8_t(f.iface_mask & ~(1u << i));
            }
        }
    }
}

// libcanard reports errors as negative codes, hence the negated case labels. Zero is a frame taken
// without error.
void CanardInterface::count_rx_result(int16_t result, uint32_t frame_id)
{
    Stats &s = protocol_stats;
    switch (result) {
    case 0:
        s.rx_frames++;
        break;
    case -CANARD_ERROR_RX_BAD_CRC:
        s.rx_error_bad_crc++;
        break;
    case -CANARD_ERROR_RX_SHORT_FRAME:
        s.rx_error_short_frame++;
        break;
    case -CANARD_ERROR_RX_UNEXPECTED_TID:
        s.rx_ignored_unexpected_tid++;
        break;
    case -CANARD_ERROR_RX_WRONG_TOGGLE:
        s.rx_error_wrong_toggle++;
        break;
    // A frame from the middle of a transfer whose start was not taken. It counts as an error only
    // if a handler wants that type, so the type is first decoded from the id.
    case -CANARD_ERROR_RX_MISSED_START: {
        const CanardTransferType kind = canardTransferTypeFromId(frame_id);
        uint16_t type;
        if (kind != CanardTransferTypeBroadcast) {
            // Service frames carry an 8-bit type in bits 16 to 23.
            type = uint16_t((frame_id >> 16) & 0xFF);
        } else if ((frame_id & 0x7F) == 0) {
            // Source node 0 is an anonymous sender, whose id has only two type bits; the bits
            // above them are a discriminator.
            type = uint16_t((frame_id >> 8) & 0x3);
        } else {
            type = uint16_t((frame_id >> 8) & 0xFFFF);
        }
        uint64_t sig;
        if (Canard::HandlerBase::accept(get_index(), kind, type, sig)) {
            s.rx_error_missed_start++;
        } else {
            s.rx_ignored_not_wanted++;
        }
        break;
    }
    case -CANARD_ERROR_RX_NOT_WANTED:
    case -CANARD_ERROR_RX_INCOMPATIBLE_PACKET:
        s.rx_ignored_not_wanted++;
        break;
    case -CANARD_ERROR_RX_WRONG_ADDRESS:
        s.rx_ignored_wrong_address++;
        break;
    case -CANARD_ERROR_OUT_OF_MEMORY:
        s.rx_error_oom++;
        break;
    default:
        s.rx_error_internal++;
        break;
    }
}

// Empties each interface in turn without waiting, and stops on an interface when nothing is
// readable or a receive fails.
void CanardInterface::processRx()
{
    for (uint8_t i = 0; i < num_ifaces; i++) {
        ZV_HAL::CANIface *iface = ifaces[i];
        if (iface == nullptr) {
            continue;
        }
        for (;;) {
            bool read = true, write = false;
            iface->select(read, write, nullptr, 0);
            if (!read) {
                break;
            }
            ZV_HAL::CANFrame frame;
            uint64_t timestamp = 0;
            ZV_HAL::CANIface::CanIOFlags flags = 0;
            if (iface->receive(frame, timestamp, flags) <= 0) {
                break;
            }
            // DroneCAN uses extended ids only, so 11-bit frames go to the auxiliary driver, or are
            // dropped if there is none.
            if (!frame.isExtended()) {
                if (aux_11bit_driver != nullptr) {
                    aux_11bit_driver->handle_frame(frame);
                }
                continue;
            }
            CanardCANFrame cf = {};
            cf.id = frame.id;
            cf.data_len = ZV_HAL::CANFrame::dlcToDataLength(frame.dlc);
            // The length code can stand for more bytes than cf.data holds; the limit keeps the
            // copy below within the array.
            if (cf.data_len > CANARD_CAN_FRAME_MAX_DATA_LEN) {
                cf.data_len = CANARD_CAN_FRAME_MAX_DATA_LEN;
            }
            memcpy(cf.data, frame.data, cf.data_len);
            cf.iface_id = i;
            // Taken per frame, so other users of the lock get a turn during a long drain. Handlers
            // called from libcanard run with it held.
            WITH_SEMAPHORE(_sem_rx);
            count_rx_result(canardHandleRxFrame(&canard, &cf, timestamp), frame.id);
        }
    }
}

// Does at least one full round, even with a duration of 0.
void CanardInterface::process(uint32_t duration_ms)
{
    const uint64_t deadline = ZV_HAL::micros64() + uint64_t(duration_ms) * 1000u;
    for (;;) {
        processRx();
        processTx(false);
        {
            // Clean-up touches both received and queued transfers, so it needs both locks. Keep
            // this order: a handler that sends a transfer already holds _sem_rx when queue() takes
            // _sem_tx, and the reverse order could deadlock.
            WITH_SEMAPHORE(_sem_rx);
            WITH_SEMAPHORE(_sem_tx);
            canardCleanupStaleTransfers(&canard, ZV_HAL::micros64());
        }
        const uint64_t now = ZV_HAL::micros64();
        if (now >= deadline) {
            return;
        }
        // Sleeps for the time left at most; an interface can end the wait early through the handle
        // given to it in add_interface().
        sem_handle.wait(uint32_t(deadline - now));
    }
}

bool CanardInterface::add_interface(ZV_HAL::CANIface *can_iface)
{
    ZV_CANManager &mgr = ZV::can();
    if (num_ifaces >= MAX_INTERFACES) {
        mgr.log_text(ZV_CANManager::LOG_ERROR, "DroneCANIface", "DroneCANIfaceMgr: Num Ifaces Exceeded\n");
        return false;
    }
    if (can_iface == nullptr) {
        mgr.log_text(ZV_CANManager::LOG_ERROR, "DroneCANIface", "DroneCANIfaceMgr: Iface Null\n");
        return false;
    }
    if (ifaces[num_ifaces] != nullptr) {
        mgr.log_text(ZV_CANManager::LOG_ERROR, "DroneCANIface", "DroneCANIfaceMgr: Iface already added\n");
        return false;
    }
    // The slot is filled before the handle is set and emptied again on failure. The count goes up
    // last, so the loops over num_ifaces never include a half-added interface.
    ifaces[num_ifaces] = can_iface;
    if (!can_iface->set_event_handle(&sem_handle)) {
        ifaces[num_ifaces] = nullptr;
        mgr.log_text(ZV_CANManager::LOG_ERROR, "DroneCANIface", "DroneCANIfaceMgr: Setting event handle failed\n");
        return false;
    }
    mgr.log_text(ZV_CANManager::LOG_INFO, "DroneCANIface", "DroneCANIfaceMgr: Successfully added interface %d\n",
                 int(num_ifaces));
    num_ifaces++;
    return true;
}

// There is a single slot: the first driver keeps it and later ones are refused.
bool CanardInterface::add_11bit_driver(CANSensor *sensor)
{
    if (aux_11bit_driver != nullptr) {
        return false;
    }
    aux_11bit_driver = sensor;
    return true;
}

// Sends at once, past the transfer queue and its lock. One interface accepting the frame is enough
// for true.
bool CanardInterface::write_aux_frame(ZV_HAL::CANFrame &out_frame, const uint64_t timeout_us)
{
    bool ok = false;
    for (uint8_t i = 0; i < num_ifaces; i++) {
        if (ifaces[i] != nullptr && ifaces[i]->send(out_frame, timeout_us, 0) > 0) {
            ok = true;
        }
    }
    return ok;
}

// Asked by libcanard before it takes a transfer. On acceptance the handler list also supplies the
// data type signature, which libcanard needs for the transfer checksum.
bool CanardInterface::shouldAcceptTransfer(const CanardInstance *ins, uint64_t *out_data_type_signature,
                                           uint16_t data_type_id, CanardTransferType transfer_type, uint8_t)
{
    const CanardInterface *self = static_cast<const CanardInterface *>(canardGetUserReference(ins));
    return Canard::HandlerBase::accept(self->get_index(), transfer_type, data_type_id, *out_data_type_signature);
}

void CanardInterface::onTransferReception(CanardInstance *ins, CanardRxTransfer *transfer)
{
    CanardInterface *self = static_cast<CanardInterface *>(canardGetUserReference(ins));
    Canard::HandlerBase::dispatch(self->get_index(), *transfer);
}
