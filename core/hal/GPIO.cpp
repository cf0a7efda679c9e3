/*
 * Detaches a pin's interrupt through the two overloads of attach_interrupt, functor first.
 */
#include "core/hal/GPIO.h"

bool ZV_HAL::GPIO::detach_interrupt(uint8_t pin)
{
    if (attach_interrupt(pin, irq_handler_fn_t{}, INTERRUPT_NONE)) {
        return true;
    }
    // The cast picks the plain function overload; a bare nullptr would also convert to a functor.
    return attach_interrupt(pin, (ZV_HAL::Proc) nullptr, INTERRUPT_NONE);
}
