#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/param/ZV_Param.h"

/*
 * Up to four buttons on GPIO pins (BTN_ENABLE, BTN_PINn, ...). The unit only checks their pins
 * before arming; the settings are not in the parameter tree, so the defaults hold.
 */
class ZV_Button {
public:
    static constexpr uint8_t NUM_PINS = 4;

    ZV_Button();
    ZV_Button(const ZV_Button &) = delete;
    ZV_Button &operator=(const ZV_Button &) = delete;

    static ZV_Button *get_singleton() { return _singleton; }

    bool arming_checks(size_t buflen, char *buffer) const;

    static const ZV_Param::GroupInfo var_info[];

    ZV_Int8 enable;
    ZV_Int8 pin1, pin2, pin3, pin4;
    ZV_Int16 report_send_time;
    ZV_Int8 options1, options2, options3, options4;
    ZV_Int16 func1, func2, func3, func4;

    const ZV_Int8 &pin(uint8_t i) const;

private:
    static ZV_Button *_singleton;
    int16_t _last_state[NUM_PINS] = {-1, -1, -1, -1};
};

namespace ZV {
ZV_Button *button();
}
