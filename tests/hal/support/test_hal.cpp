#include "tests/hal/support/test_hal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/common/ExpandingString.h"

namespace {

test_hal::State g_state;

// Counts its holds; tests run on one thread.
class TestSemaphore : public ZV_HAL::Semaphore {
public:
    bool take(uint32_t timeout_ms) override
    {
        _depth++;
        return true;
    }
    bool take_nonblocking() override { return take(1); }
    bool give() override
    {
        _depth--;
        return true;
    }
    int _depth = 0;
};

class TestBinarySemaphore : public ZV_HAL::BinarySemaphore {
public:
    explicit TestBinarySemaphore(bool initial) : _free(initial) {}
    bool wait(uint32_t timeout_us) override
    {
        const bool was = _free;
        _free = false;
        return was;
    }
    bool wait_blocking() override { return wait(0); }
    void signal() override { _free = true; }
    void signal_ISR() override { _free = true; }
    bool _free;
};

class TestUtil : public ZV_HAL::Util {
public:
    bool was_watchdog_reset() const override { return g_state.watchdog_reset; }
    const char *get_custom_defaults_file() const override { return nullptr; }
    bool run_debug_shell(ZV_HAL::BetterStream *stream) override { return false; }
    enum safety_state safety_switch_state(void) override { return SAFETY_NONE; }
    void set_hw_rtc(uint64_t time_utc_usec) override {}
    uint64_t get_hw_rtc() const override { return 0; }
    enum FlashBootloader flash_bootloader() override { return FLASH_BOOTLOADER_NOT_AVAILABLE; }
    bool get_system_id(char buf[50]) override { return false; }
    bool get_system_id_unformatted(uint8_t buf[], uint8_t &len) override { return false; }
    bool toneAlarm_init(uint8_t types) override { return false; }
    void toneAlarm_set_buzzer_tone(float frequency, float volume, uint32_t duration_ms) override {}
    void *malloc_type(size_t size, Memory_Type mem_type) override { return calloc(1, size); }
    void free_type(void *ptr, size_t size, Memory_Type mem_type) override { free(ptr); }
    void *allocate_heap_memory(size_t size) override { return nullptr; }
    void *heap_realloc(void *heap, void *ptr, size_t old_size, size_t new_size) override { return nullptr; }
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
    void thread_info(ExpandingString &str) override {}
    void dma_info(ExpandingString &str) override {}
    void mem_info(ExpandingString &str) override {}
    void uart_info(ExpandingString &str) override {}
    void timer_info(ExpandingString &str) override {}
    bool get_random_vals(uint8_t *data, size_t size) override { return false; }
    bool get_true_random_vals(uint8_t *data, size_t size, uint32_t timeout_us) override { return false; }
    void log_stack_info(void) override {}
};

class TestScheduler : public ZV_HAL::Scheduler {
public:
    void init() override {}
    void delay(uint16_t ms) override { g_state.now_us += uint64_t(ms) * 1000U; }
    void delay_microseconds(uint16_t us) override { g_state.now_us += us; }
    void delay_microseconds_boost(uint16_t us) override { g_state.now_us += us; }
    void expect_delay_ms(uint32_t ms) override {}
    bool in_expected_delay(void) const override { return false; }
    void boost_end(void) override {}
    void register_timer_process(ZV_HAL::MemberProc) override {}
    void register_io_process(ZV_HAL::MemberProc) override {}
    void register_timer_failsafe(ZV_HAL::Proc, uint32_t period_us) override {}
    void set_system_initialized() override {}
    bool is_system_initialized() override { return true; }
    void reboot(bool hold_in_bootloader) override {}
    bool in_main_thread() const override { return true; }
    void *disable_interrupts_save(void) override
    {
        g_state.interrupts_disabled++;
        return nullptr;
    }
    void restore_interrupts(void *state) override { g_state.interrupts_disabled--; }
    bool thread_create(ZV_HAL::MemberProc proc, const char *name, uint32_t stack_size, priority_base base,
                       int8_t priority) override
    {
        return false;
    }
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

class TestHAL : public ZV_HAL::HAL {
public:
    TestHAL(ZV_HAL::UARTDriver *console, ZV_HAL::GPIO *gpio, ZV_HAL::Scheduler *scheduler, ZV_HAL::Util *util)
        : HAL(nullptr, nullptr, nullptr, nullptr, console, gpio, nullptr, nullptr, scheduler, util, nullptr,
              nullptr, nullptr, console, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr)
    {
    }
    void run(int argc, char *const argv[], Callbacks *callbacks) const override {}
};

test_hal::CaptureUART g_console;
TestGPIO g_gpio;
TestScheduler g_scheduler;
TestUtil g_util;
TestHAL g_hal(&g_console, &g_gpio, &g_scheduler, &g_util);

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

namespace ZV_HAL {

Semaphore *construct_semaphore(void *storage, size_t size)
{
    static_assert(sizeof(TestSemaphore) <= SEMAPHORE_STORAGE_BYTES, "fits");
    return new (storage) TestSemaphore();
}

BinarySemaphore *construct_binary_semaphore(void *storage, size_t size, bool initial_state)
{
    static_assert(sizeof(TestBinarySemaphore) <= SEMAPHORE_STORAGE_BYTES, "fits");
    return new (storage) TestBinarySemaphore(initial_state);
}

void init() {}

void panic(const char *errormsg, ...)
{
    va_list ap;
    va_start(ap, errormsg);
    vfprintf(stderr, errormsg, ap);
    va_end(ap);
    abort();
}

uint64_t micros64()
{
    return g_state.now_us;
}
uint64_t millis64()
{
    return g_state.now_us / 1000U;
}
uint32_t micros()
{
    return uint32_t(g_state.now_us);
}
uint32_t millis()
{
    return uint32_t(g_state.now_us / 1000U);
}
uint16_t micros16()
{
    return uint16_t(g_state.now_us);
}
uint16_t millis16()
{
    return uint16_t(millis());
}

bool in_main_thread()
{
    return true;
}

void set_persistent_sem_line(uint16_t line)
{
    g_state.sem_lines.push_back(line);
}

void send_status_text(uint8_t severity, const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    Util::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    g_state.status_texts.push_back(buf);
}

} // namespace ZV_HAL
