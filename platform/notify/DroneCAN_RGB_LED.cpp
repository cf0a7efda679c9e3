/*
 * Narrows the colour to 5, 6 and 5 bits for the installed sender, and returns false when there is
 * none.
 */
#include "platform/notify/DroneCAN_RGB_LED.h"

DroneCAN_RGB_LED::Sender DroneCAN_RGB_LED::_sender = nullptr;

bool DroneCAN_RGB_LED::hw_set_rgb(uint8_t r, uint8_t g, uint8_t b)
{
    const Sender sender = __atomic_load_n(&_sender, __ATOMIC_ACQUIRE);
    // The light's colour as RGB565.
    return sender != nullptr && sender(uint8_t(r >> 3), uint8_t(g >> 2), uint8_t(b >> 3));
}
