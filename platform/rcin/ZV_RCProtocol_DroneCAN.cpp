/*
 * Passes RC input from the CAN thread to the thread that polls the decoder. handle_rcinput finds
 * the current decoder and store copies the message into it under _sem; update later takes the
 * newest copy and feeds add_input. The two locks are taken in one order, instance first and then
 * _sem.
 */
#include "platform/rcin/ZV_RCProtocol_DroneCAN.h"

#include <string.h>


namespace {
// The one decoder the CAN nodes deliver to; set while the front end owns it.
ZV_RCProtocol_DroneCAN *g_instance = nullptr;

HAL_Semaphore &instance_sem()
{
    static HAL_Semaphore sem;
    return sem;
}
} // namespace

ZV_RCProtocol_DroneCAN::ZV_RCProtocol_DroneCAN(ZV_RCProtocol &frontend) : ZV_RCProtocol_Backend(frontend)
{
    WITH_SEMAPHORE(instance_sem());
    g_instance = this;
}

ZV_RCProtocol_DroneCAN::~ZV_RCProtocol_DroneCAN()
{
    // A delivery holds this lock until store returns, so it either finishes before the pointer is
    // cleared or finds null.
    WITH_SEMAPHORE(instance_sem());
    if (g_instance == this) {
        g_instance = nullptr;
    }
}

void ZV_RCProtocol_DroneCAN::handle_rcinput(const void *node, uint8_t sender_node_id, const Message &msg)
{
    WITH_SEMAPHORE(instance_sem());
    if (g_instance != nullptr) {
        g_instance->store(node, sender_node_id, msg);
    }
}

void ZV_RCProtocol_DroneCAN::store(const void *node, uint8_t sender_node_id, const Message &msg)
{
    WITH_SEMAPHORE(_sem);
    // The first sender is kept for the decoder's lifetime; nothing here releases it.
    if (_bound_node == nullptr) {
        _bound_node = node;
        _bound_sender = sender_node_id;
    } else if (_bound_node != node || _bound_sender != sender_node_id) {
        return;
    }
    _status = msg.status;
    _quality = msg.quality;
    _count = msg.count < MAX_CHANNELS ? msg.count : MAX_CHANNELS;
    if (msg.values != nullptr) {
        memcpy(_values, msg.values, _count * sizeof(_values[0]));
    } else {
        _count = 0;
    }
    // A count, not a time stamp: two messages in one millisecond are still two.
    _messages++;
}

void ZV_RCProtocol_DroneCAN::update()
{
    uint16_t values[MAX_CHANNELS];
    uint8_t count;
    uint16_t status;
    uint8_t quality;
    {
        WITH_SEMAPHORE(_sem);
        // Several messages between two polls yield one input with the latest values.
        if (_messages == _reported) {
            return;
        }
        _reported = _messages;
        count = _count;
        status = _status;
        quality = _quality;
        memcpy(values, _values, count * sizeof(values[0]));
    }
    // Without the valid bit RSSI is reported as 0, not as the unknown value -1.
    const int16_t rssi = (status & STATUS_QUALITY_VALID) != 0 ? int16_t(quality) : 0;
    add_input(count, values, (status & STATUS_FAILSAFE) != 0, rssi, 0);
}
