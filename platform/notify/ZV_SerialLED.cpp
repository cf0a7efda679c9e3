/*
 * Checks requests for LED strings and forwards them to the output driver, turning output numbers 1
 * to 16 into channels 0 to 15. A string's length is set first, then its colours, and send comes
 * last. No LED data is kept here.
 */
#include "platform/notify/ZV_SerialLED.h"

#include "core/hal/ZV_HAL.h"
#include "platform/notify/ZV_Notify.h"

namespace {
constexpr uint8_t FUNCTION_PROFILED_CLOCK = 132;

bool configure(uint8_t chan, int16_t n, int16_t max, ZV_HAL::RCOutput::output_mode mode, uint32_t clock_mask)
{
    // The length is checked while still 16 bits wide: narrowed first, 300 would become 44 and
    // pass.
    if (n < 1 || n > max || hal.rcout == nullptr) {
        return false;
    }
    return hal.rcout->set_serial_led_num_LEDs(uint16_t(chan - 1), uint8_t(n), mode, clock_mask);
}
} // namespace

ZV_SerialLED *ZV_SerialLED::get_singleton()
{
    static ZV_SerialLED instance;
    return &instance;
}

bool ZV_SerialLED::set_num_neopixel(uint8_t chan, int16_t n)
{
    return valid(chan) && configure(chan, n, MAX_NEOPIXEL_LEDS, ZV_HAL::RCOutput::MODE_NEOPIXEL, 0);
}

bool ZV_SerialLED::set_num_neopixel_rgb(uint8_t chan, int16_t n)
{
    return valid(chan) && configure(chan, n, MAX_NEOPIXEL_LEDS, ZV_HAL::RCOutput::MODE_NEOPIXELRGB, 0);
}

bool ZV_SerialLED::set_num_profiled(uint8_t chan, int16_t n)
{
    const ZV_Notify *notify = ZV_Notify::get_singleton();
    // With no hub or no clock output assigned the mask is 0, and the string is refused before the
    // driver is called.
    const uint32_t clock_mask = notify != nullptr ? notify->hooks().servo_function_mask(FUNCTION_PROFILED_CLOCK) : 0;
    if (!valid(chan) || clock_mask == 0) {
        return false;
    }
    return configure(chan, n, MAX_PROFILED_LEDS, ZV_HAL::RCOutput::MODE_PROFILED, clock_mask);
}

bool ZV_SerialLED::set_RGB(uint8_t chan, int8_t led, uint8_t r, uint8_t g, uint8_t b)
{
    if (!valid(chan) || hal.rcout == nullptr) {
        return false;
    }
    // True means the request was handed to the driver, whose own outcome is not reported.
    hal.rcout->set_serial_led_rgb_data(uint16_t(chan - 1), led, r, g, b);
    return true;
}

bool ZV_SerialLED::send(uint8_t chan)
{
    if (!valid(chan) || hal.rcout == nullptr) {
        return false;
    }
    hal.rcout->serial_led_send(uint16_t(chan - 1));
    return true;
}
