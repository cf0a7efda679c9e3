#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"

// One relay's settings (RELAYn_FUNCTION, RELAYn_PIN, RELAYn_DEFAULT).
class ZV_Relay_Params {
public:
    ZV_Relay_Params();
    ZV_Relay_Params(const ZV_Relay_Params &) = delete;
    ZV_Relay_Params &operator=(const ZV_Relay_Params &) = delete;

    static constexpr int8_t FUNCTION_NONE = 0;
    static constexpr int8_t FUNCTION_RELAY = 1;
    static constexpr int8_t FUNCTION_PARACHUTE = 3;
    static constexpr int8_t FUNCTION_LAST_ASSIGNED = 25;

    ZV_Int8 function;
    ZV_Int16 pin;
    ZV_Int8 default_state;

    static const ZV_Param::GroupInfo var_info[];
};

/*
 * Up to six on/off relays, each on a board GPIO pin or on a DroneCAN hardpoint (pins
 * 1000-1015). The hardpoint states are kept here for the DroneCAN node's periodic refresh.
 */
class ZV_Relay {
public:
    static constexpr uint8_t MAX_RELAYS = 6;
    static constexpr uint8_t NUM_HARDPOINTS = 16;
    static constexpr int16_t HARDPOINT_PIN_BASE = 1000;

    ZV_Relay();
    ZV_Relay(const ZV_Relay &) = delete;
    ZV_Relay &operator=(const ZV_Relay &) = delete;

    static ZV_Relay *get_singleton() { return _singleton; }

    ZV_Relay_Params &params(uint8_t index) { return _params[index]; }

    // A plain relay (FUNCTION 1) with a pin.
    bool enabled(uint8_t index) const;
    // Some relay has this function and a pin.
    bool function_enabled(int8_t function) const;

    bool get(uint8_t index) const;
    void set(uint8_t index, bool state);
    void toggle(uint8_t index) { set(index, !get(index)); }
    void set_pin_by_instance(uint8_t index, bool state);

    // The next valid hardpoint after index (wrapping): its id and command; false when none.
    bool populate_next_command(uint8_t &index, uint8_t &hardpoint_id, uint8_t &command) const;

    // Puts a hardpoint command on the bus of DroneCAN driver 0; installed by that node.
    using HardpointSender = bool (*)(uint8_t hardpoint_id, uint8_t command);
    static void set_hardpoint_sender(HardpointSender sender) { _hardpoint_sender = sender; }

    bool arming_checks(size_t buflen, char *buffer) const;

    // Called with every relay change (relay index, new state), for the RELY record.
    using ChangeFn = void (*)(uint8_t index, bool state);
    void set_change_logger(ChangeFn fn) { _change_logger = fn; }

private:
    struct Hardpoint {
        bool value = false;
        bool valid = false;
    };

    static ZV_Relay *_singleton;
    static HardpointSender _hardpoint_sender;
    // The hardpoints are set from the main thread and refreshed from the DroneCAN node's.
    mutable HAL_Semaphore _hardpoint_sem;
    ZV_Relay_Params _params[MAX_RELAYS];
    Hardpoint _hardpoints[NUM_HARDPOINTS];
    ChangeFn _change_logger = nullptr;

    static bool is_hardpoint(int16_t pin) { return pin >= HARDPOINT_PIN_BASE && pin < HARDPOINT_PIN_BASE + NUM_HARDPOINTS; }
    bool pin_state(int16_t pin) const;
    void set_pin(int16_t pin, bool state);
    bool pin_check(uint8_t index, size_t buflen, char *buffer) const;
};

namespace ZV {
ZV_Relay *relay();
}
