/*
 * Implements the hardware interfaces with mostly fixed answers that report idle pins, absent
 * features or refused requests, so common code can run without a board. A test board puts its
 * parts into a Devices and hands it to DoubleHAL, which passes null for what is not fitted.
 * Scheduler delays funnel into one clock function the board must supply, while its time source,
 * lock type and text sinks are reached through a BoardHooks table. Locks are built by placement
 * new in storage the caller provides, so the helpers here allocate nothing for them.
 */
#pragma once

// The parts every test hardware record shares: a util and a scheduler that answer as a board
// with nothing fitted, the locks, a console that keeps its text and the record itself. A test
// board derives from these and overrides only what its tests look at.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>

#include "core/hal/ZV_HAL.h"

namespace test_hal {

// For tests on one thread: the lock is always free.
class FreeLock : public ZV_HAL::Semaphore {
public:
    bool take(uint32_t) override { return true; }
    bool take_nonblocking() override { return true; }
    bool give() override { return true; }
};

// A real recursive lock, for tests with threads of their own.
class RecursiveLock : public ZV_HAL::Semaphore {
public:
    // The timeout is ignored: this waits until the mutex is free and so cannot report a timeout.
    // The owning thread may take it again, and must then give it once for each take before another
    // thread gets in.
    bool take(uint32_t) override
    {
        _mutex.lock();
        return true;
    }
    bool take_nonblocking() override { return _mutex.try_lock(); }
    bool give() override
    {
        _mutex.unlock();
        return true;
    }

private:
    std::recursive_mutex _mutex;
};

class FlagBinarySemaphore : public ZV_HAL::BinarySemaphore {
public:
    explicit FlagBinarySemaphore(bool initial) : _free(initial) {}
    // Never blocks: it reports whether the flag was set and clears it in either case. Signals do
    // not add up, so two signals followed by two waits return true and then false.
    bool wait(uint32_t) override
    {
        const bool was = _free;
        _free = false;
        return was;
    }
    // Returns at once like wait, with false when nothing was signalled, so a test has to signal
    // before the code under test waits.
    bool wait_blocking() override { return wait(0); }
    void signal() override { _free = true; }
    void signal_ISR() override { _free = true; }

private:
    bool _free;
};

// Console that appends what is written to a string.
class TextUART : public Empty::UARTDriver {
public:
    // Keeps a reference to the caller's string, which must outlive the port. The space is a
    // constant that writes do not use up.
    TextUART(std::string &text, uint32_t space) : _text(text), _space(space) {}
    uint32_t txspace() override { return _space; }

protected:
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        _text.append(reinterpret_cast<const char *>(buffer), size);
        return size;
    }

private:
    std::string &_text;
    uint32_t _space;
};

class StubUtil : public ZV_HAL::Util {
public:
    bool was_watchdog_reset() const override { return false; }
    const char *get_custom_defaults_file() const override { return nullptr; }
    bool run_debug_shell(ZV_HAL::BetterStream *) override { return false; }
    enum safety_state safety_switch_state(void) override { return SAFETY_NONE; }
    void set_hw_rtc(uint64_t) override {}
    uint64_t get_hw_rtc() const override { return 0; }
    enum FlashBootloader flash_bootloader() override { return FLASH_BOOTLOADER_NOT_AVAILABLE; }
    bool get_system_id(char[50]) override { return false; }
    bool get_system_id_unformatted(uint8_t[], uint8_t &) override { return false; }
    bool toneAlarm_init(uint8_t) override { return false; }
    void toneAlarm_set_buzzer_tone(float, float, uint32_t) override {}
    // calloc hands out zeroed memory whatever the type asked for, and free_type must be given the
    // same pointer because it ends in plain free.
    void *malloc_type(size_t size, Memory_Type) override { return calloc(1, size); }
    void free_type(void *ptr, size_t, Memory_Type) override { free(ptr); }
    // Null here and in heap_realloc means that no separate heap can be had; std_realloc below is
    // the one that really resizes.
    void *allocate_heap_memory(size_t) override { return nullptr; }
    void *heap_realloc(void *, void *, size_t, size_t) override { return nullptr; }
    void *std_realloc(void *ptr, size_t new_size) override { return realloc(ptr, new_size); }
    uint32_t available_memory(void) override { return 0; }
    void thread_info(ExpandingString &) override {}
    void dma_info(ExpandingString &) override {}
    void mem_info(ExpandingString &) override {}
    void uart_info(ExpandingString &) override {}
    void timer_info(ExpandingString &) override {}
    bool get_random_vals(uint8_t *, size_t) override { return false; }
    bool get_true_random_vals(uint8_t *, size_t, uint32_t) override { return false; }
    void log_stack_info(void) override {}
};

// Every delay goes to advance_us, which moves the test board's clock.
class StubScheduler : public ZV_HAL::Scheduler {
public:
    // Pure virtual, so a board cannot be built without deciding what passing time means. The
    // delays return as soon as this does, without sleeping themselves.
    virtual void advance_us(uint64_t us) = 0;

