/*
 * Times pulses from pin edges: set_pin binds irq_handler to both edges, a rising edge stores the
 * start time, and the falling edge turns it into a width. The handler feeds a last width and a
 * running sum with count, which the two getters read and reset independently of each other. Both
 * getters do so with interrupts disabled, so an edge cannot land between the read and the reset.
 */
#include "core/hal/PWMSource.h"

#include "core/hal/ZV_HAL.h"

namespace {
constexpr uint8_t SEVERITY_WARNING = 4;
}

ZV_HAL::PWMSource::~PWMSource()
{
    // The attached handler is bound to this object, so it must be detached before the object goes
    // away.
    if (_interrupt_attached) {
        hal.gpio->detach_interrupt(uint8_t(_pin));
        _interrupt_attached = false;
    }
}

bool ZV_HAL::PWMSource::set_pin(int16_t new_pin, const char *subsystem)
{
    // Asking for the same pin again changes nothing and reports whether its interrupt is attached;
    // a failed attach is not retried here.
    if (new_pin == _pin) {
        return _interrupt_attached;
    }
    if (_interrupt_attached) {
        if (!hal.gpio->detach_interrupt(uint8_t(_pin))) {
            ZV_HAL::send_status_text(SEVERITY_WARNING, "%s: Failed to detach interrupt from %d", subsystem,
                                     int(_pin));
        }
        _interrupt_attached = false;
    }
    _pin = new_pin;
    if (_pin <= 0) {
        return false;
    }
    hal.gpio->pinMode(uint8_t(_pin), HAL_GPIO_INPUT);
    auto handler = FUNCTOR_BIND_MEMBER(&ZV_HAL::PWMSource::irq_handler, void, uint8_t, bool, uint32_t);
    if (!hal.gpio->attach_interrupt(uint8_t(_pin), handler, ZV_HAL::GPIO::INTERRUPT_BOTH)) {
        ZV_HAL::send_status_text(SEVERITY_WARNING, "%s: Failed to attach interrupt to %d", subsystem, int(_pin));
        return false;
    }
    _interrupt_attached = true;
    return true;
}

void ZV_HAL::PWMSource::irq_handler(uint8_t pin, bool pin_state, uint32_t timestamp)
{
    if (pin_state) {
        _pulse_start_us = timestamp;
        return;
    }
    // A falling edge with no recorded start is ignored, for example when capture began in the
    // middle of a pulse. Zero serves as the "no start" mark.
    if (_pulse_start_us == 0) {
        return;
    }
    // Unsigned subtraction stays right when the timer wraps: a start of 0xFFFFFFF0 and an end of
    // 0x10 give 32.
    const uint32_t width = timestamp - _pulse_start_us;
    _pulse_start_us = 0;
    // Widths are kept in 16 bits: a longer pulse reads as the longest one, not a short one.
    _irq_value_us = width > UINT16_MAX ? UINT16_MAX : uint16_t(width);
    _irq_value_us_sum += _irq_value_us;
    _irq_value_us_count++;
}

uint16_t ZV_HAL::PWMSource::get_pwm_us()
{
    void *irqstate = hal.scheduler->disable_interrupts_save();
    const uint16_t ret = _irq_value_us;
    _irq_value_us = 0;
    hal.scheduler->restore_interrupts(irqstate);
    return ret;
}

uint16_t ZV_HAL::PWMSource::get_pwm_avg_us()
{
    void *irqstate = hal.scheduler->disable_interrupts_save();
    const uint32_t sum = _irq_value_us_sum;
    const uint32_t count = _irq_value_us_count;
    _irq_value_us_sum = 0;
    _irq_value_us_count = 0;
    hal.scheduler->restore_interrupts(irqstate);
    // Widths of 1000, 1500 and 1600 give 4100 / 3 = 1366, the fraction being dropped. The mean
    // fits 16 bits because no single width exceeds 65,535.
    return count == 0 ? 0 : uint16_t(sum / count);
}
