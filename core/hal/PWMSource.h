#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

// Measures the high time of pulses on one GPIO pin from its edge interrupts.
class ZV_HAL::PWMSource {
public:
    PWMSource() {}
    ~PWMSource();
    PWMSource(const PWMSource &) = delete;
    PWMSource &operator=(const PWMSource &) = delete;

    // Moves the capture to pin (0 or less: none); subsystem names the user in warnings.
    bool set_pin(int16_t new_pin, const char *subsystem);
    int16_t pin() const { return _pin; }

    // Width of the last pulse in us, then 0 until the next one.
    uint16_t get_pwm_us();
    // Mean width since the last call (0 without pulses); resets the sum.
    uint16_t get_pwm_avg_us();

    // The edge handler; public for tests and for boards that feed edges directly.
    void irq_handler(uint8_t pin, bool pin_state, uint32_t timestamp);

private:
    int16_t _pin = -1;
    bool _interrupt_attached = false;
    uint32_t _pulse_start_us = 0;
    uint16_t _irq_value_us = 0;
    uint32_t _irq_value_us_sum = 0;
    uint32_t _irq_value_us_count = 0;
};