    void init() override {}
    // Milliseconds are turned into microseconds in 64 bits: delay(20) advances the clock by 20000.
    void delay(uint16_t ms) override { advance_us(uint64_t(ms) * 1000U); }
    void delay_microseconds(uint16_t us) override { advance_us(us); }
    void delay_microseconds_boost(uint16_t us) override { advance_us(us); }
    void expect_delay_ms(uint32_t) override {}
    bool in_expected_delay(void) const override { return false; }
    void boost_end(void) override {}
    // Registered callbacks are dropped, here and in the two functions below, so a test that needs
    // a periodic process to run must call it itself or override these.
    void register_timer_process(ZV_HAL::MemberProc) override {}
    void register_io_process(ZV_HAL::MemberProc) override {}
    void register_timer_failsafe(ZV_HAL::Proc, uint32_t) override {}
    void set_system_initialized() override {}
    bool is_system_initialized() override { return true; }
    void reboot(bool) override {}
    bool in_main_thread() const override { return true; }
    void *disable_interrupts_save(void) override { return nullptr; }
    void restore_interrupts(void *) override {}
    // Reports failure, so code that starts a thread takes its error path unless a board overrides
    // this.
    bool thread_create(ZV_HAL::MemberProc, const char *, uint32_t, priority_base, int8_t) override { return false; }
};

// Pins that read low and take no interrupts.
class StubGPIO : public ZV_HAL::GPIO {
public:
    void init() override {}
    void pinMode(uint8_t, uint8_t) override {}
    uint8_t read(uint8_t) override { return 0; }
    void write(uint8_t, uint8_t) override {}
    void toggle(uint8_t) override {}
    bool valid_pin(uint8_t) const override { return true; }
    bool pin_to_servo_channel(uint8_t, uint8_t &) const override { return false; }
    bool get_mode(uint8_t, uint32_t &) override { return false; }
    void set_mode(uint8_t, uint32_t) override {}
    ZV_HAL::DigitalSource *channel(uint16_t) override { return nullptr; }
    bool attach_interrupt(uint8_t, irq_handler_fn_t, INTERRUPT_TRIGGER_TYPE) override { return false; }
    bool attach_interrupt(uint8_t, ZV_HAL::Proc, INTERRUPT_TRIGGER_TYPE) override { return false; }
    bool wait_pin(uint8_t, INTERRUPT_TRIGGER_TYPE, uint32_t) override { return false; }
    bool usb_connected(void) override { return false; }
    void timer_tick(void) override {}
    bool arming_checks(size_t, char *) const override { return true; }
};

// The storage image in RAM: what a test reads back is what the firmware wrote.
class RamStorage : public ZV_HAL::Storage {
public:
    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override
    {
        // The length is tested first so that the subtraction cannot wrap below zero. A block that
        // ends exactly at the end of the image is accepted, one byte further is not. A rejected
        // read leaves dst as it was, and a rejected write below changes nothing.
        if (n <= sizeof(image) && src <= sizeof(image) - n) {
            memcpy(dst, &image[src], n);
        }
    }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        if (n <= sizeof(image) && dst <= sizeof(image) - n) {
            memcpy(&image[dst], src, n);
        }
    }
    void _timer_tick(void) override {}
    bool healthy(void) override { return true; }
    // Hands out the image itself, not a copy, so writes through the pointer show up in read_block
    // and bypass the range check.
    bool get_storage_ptr(void *&ptr, size_t &size) override
    {
        ptr = image;
        size = sizeof(image);
        return true;
    }
    uint8_t image[HAL_STORAGE_SIZE] = {};
};

// What a test board fits; the rest is absent.
struct Devices {
    ZV_HAL::I2CDeviceManager *i2c = nullptr;
    ZV_HAL::SPIDeviceManager *spi = nullptr;
    ZV_HAL::Storage *storage = nullptr;
    // Also serial 0.
    ZV_HAL::UARTDriver *console = nullptr;
    ZV_HAL::GPIO *gpio = nullptr;
    ZV_HAL::RCOutput *rcout = nullptr;
    ZV_HAL::Scheduler *scheduler = nullptr;
    ZV_HAL::Util *util = nullptr;
};

class DoubleHAL : public ZV_HAL::HAL {
public:
    // The base constructor takes its devices by position, so the nulls hold the places of parts a
    // test board cannot fit. The console is passed twice, once as the console and once as serial
    // 0.
    explicit DoubleHAL(const Devices &d)
        : HAL(d.i2c, d.spi, nullptr, d.storage, d.console, d.gpio, nullptr, d.rcout, d.scheduler, d.util, nullptr,
              nullptr, nullptr, d.console, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}
};

// What differs between the test boards' free functions (board_functions.h).
struct BoardHooks {
    // The table is filled by position, so a new hook or a changed order must be carried through to
    // each board's initialiser.
    uint64_t (*now_us)();
    // Null: every thread is the main one.
    bool (*in_main_thread)();
    // Locks from construct_semaphore (board_locks.h).
    ZV_HAL::Semaphore *(*make_lock)(void *storage);
    // Null: dropped.
    void (*status_text)(const char *text);
    void (*sem_line)(uint16_t line);
};

} // namespace test_hal

namespace test_hal {

// The caller owns the storage, which must be aligned for Lock and outlive it. The pointer must not
// be passed to delete, since the memory did not come from plain new.
template <class Lock>
ZV_HAL::Semaphore *construct_lock(void *storage)
{
    // Stops the build when a lock outgrows the reserved bytes, where placement new would otherwise
    // write past the end of the storage.
    static_assert(sizeof(Lock) <= ZV_HAL::SEMAPHORE_STORAGE_BYTES, "fits");
    return new (storage) Lock();
}

inline ZV_HAL::BinarySemaphore *construct_flag(void *storage, bool initial_state)
{
    static_assert(sizeof(FlagBinarySemaphore) <= ZV_HAL::SEMAPHORE_STORAGE_BYTES, "fits");
    return new (storage) FlagBinarySemaphore(initial_state);
}

} // namespace test_hal
