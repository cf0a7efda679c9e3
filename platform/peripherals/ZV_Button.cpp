/*
 * Keeps the button settings with their defaults and turns the pin numbers into a pass or fail for
 * arming. The constructor registers the one object and loads the defaults from var_info.
 * arming_checks then walks the four pins through pin() and stops at the first one the GPIO driver
 * does not accept, leaving its message in the caller's buffer.
 */
#include "platform/peripherals/ZV_Button.h"

#include <stdio.h>

#include "core/hal/ZV_HAL.h"

extern const ZV_HAL::HAL &hal;

const ZV_Param::GroupInfo ZV_Button::var_info[] = {
    ZV_GROUPINFO("ENABLE", 0, ZV_Button, enable, 0),
    ZV_GROUPINFO("PIN1", 1, ZV_Button, pin1, -1),
    ZV_GROUPINFO("PIN2", 2, ZV_Button, pin2, -1),
    ZV_GROUPINFO("PIN3", 3, ZV_Button, pin3, -1),
    ZV_GROUPINFO("PIN4", 4, ZV_Button, pin4, -1),
    ZV_GROUPINFO("REPORT_SEND", 5, ZV_Button, report_send_time, 10),
    ZV_GROUPINFO("OPTIONS1", 6, ZV_Button, options1, 0),
    ZV_GROUPINFO("OPTIONS2", 7, ZV_Button, options2, 0),
    ZV_GROUPINFO("OPTIONS3", 8, ZV_Button, options3, 0),
    ZV_GROUPINFO("OPTIONS4", 9, ZV_Button, options4, 0),
    ZV_GROUPINFO("FUNC1", 10, ZV_Button, func1, 0),
    ZV_GROUPINFO("FUNC2", 11, ZV_Button, func2, 0),
    ZV_GROUPINFO("FUNC3", 12, ZV_Button, func3, 0),
    ZV_GROUPINFO("FUNC4", 13, ZV_Button, func4, 0),
    ZV_GROUPEND,
};

ZV_Button *ZV_Button::_singleton;

ZV_Button::ZV_Button()
{
    // Tested before the assignment, while the pointer still tells whether another object exists.
    if (_singleton != nullptr) {
        ZV_HAL::panic("ZV_Button must be singleton");
    }
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

const ZV_Int8 &ZV_Button::pin(uint8_t i) const
{
    // An index past the end falls back to the first pin: 3 gives pin4, but 4 gives pin1.
    const ZV_Int8 *pins[NUM_PINS] = {&pin1, &pin2, &pin3, &pin4};
    return *pins[i < NUM_PINS ? i : 0];
}

bool ZV_Button::arming_checks(size_t buflen, char *buffer) const
{
    if (enable.get() == 0) {
        return true;
    }
    for (uint8_t i = 0; i < NUM_PINS; i++) {
        const int8_t p = pin(i).get();
        if (p == -1) {
            continue;
        }
        // The sign test comes first because the cast would turn -2 into pin 254.
        if (p >= 0 && hal.gpio->valid_pin(uint8_t(p))) {
            continue;
        }
        uint8_t servo_ch = 0;
        if (p >= 0 && hal.gpio->pin_to_servo_channel(uint8_t(p), servo_ch)) {
            // Numbers in the text count from 1: i = 1, p = 50 and servo_ch = 0 give "BTN_PIN2=50,
            // set SERVO1_FUNCTION=-1".
            snprintf(buffer, buflen, "BTN_PIN%u=%d, set SERVO%u_FUNCTION=-1", unsigned(i + 1), int(p),
                     unsigned(servo_ch + 1));
        } else {
            snprintf(buffer, buflen, "BTN_PIN%u=%d invalid", unsigned(i + 1), int(p));
        }
        return false;
    }
    return true;
}

namespace ZV {
ZV_Button *button()
{
    return ZV_Button::get_singleton();
}
}
