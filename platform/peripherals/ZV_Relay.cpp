/*
 * Switches relays that sit either on board GPIO pins or on DroneCAN hardpoints, told apart by pin
 * number alone. Calls by index look up the pin in the parameters and end in pin_state and set_pin,
 * where the two kinds part: a GPIO level is read back from the hardware, a hardpoint's from a
 * table guarded by a semaphore. The same table feeds populate_next_command, which hands out the
 * hardpoint commands in rotation.
 */
#include "platform/peripherals/ZV_Relay.h"

#include <stdio.h>

#include "core/hal/ZV_HAL.h"

extern const ZV_HAL::HAL &hal;

// A pin of -1 means unassigned; enabled, function_enabled and arming_checks all test for that
// value.
const ZV_Param::GroupInfo ZV_Relay_Params::var_info[] = {
    ZV_GROUPINFO("FUNCTION", 1, ZV_Relay_Params, function, 0),
    ZV_GROUPINFO("PIN", 2, ZV_Relay_Params, pin, -1),
    ZV_GROUPINFO("DEFAULT", 3, ZV_Relay_Params, default_state, 0),
    ZV_GROUPEND,
};

ZV_Relay_Params::ZV_Relay_Params()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_Relay *ZV_Relay::_singleton;
ZV_Relay::HardpointSender ZV_Relay::_hardpoint_sender;

ZV_Relay::ZV_Relay()
{
    _singleton = this;
}

bool ZV_Relay::enabled(uint8_t index) const
{
    // The index test comes first so that a bad index never reaches the array.
    return index < MAX_RELAYS && _params[index].pin.get() != -1 &&
           _params[index].function.get() == ZV_Relay_Params::FUNCTION_RELAY;
}

bool ZV_Relay::function_enabled(int8_t function) const
{
    for (const ZV_Relay_Params &p : _params) {
        if (p.function.get() == function && p.pin.get() != -1) {
            return true;
        }
    }
    return false;
}

bool ZV_Relay::pin_state(int16_t pin) const
{
    if (pin < 0) {
        return false;
    }
    if (is_hardpoint(pin)) {
        WITH_SEMAPHORE(_hardpoint_sem);
        return _hardpoints[pin - HARDPOINT_PIN_BASE].value;
    }
    // Pins between the GPIO and hardpoint ranges, such as 300, belong to neither and read as off.
    if (pin > UINT8_MAX) {
        return false;
    }
    // Even a query makes the pin an output before reading its level.
    hal.gpio->pinMode(uint8_t(pin), HAL_GPIO_OUTPUT);
    return hal.gpio->read(uint8_t(pin)) != 0;
}

bool ZV_Relay::get(uint8_t index) const
{
    return index < MAX_RELAYS && pin_state(_params[index].pin.get());
}

void ZV_Relay::set(uint8_t index, bool state)
{
    if (index < MAX_RELAYS && _params[index].function.get() == ZV_Relay_Params::FUNCTION_RELAY) {
        set_pin_by_instance(index, state);
    }
}

void ZV_Relay::set_pin(int16_t pin, bool state)
{
    if (pin < 0) {
        return;
    }
    if (is_hardpoint(pin)) {
        const uint8_t id = uint8_t(pin - HARDPOINT_PIN_BASE);
        {
            // The lock covers just the table write and is released before the sender runs, so bus
            // work does not hold up the refresh thread.
            WITH_SEMAPHORE(_hardpoint_sem);
            _hardpoints[id] = {state, true};
        }
        // The DroneCAN node's periodic refresh repeats it, when it has one.
        if (_hardpoint_sender != nullptr) {
            _hardpoint_sender(id, state ? 1 : 0);
        }
        return;
    }
    if (pin > UINT8_MAX) {
        return;
    }
    hal.gpio->pinMode(uint8_t(pin), HAL_GPIO_OUTPUT);
    hal.gpio->write(uint8_t(pin), state ? 1 : 0);
}

// Ignores the relay's function, unlike set, so it can also drive relays assigned to another
// function.
void ZV_Relay::set_pin_by_instance(uint8_t index, bool state)
{
    if (index >= MAX_RELAYS) {
        return;
    }
    const int16_t pin = _params[index].pin.get();
    if (pin == -1) {
        return;
    }
    // A request for the present state stops here, which keeps the change logger to real changes.
    if (pin_state(pin) == state) {
        return;
    }
    set_pin(pin, state);
    if (_change_logger != nullptr) {
        _change_logger(index, state);
    }
}

bool ZV_Relay::populate_next_command(uint8_t &index, uint8_t &hardpoint_id, uint8_t &command) const
{
    WITH_SEMAPHORE(_hardpoint_sem);
    for (uint8_t step = 1; step <= NUM_HARDPOINTS; step++) {
        // With index 15 the first step gives (15 + 1) % 16 = 0. The sixteenth step lands on index
        // itself, so a lone valid hardpoint is found again on each call.
        const uint8_t i = uint8_t((index + step) % NUM_HARDPOINTS);
        if (_hardpoints[i].valid) {
            hardpoint_id = i;
            command = _hardpoints[i].value ? 1 : 0;
            index = i;
            return true;
        }
    }
    return false;
}

// The caller must keep index below MAX_RELAYS; buffer is written only on failure.
bool ZV_Relay::pin_check(uint8_t index, size_t buflen, char *buffer) const
{
    const int16_t pin = _params[index].pin.get();
    if (is_hardpoint(pin) || (pin >= 0 && pin <= UINT8_MAX && hal.gpio->valid_pin(uint8_t(pin)))) {
        return true;
    }
    char name[16];
    snprintf(name, sizeof(name), "RELAY%u_PIN", unsigned(index + 1));
    uint8_t servo_ch = 0;
    if (pin >= 0 && pin <= UINT8_MAX && hal.gpio->pin_to_servo_channel(uint8_t(pin), servo_ch)) {
        snprintf(buffer, buflen, "%s=%d, set SERVO%u_FUNCTION=-1", name, int(pin), unsigned(servo_ch + 1));
    } else {
        snprintf(buffer, buflen, "%s=%d invalid", name, int(pin));
    }
    return false;
}

bool ZV_Relay::arming_checks(size_t buflen, char *buffer) const
{
    for (uint8_t i = 0; i < MAX_RELAYS; i++) {
        const int8_t function = _params[i].function.get();
        const int16_t pin = _params[i].pin.get();
        if (function <= ZV_Relay_Params::FUNCTION_NONE || function > ZV_Relay_Params::FUNCTION_LAST_ASSIGNED || pin == -1) {
            continue;
        }
        if (!pin_check(i, buflen, buffer)) {
            return false;
        }
        // Starting at i + 1 compares each pair once and keeps a relay from conflicting with
        // itself.
        for (uint8_t j = uint8_t(i + 1); j < MAX_RELAYS; j++) {
            const int8_t other = _params[j].function.get();
            if (other > ZV_Relay_Params::FUNCTION_NONE && other <= ZV_Relay_Params::FUNCTION_LAST_ASSIGNED &&
                _params[j].pin.get() == pin) {
                snprintf(buffer, buflen, "pin conflict RELAY%u_PIN = RELAY%u_PIN", unsigned(i + 1), unsigned(j + 1));
                return false;
            }
        }
    }
    return true;
}

namespace ZV {
ZV_Relay *relay()
{
    return ZV_Relay::get_singleton();
}
}
