/*
 * Chooses the byte order from the LED type parameter and has the outputs of its servo functions
 * set up with the matching call.
 */
#include "platform/notify/NeoPixel.h"

#include "platform/notify/ZV_Notify.h"
#include "platform/notify/ZV_SerialLED.h"

namespace {
constexpr uint8_t FUNCTION_FIRST = 120;
constexpr uint8_t FUNCTION_LAST = 123;

bool configure_grb(uint8_t chan, int16_t n)
{
    return ZV_SerialLED::get_singleton()->set_num_neopixel(chan, n);
}

bool configure_rgb(uint8_t chan, int16_t n)
{
    return ZV_SerialLED::get_singleton()->set_num_neopixel_rgb(chan, n);
}

// Stands in when neither type bit is set, so the port scan needs no null check and no channel is
// configured.
bool configure_none(uint8_t, int16_t)
{
    return false;
}
} // namespace

uint16_t NeoPixel::init_ports()
{
    const uint32_t types = pNotify != nullptr ? pNotify->get_led_types() : 0;
    bool (*configure)(uint8_t, int16_t) = configure_none;
    // GRB wins when both bits are set.
    if ((types & ZV_Notify::LED_NEOPIXEL) != 0) {
        configure = configure_grb;
    } else if ((types & ZV_Notify::LED_NEOPIXEL_RGB) != 0) {
        configure = configure_rgb;
    }
    return ports_of_functions(FUNCTION_FIRST, FUNCTION_LAST, configure);
}
