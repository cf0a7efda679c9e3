/*
 * The board's numbered GPIO pins, with edge interrupts that a flood cannot keep running for
 * ever: each pin may take 10,000 interrupts between two monitor ticks (100 ms) before it is
 * cut off, reported, and (only while disarmed) tried again about 10 s later.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "core/hal/GPIO.h"
#include "platform/board/hwdef.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

class DigitalSource : public ZV_HAL::DigitalSource {
public:
    explicit DigitalSource(mcu::gpio::Line line) : _line(line) {}
    void mode(uint8_t output) override;
    uint8_t read() override;
    void write(uint8_t value) override;
    void toggle() override;

private:
    mcu::gpio::Line _line;
};

class GPIO : public ZV_HAL::GPIO {
public:
    static constexpr uint16_t ISR_QUOTA = 10000;
    static constexpr uint8_t RETRY_TICKS = 100;
    static constexpr uint32_t WAIT_PIN_MIN_US = 10;
    static constexpr uint32_t WAIT_PIN_MAX_US = 30000;

    // Whether servo output n (0-based) is configured as GPIO; BRD_ALT_CONFIG.
    using ServoGpioSource = bool (*)(uint8_t output);
    using AltConfigSource = uint8_t (*)();

    GPIO();

    void init() override;
    void pinMode(uint8_t pin, uint8_t output) override;
    uint8_t read(uint8_t pin) override;
    void write(uint8_t pin, uint8_t value) override;
    void toggle(uint8_t pin) override;
    bool valid_pin(uint8_t pin) const override;
    bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const override;
    bool get_mode(uint8_t pin, uint32_t &mode) override;
    void set_mode(uint8_t pin, uint32_t mode) override;
    ZV_HAL::DigitalSource *channel(uint16_t n) override;
    bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) override;
    bool attach_interrupt(uint8_t pin, ZV_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode) override;
    bool wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us) override;
    bool usb_connected(void) override;
    void timer_tick(void) override;
    bool arming_checks(size_t buflen, char *buffer) const override;

    // The USB serial driver reports the device active; never cleared.
    void set_usb_connected() { _usb_connected = true; }

    // Where init and setup_alt_config read the board configuration. Without an alternate
    // configuration source there is no board configuration and nothing is changed; without
    // a servo source no servo output is GPIO.
    static void set_servo_gpio_source(ServoGpioSource source) { _servo_gpio = source; }
    static void set_alt_config_source(AltConfigSource source) { _alt_config_source = source; }
    void setup_alt_config();
    static uint8_t alt_config() { return _alt_config; }
    // The pad a peripheral uses under the configuration in force.
    static mcu::gpio::Line resolve_alt_config(mcu::gpio::Line line, hwdef::PeriphType type, uint8_t instance);

    // The quota left to a pin (0 while unlimited) and its flood counter.
    uint16_t isr_quota(uint8_t pin) const;
    uint8_t isr_disabled_ticks(uint8_t pin) const;

private:
    struct PinState {
        const hwdef::GPIOPinDef *def = nullptr;
        bool enabled = true;
        irq_handler_fn_t fn;
        ZV_HAL::Proc proc = nullptr;
        zk::ThreadReference thd_wait;
        bool is_input = false;
        uint8_t mode = 0;
        std::atomic<uint16_t> isr_quota{0};
        std::atomic<uint8_t> isr_disabled_ticks{0};
        uint8_t trigger = 0;
    };

    PinState *pin_by_num(uint8_t pin, bool check_enabled = true);
    const PinState *pin_by_num(uint8_t pin, bool check_enabled = true) const;
    bool attach(PinState &p, mcu::gpio::EventCallback cb, uint8_t trigger);
    bool attach_functor(PinState &p, irq_handler_fn_t fn, uint8_t trigger);

    static void pal_interrupt_cb(void *arg);
    static void pal_interrupt_cb_functor(void *arg);
    static void pal_interrupt_cb_wait(void *arg);

    PinState _pins[hwdef::GPIO_PIN_COUNT];
    volatile bool _usb_connected = false;

    static ServoGpioSource _servo_gpio;
    static AltConfigSource _alt_config_source;
    static uint8_t _alt_config;
};

} // namespace ChibiOS
