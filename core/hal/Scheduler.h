#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL_Namespace.h"

class ZV_HAL::Scheduler {
public:
    Scheduler() {}
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // Thread classes for thread_create; the board maps each to a kernel priority.
    enum priority_base : uint8_t {
        PRIORITY_BOOST = 0,
        PRIORITY_MAIN = 1,
        PRIORITY_SPI = 2,
        PRIORITY_I2C = 3,
        PRIORITY_CAN = 4,
        PRIORITY_TIMER = 5,
        PRIORITY_RCOUT = 6,
        PRIORITY_LED = 7,
        PRIORITY_RCIN = 8,
        PRIORITY_IO = 9,
        PRIORITY_UART = 10,
        PRIORITY_STORAGE = 11,
        PRIORITY_SCRIPTING = 12,
        PRIORITY_NET = 13,
    };

    virtual void init() = 0;
    virtual void delay(uint16_t ms) = 0;
    virtual void delay_microseconds(uint16_t us) = 0;
    // Sleeps, then runs the calling (main) thread boosted until boost_end().
    virtual void delay_microseconds_boost(uint16_t us) = 0;
    // Announces a blocking stretch of up to ms milliseconds; 0 ends it. Nests.
    virtual void expect_delay_ms(uint32_t ms) = 0;
    virtual bool in_expected_delay(void) const = 0;
    virtual void boost_end(void) = 0;
    // The callback runs during main-thread delays of at least min_time_ms.
    virtual void register_delay_callback(ZV_HAL::Proc, uint16_t min_time_ms);
    virtual bool in_delay_callback(void) const { return _in_delay_callback; }
    virtual void register_timer_process(ZV_HAL::MemberProc) = 0;
    virtual void register_io_process(ZV_HAL::MemberProc) = 0;
    virtual void register_timer_failsafe(ZV_HAL::Proc, uint32_t period_us) = 0;
    virtual void set_system_initialized() = 0;
    virtual bool is_system_initialized() = 0;
    virtual void reboot(bool hold_in_bootloader = false) = 0;
    virtual void stop_clock(uint64_t time_usec) {}
    virtual bool in_main_thread() const = 0;
    // Opaque interrupt state for restore_interrupts.
    virtual void *disable_interrupts_save(void) = 0;
    virtual void restore_interrupts(void *state) = 0;
    // Runs the delay callback unless it is already running.
    virtual void call_delay_cb();
    // Runs proc once in a new thread; false when it could not be created.
    virtual bool thread_create(ZV_HAL::MemberProc proc, const char *name, uint32_t stack_size,
                               priority_base base, int8_t priority) = 0;

protected:
    ZV_HAL::Proc _delay_cb = nullptr;
    uint16_t _min_delay_cb_ms = 0;
    bool _in_delay_callback = false;
};

// Announces an expected delay for the lifetime of a scope.
class ExpectDelay {
public:
    explicit ExpectDelay(uint32_t ms);
    ~ExpectDelay();
    ExpectDelay(const ExpectDelay &) = delete;
    ExpectDelay &operator=(const ExpectDelay &) = delete;
};

#define ZV_EXPECT_JOIN_INNER(a, b) a##b
#define ZV_EXPECT_JOIN(a, b) ZV_EXPECT_JOIN_INNER(a, b)
#define EXPECT_DELAY_MS(ms) ExpectDelay ZV_EXPECT_JOIN(_expect_delay, __COUNTER__)(ms)
