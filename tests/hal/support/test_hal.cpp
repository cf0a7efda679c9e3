#include "tests/hal/support/test_hal.h"

#include <stdlib.h>

#include <new>

#include "core/common/ExpandingString.h"
#include "tests/hal/support/board_functions.h"

namespace {

test_hal::State g_state;

class TestUtil : public test_hal::StubUtil {
public:
    bool was_watchdog_reset() const override { return g_state.watchdog_reset; }
    void *std_realloc(void *ptr, size_t new_size) override
    {
        g_state.realloc_calls++;
        g_state.realloc_sizes.push_back(new_size);
        if (new_size == 0) {
            free(ptr);
            return nullptr;
        }
        if (g_state.heap_limit != 0 && new_size > g_state.heap_limit) {
            return nullptr;
        }
        return realloc(ptr, new_size);
    }
    // A modest free heap, as a board has after start-up: front ends that check before
    // allocating go ahead.
    uint32_t available_memory(void) override { return 65536; }
};

class TestScheduler : public test_hal::StubScheduler {
public:
    void advance_us(uint64_t us) override { g_state.now_us += us; }
    void *disable_interrupts_save(void) override
    {
        g_state.interrupts_disabled++;
        return nullptr;
    }
    void restore_interrupts(void *state) override { g_state.interrupts_disabled--; }
};

class TestGPIO : public ZV_HAL::GPIO {
public:
    void init() override {}
    void pinMode(uint8_t pin, uint8_t output) override {}
    uint8_t read(uint8_t pin) override { return 0; }
    void write(uint8_t pin, uint8_t value) override {}
    void toggle(uint8_t pin) override {}
    bool valid_pin(uint8_t pin) const override { return pin < 32; }
    bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const override { return false; }
    bool get_mode(uint8_t pin, uint32_t &mode) override { return false; }
    void set_mode(uint8_t pin, uint32_t mode) override {}
    ZV_HAL::DigitalSource *channel(uint16_t n) override { return nullptr; }
    bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) override
    {
        if (g_state.refuse_attach || pin >= 32) {
            return false;
        }
        g_state.handlers[pin] = fn;
        return true;
    }
    bool attach_interrupt(uint8_t pin, ZV_HAL::Proc proc, INTERRUPT_TRIGGER_TYPE mode) override { return false; }
    bool wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us) override { return false; }
    bool usb_connected(void) override { return false; }
    void timer_tick(void) override {}
    bool arming_checks(size_t buflen, char *buffer) const override { return true; }
};

test_hal::CaptureUART g_console;
TestGPIO g_gpio;
TestScheduler g_scheduler;
TestUtil g_util;
test_hal::DoubleHAL g_hal([] {
    test_hal::Devices d;
    d.console = &g_console;
    d.gpio = &g_gpio;
    d.scheduler = &g_scheduler;
    d.util = &g_util;
    return d;
}());

uint64_t now_us()
{
    return g_state.now_us;
}

bool always_main()
{
    return true;
}

void record_sem_line(uint16_t line)
{
    g_state.sem_lines.push_back(line);
}

void record_text(const char *text)
{
    g_state.status_texts.push_back(text);
}

} // namespace

const ZV_HAL::HAL &hal = g_hal;

namespace test_hal {

State &state()
{
    return g_state;
}

CaptureUART &console()
{
    return g_console;
}

void reset()
{
    g_state.~State();
    new (&g_state) State();
    g_console.text.clear();
}

} // namespace test_hal

const test_hal::BoardHooks test_hal::board_hooks = {now_us, always_main, record_text, record_sem_line};

namespace ZV_HAL {

Semaphore *construct_semaphore(void *storage, size_t)
{
    return test_hal::construct_lock<test_hal::FreeLock>(storage);
}

BinarySemaphore *construct_binary_semaphore(void *storage, size_t, bool initial_state)
{
    return test_hal::construct_flag(storage, initial_state);
}

} // namespace ZV_HAL
