/*
 * Shows one colour on several LED strings: init keeps the output mask from init_ports, and each
 * colour write walks that mask.
 */
#include "platform/notify/SerialLED.h"

#include "platform/notify/ZV_Notify.h"
#include "platform/notify/ZV_SerialLED.h"

namespace {
constexpr uint8_t MAX_OUTPUTS = 16;
}

bool SerialLED::init()
{
    _enable_mask = init_ports();
    return true;
}

uint16_t SerialLED::ports_of_functions(uint8_t first, uint8_t last, bool (*configure)(uint8_t chan, int16_t n))
{
    if (pNotify == nullptr) {
        return 0;
    }
    uint16_t mask = 0;
    for (uint8_t f = first; f <= last; f++) {
        // OR-ing the masks means an output found under several functions is still configured once.
        mask |= uint16_t(pNotify->hooks().servo_function_mask(f));
    }
    const int16_t len = pNotify->get_led_len();
    for (uint8_t i = 0; i < MAX_OUTPUTS; i++) {
        // Bit n is output n+1, so a mask of 0x5 configures outputs 1 and 3.
        if ((mask & (1U << i)) != 0) {
            configure(uint8_t(i + 1), len);
        }
    }
    return mask;
}

bool SerialLED::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    if (_enable_mask == 0) {
        return false;
    }
    ZV_SerialLED &leds = *ZV_SerialLED::get_singleton();
    for (uint8_t i = 0; i < MAX_OUTPUTS; i++) {
        if ((_enable_mask & (1U << i)) != 0) {
            leds.set_RGB(uint8_t(i + 1), -1, r, g, b);
        }
    }
    // A second pass, so that each string already holds the new colour before the first one is
    // sent.
    for (uint8_t i = 0; i < MAX_OUTPUTS; i++) {
        if ((_enable_mask & (1U << i)) != 0) {
            leds.send(uint8_t(i + 1));
        }
    }
    return true;
}
