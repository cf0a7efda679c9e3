#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "platform/rcin/ZV_RCProtocol_Backend.h"

/*
 * RC input carried by DroneCAN RCInput messages. The CAN node thread hands each message in;
 * the first node and sender that deliver one are kept, and messages from any other are
 * ignored, so two receivers on the bus never mix their channels.
 */
class ZV_RCProtocol_DroneCAN : public ZV_RCProtocol_Backend {
public:
    explicit ZV_RCProtocol_DroneCAN(ZV_RCProtocol &frontend);
    ~ZV_RCProtocol_DroneCAN() override;
    ZV_RCProtocol_DroneCAN(const ZV_RCProtocol_DroneCAN &) = delete;
    ZV_RCProtocol_DroneCAN &operator=(const ZV_RCProtocol_DroneCAN &) = delete;

    static constexpr uint8_t MAX_CHANNELS = 18;
    static constexpr uint16_t STATUS_QUALITY_VALID = 1;
    static constexpr uint16_t STATUS_FAILSAFE = 2;

    struct Message {
        uint16_t status;
        uint8_t quality;
        uint8_t count;
        const uint16_t *values;
    };

    // From the CAN node thread; `node` tells apart the nodes of several buses.
    static void handle_rcinput(const void *node, uint8_t sender_node_id, const Message &msg);

    void update() override;

private:
    void store(const void *node, uint8_t sender_node_id, const Message &msg);

    HAL_Semaphore _sem;
    const void *_bound_node = nullptr;
    uint8_t _bound_sender = 0;
    uint32_t _messages = 0;
    uint32_t _reported = 0;
    uint16_t _status = 0;
    uint8_t _quality = 0;
    uint8_t _count = 0;
    uint16_t _values[MAX_CHANNELS] = {};
};
