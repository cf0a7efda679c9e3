/*
 * Builds the one hardware record of a test program from static parts that all read and write a
 * single State. Code under test reaches the parts through hal or the board hooks, and a test sets
 * knobs and reads results through state() and console(). Time stands still until a delay or the
 * test moves it. Since State outlives a single test, reset() has to run between tests that must
 * not see each other's leftovers.
 */
#include "tests/hal/support/test_hal.h"

#include <stdlib.h>

#include <new>

#include "core/common/ExpandingString.h"
#include "tests/hal/support/board_functions.h"
#include "tests/hal/support/board_locks.h"

namespace {

test_hal::State g_state;

class TestUtil : public test_hal::StubUtil {
public:
    bool was_watchdog_reset() const override { return g_state.watchdog_reset; }
    void *std_realloc(void *ptr, size_t new_size) override
    {
        // Counted before the outcome is decided, so refused and freeing calls are recorded too.
        g_state.realloc_calls++;
        g_state.realloc_sizes.push_back(new_size);
        if (new_size == 0) {
            free(ptr);
            return nullptr;
        }
        if (g_state.heap_limit != 0 && new_size > g_state.heap_limit) {
            // The old block is left alone, as with a failed realloc, so the caller still owns ptr.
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
    // Undoes one disable, so the count is back at 0 once the calls are paired.
    void restore_interrupts(void *state) override { g_state.interrupts_disabled--; }
};

class TestGPIO : public test_hal::StubGPIO {
public:
    bool valid_pin(uint8_t pin) const override { return pin < 32; }
    using StubGPIO::attach_interrupt;
    bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn, INTERRUPT_TRIGGER_TYPE mode) override
    {
        // The pin limit matches the 32 slots of handlers and keeps the store below inside the
        // array.
        if (g_state.refuse_attach || pin >= 32) {
            return false;
        }
        g_state.handlers[pin] = fn;
        return true;
    }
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
    // The parentheses matter: they zero the object first, which clears handlers, a member without
    // an initialiser of its own.
    new (&g_state) State();
    g_console.text.clear();
}

} // namespace test_hal

const test_hal::BoardHooks test_hal::board_hooks = {
    now_us, nullptr, test_hal::construct_lock<test_hal::FreeLock>, record_text, record_sem_line};
