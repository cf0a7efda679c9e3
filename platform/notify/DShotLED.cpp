/*
 * Broadcasts one on or off command per colour to the ESC channels, treating any non-zero component
 * as on, and returns false while armed or with another ESC type so that RGBLed offers the colour
 * again on a later update.
 */
#include "platform/notify/DShotLED.h"

#include "core/hal/ZV_HAL.h"

bool DShotLED::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    // Commands would stall live motor outputs: the colour waits for the unit to disarm.
    if (hal.rcout == nullptr || hal.util->get_soft_armed()) {
        return false;
    }
    const ZV_HAL::RCOutput::DshotEscType type = hal.rcout->get_dshot_esc_type();
    if (type != ZV_HAL::RCOutput::DSHOT_ESC_BLHELI && type != ZV_HAL::RCOutput::DSHOT_ESC_BLHELI_EDT) {
        return false;
    }
    const uint8_t all = ZV_HAL::RCOutput::ALL_CHANNELS;
    hal.rcout->send_dshot_command(r ? LED1_ON : LED1_OFF, all, 0, COMMAND_REPEATS, false);
    hal.rcout->send_dshot_command(g ? LED2_ON : LED2_OFF, all, 0, COMMAND_REPEATS, false);
    hal.rcout->send_dshot_command(b ? LED0_ON : LED0_OFF, all, 0, COMMAND_REPEATS, false);
    return true;
}
