#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

#define HAL_GPIO_INPUT 0
#define HAL_GPIO_OUTPUT 1
#define HAL_GPIO_ALT 2

// One pin reached through GPIO::channel.
class ZV_HAL::DigitalSource {
public:
    virtual ~DigitalSource() {}
    virtual void mode(uint8_t output) = 0;
    virtual uint8_t read() = 0;
    virtual void write(uint8_t value) = 0;
    virtual void toggle() = 0;
};

class ZV_HAL::GPIO {
public:
    GPIO() {}
    GPIO(const GPIO &) = delete;
    GPIO &operator=(const GPIO &) = delete;
    virtual ~GPIO() {}

    enum INTERRUPT_TRIGGER_TYPE : uint8_t {
        INTERRUPT_NONE = 0,
        INTERRUPT_FALLING = 1,
        INTERRUPT_RISING = 2,
        INTERRUPT_BOTH = 3,
    };

    // Interrupt handler: pin, new pin state, timestamp in microseconds.
    FUNCTOR_TYPEDEF(irq_handler_fn_t, void, uint8_t, bool, uint32_t);

    virtual void init() = 0;
    virtual void pinMode(uint8_t pin, uint8_t output) = 0;
    virtual void pinMode(uint8_t pin, uint8_t output, uint8_t alt) {}
    virtual uint8_t read(uint8_t pin) = 0;
    virtual void write(uint8_t pin, uint8_t value) = 0;
    virtual void toggle(uint8_t pin) = 0;
    virtual bool valid_pin(uint8_t pin) const = 0;
    virtual bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const = 0;
    // Raw port mode of a pin.
    virtual bool get_mode(uint8_t pin, uint32_t &mode) = 0;
    virtual void set_mode(uint8_t pin, uint32_t mode) = 0;
    virtual ZV_HAL::DigitalSource *channel(uint16_t n) = 0;
    // An unset functor (or a null function) detaches.
    virtual bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) = 0;
    virtual bool attach_interrupt(uint8_t pin, ZV_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode) = 0;
    virtual bool wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us) = 0;
    virtual bool usb_connected(void) = 0;
    virtual void timer_tick(void) = 0;
    virtual bool arming_checks(size_t buflen, char *buffer) const = 0;

    // Attaches an unset handler, or else a null function; false when both are refused.
    bool detach_interrupt(uint8_t pin);
};
