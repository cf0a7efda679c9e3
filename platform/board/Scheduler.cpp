/*
 * Runs the board's service threads and the delay, boost and thread-creation calls used by the rest
 * of the firmware. init() starts the threads, which then idle: the monitor until
 * set_system_initialized(), the others until hal_initialized(). After that the timer and io
 * threads run registered callbacks and hooks about once a millisecond, while the monitor checks
 * how long ago watchdog_pat() last ran. That timestamp links the parts, since the timer thread
 * also refreshes it during expected delays, so a long but announced wait is not treated as a
 * stall.
 */
#include "platform/board/Scheduler.h"

#include <new>
#include <stdarg.h>
#include <string.h>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/board_options.h"
#include "platform/board/malloc.h"
#include "platform/board/system.h"
#include "platform/board/watchdog.h"
#include "platform/mcu/chip.h"

namespace ChibiOS {

namespace {

// Stack working areas of the service threads, in bytes of the target.
constexpr size_t MONITOR_STACK = 1520;
constexpr size_t TIMER_STACK = 2032;
constexpr size_t RCOUT_STACK = 1008;
constexpr size_t RCIN_STACK = 1520;
constexpr size_t IO_STACK = 2544;
constexpr size_t STORAGE_STACK = 1520;
// What a created thread's working area adds to the caller's stack size.
constexpr uint32_t THREAD_WA_EXTRA = 503;

// Bounds in microseconds for a single kernel sleep; delay_microseconds() clamps to them.
constexpr uint16_t MAX_DELAY_US = 65534;
constexpr uint16_t MIN_DELAY_US = 10;

// The stall limits are compared with the time since the last watchdog pat: 200 ms starts the log
// records, 500 ms raises an internal error and tries to break a deadlock.
constexpr uint32_t STALL_LOG_MS = 200;
constexpr uint32_t STALL_BREAK_MS = 500;
constexpr uint32_t SD_RETRY_MS = 3000;
constexpr uint32_t STACK_CHECK_MS = 1000;
constexpr uint8_t WDOG_RECORD_PASS = 10;
constexpr uint8_t MAV_SEVERITY_CRITICAL = 2;

// Kernel priority of each thread class of ZV_HAL::Scheduler::priority_base.
constexpr zk::prio_t class_priorities[] = {
    PRIO_MAIN_BOOST,  // PRIORITY_BOOST
    PRIO_MAIN,        // PRIORITY_MAIN
    PRIO_SPI,         // PRIORITY_SPI
    PRIO_I2C,         // PRIORITY_I2C
    PRIO_CAN,         // PRIORITY_CAN
    PRIO_TIMER,       // PRIORITY_TIMER
    PRIO_RCOUT,       // PRIORITY_RCOUT
    PRIO_LED,         // PRIORITY_LED
    PRIO_RCIN,        // PRIORITY_RCIN
    PRIO_IO,          // PRIORITY_IO
    PRIO_UART,        // PRIORITY_UART
    PRIO_STORAGE,     // PRIORITY_STORAGE
    2,                // PRIORITY_SCRIPTING
    60,               // PRIORITY_NET
};
constexpr zk::prio_t UNKNOWN_CLASS_PRIORITY = 58;

} // namespace

Scheduler::Scheduler() {}

void Scheduler::init()
{
    // The monitor's priority of 183 is above even the boosted main thread at 182, so a main loop
    // that spins without sleeping cannot keep it from running.
    _monitor_thread_ctx = zk::thread_create("monitor", MONITOR_STACK, PRIO_MONITOR, monitor_thread, this);
    _timer_thread_ctx = zk::thread_create("timer", TIMER_STACK, PRIO_TIMER, timer_thread, this);
    _rcout_thread_ctx = zk::thread_create("rcout", RCOUT_STACK, PRIO_RCOUT, rcout_thread, this);
    _rcin_thread_ctx = zk::thread_create("rcin", RCIN_STACK, PRIO_RCIN, rcin_thread, this);
    _io_thread_ctx = zk::thread_create("io", IO_STACK, PRIO_IO, io_thread, this);
    _storage_thread_ctx = zk::thread_create("storage", STORAGE_STACK, PRIO_STORAGE, storage_thread, this);
}

void Scheduler::delay(uint16_t ms)
{
    const uint64_t start = ZV_HAL::micros64();
    // Time is measured from the start instead of by counting sleeps, so time spent in the delay
    // callback counts towards ms. A delay of 0 returns without sleeping.
    while ((ZV_HAL::micros64() - start) / 1000u < ms) {
        delay_microseconds(1000);
        // The callback runs after each 1 ms slice, in the main thread only, and just for delays of
        // at least _min_delay_cb_ms; short waits stay free of its cost.
        if (ms >= _min_delay_cb_ms && in_main_thread()) {
            call_delay_cb();
        }
    }
}

void Scheduler::delay_microseconds(uint16_t us)
{
    // Zero returns at once without giving up the processor. Other values are clamped, so 3 sleeps
    // 10 us and 65535 sleeps 65534 us.
    if (us == 0) {
        return;
    }
    if (us < MIN_DELAY_US) {
        us = MIN_DELAY_US;
    } else if (us > MAX_DELAY_US) {
        us = MAX_DELAY_US;
    }
    zk::sleep_us(us);
}

// Raises the main thread from 180 to 182 before it sleeps, so that on waking it runs ahead of the
// timer and SPI threads at 181. The boost lasts until boost_end(); further boosted sleeps before
// then change neither the priority nor _called_boost. Other threads just sleep.
void Scheduler::delay_microseconds_boost(uint16_t us)
{
    if (!_priority_boosted && in_main_thread()) {
        hal_chibios_set_priority(PRIO_MAIN_BOOST);
        _priority_boosted = true;
        _called_boost = true;
    }
    delay_microseconds(us);
}

void Scheduler::boost_end(void)
{
    if (in_main_thread() && _priority_boosted) {
        _priority_boosted = false;
        hal_chibios_set_priority(PRIO_MAIN);
    }
}

bool Scheduler::check_called_boost()
{
    const bool called = _called_boost;
    _called_boost = false;
    return called;
}

// Opens a window in which a silent main loop is expected, or with 0 closes one level of it. Calls
// nest: the window is cleared only when the count gets back to zero, so an inner close leaves the
// outer wait covered. Calls from other threads are ignored.
void Scheduler::expect_delay_ms(uint32_t ms)
{
    if (!in_main_thread()) {
        return;
    }
    watchdog_pat();
    _sem.take_blocking();
    if (ms == 0) {
        if (_expect_delay_nesting > 0) {
            _expect_delay_nesting--;
        }
        if (_expect_delay_nesting == 0) {
            _expect_delay_active = false;
            _expect_delay_start = 0;
            _expect_delay_length = 0;
        }
    } else {
        const uint32_t now = ZV_HAL::millis();
        uint32_t length = ms;
        if (_expect_delay_active) {
            // A window that ends later than the new one keeps its end.
            const uint32_t left = _expect_delay_start + _expect_delay_length - now;
            // The first test rejects an expired window, for which the unsigned left would wrap to
            // a huge value. Example: a 1000 ms window opened at 0 and a 500 ms request at 300 give
            // left = 700, so the new window starts at 300 with length 700 and still ends at 1000.
            if (now - _expect_delay_start <= _expect_delay_length && left > length) {
                length = left;
            }
        }
        _expect_delay_active = true;
        _expect_delay_start = now;
        _expect_delay_length = length;
        _expect_delay_nesting++;
        // No use outranking the timer threads while waiting on something slow.
        boost_end();
    }
    _sem.give();
}

bool Scheduler::in_expected_delay(void) const
{
    // Until set-up is declared finished every moment counts as an expected delay, which makes the
    // timer thread pat the watchdog throughout set-up.
    if (!_initialized) {
        return true;
    }
    if (_expect_delay_active && ZV_HAL::millis() - _expect_delay_start <= _expect_delay_length) {
        return true;
    }
    return _hooks.flash_recent_erase && _hooks.flash_recent_erase();
}

// Entries are only appended, never removed or rewritten, which is what lets run_list() walk the
// list without the lock. Registering a proc twice succeeds and leaves one entry; a full list
// returns false.
bool Scheduler::add_proc(BinarySemaphore &lock, ZV_HAL::MemberProc *list, uint8_t &count, uint8_t max,
                         ZV_HAL::MemberProc proc)
{
    lock.wait_blocking();
    bool ok = true;
    bool present = false;
    for (uint8_t i = 0; i < count; i++) {
        if (list[i] == proc) {
            present = true;
            break;
        }
    }
    if (!present) {
        if (count < max) {
            list[count] = proc;
            // The entry is in place before a snapshot of the count can include it.
            __atomic_store_n(&count, uint8_t(count + 1), __ATOMIC_RELEASE);
        } else {
            ok = false;
        }
    }
    lock.signal();
    return ok;
}

void Scheduler::register_timer_process(ZV_HAL::MemberProc proc)
{
    if (!add_proc(_timer_lock, _timer_proc, _num_timer_procs, MAX_TIMER_PROCS, proc)) {
        hal.console->printf("Out of timer processes\n");
    }
}

void Scheduler::register_io_process(ZV_HAL::MemberProc proc)
{
    if (!add_proc(_io_lock, _io_proc, _num_io_procs, MAX_IO_PROCS, proc)) {
        hal.console->printf("Out of IO processes\n");
    }
}

void Scheduler::register_timer_failsafe(ZV_HAL::Proc failsafe, uint32_t period_us)
{
    _failsafe = failsafe;
}

// The lock covers just the reading of the count and is released before the calls, so a callback
// may register another one without blocking on itself. An entry added during a pass first runs in
// the next pass.
void Scheduler::run_list(BinarySemaphore &lock, const ZV_HAL::MemberProc *list, const uint8_t &count)
{
    lock.wait_blocking();
    const uint8_t n = __atomic_load_n(&count, __ATOMIC_ACQUIRE);
    lock.signal();
    for (uint8_t i = 0; i < n; i++) {
        if (list[i]) {
            list[i]();
        }
    }
}

void Scheduler::run_timers()
{
    // A pass that starts while another is under way, for instance from inside a callback, returns
    // without running anything.
    if (_in_timer_proc) {
        return;
    }
    _in_timer_proc = true;
    run_list(_timer_lock, _timer_proc, _num_timer_procs);
    // The failsafe comes after the registered callbacks, so one that blocks holds it up as well.
    if (_failsafe != nullptr) {
        _failsafe();
    }
    if (_hooks.analog_tick) {
        _hooks.analog_tick();
    }
    _in_timer_proc = false;
}

void Scheduler::run_io()
{
    if (_in_io_proc) {
        return;
    }
    _in_io_proc = true;
    run_list(_io_lock, _io_proc, _num_io_procs);
    _in_io_proc = false;
}

void Scheduler::set_system_initialized()
{
    // May be called once only. From here on the monitor watches the main loop, and
    // in_expected_delay() no longer returns true by default.
    if (_initialized) {
        ZV_HAL::panic("PANIC: scheduler::set_system_initialized calledmore than once");
    }
    _initialized = true;
}

bool Scheduler::in_main_thread() const
{
    return ZV_HAL::in_main_thread();
}

void *Scheduler::disable_interrupts_save(void)
{
    // The lock status travels inside the pointer value; it is not an address and must go back
    // unchanged to restore_interrupts().
    return reinterpret_cast<void *>(uintptr_t(zk::sys_get_status_and_lock()));
}

void Scheduler::restore_interrupts(void *state)
{
    zk::sys_restore_status(zk::syssts_t(reinterpret_cast<uintptr_t>(state)));
}

zk::prio_t Scheduler::priority_for_class(priority_base base)
{
    if (uint8_t(base) < sizeof(class_priorities) / sizeof(class_priorities[0])) {
        // The class value is the index, so the table must keep the order of the priority_base
        // enum.
        return class_priorities[base];
    }
    return UNKNOWN_CLASS_PRIORITY;
}

// First function of a thread made by thread_create(). It owns the heap copy of the functor and
// must free it before thread_exit(), after which nothing here runs.
void Scheduler::thread_create_trampoline(void *arg)
{
    ZV_HAL::MemberProc *proc = static_cast<ZV_HAL::MemberProc *>(arg);
    (*proc)();
    ChibiOS::free(proc);
    zk::thread_exit();
}

bool Scheduler::thread_create(ZV_HAL::MemberProc proc, const char *name, uint32_t stack_size, priority_base base,
                              int8_t priority)
{
    // The thread owns a copy: the caller's functor may be a temporary.
    void *mem = ChibiOS::malloc(sizeof(ZV_HAL::MemberProc));
    if (mem == nullptr) {
        return false;
    }
    ZV_HAL::MemberProc *copy = new (mem) ZV_HAL::MemberProc(proc);
    // The sum is formed in int and then clamped to the kernel's range. Scripting has base 2, so an
    // offset of -5 gives -3 and ends up at PRIO_LOWEST.
    int prio = int(priority_for_class(base)) + priority;
    if (prio < zk::PRIO_LOWEST) {
        prio = zk::PRIO_LOWEST;
    } else if (prio > zk::PRIO_HIGHEST) {
        prio = zk::PRIO_HIGHEST;
    }
    // Adds the overhead and rounds down to a multiple of 8: a stack of 1024 gives 1527, then 1520.
    const size_t wa_size = (size_t(stack_size) + THREAD_WA_EXTRA) & ~size_t(7);
    if (thread_create_alloc(wa_size, name, zk::prio_t(prio), thread_create_trampoline, copy) == nullptr) {
        // No thread was started to take ownership, so the copy is released here.
        ChibiOS::free(copy);
        return false;
    }
    return true;
}

void Scheduler::watchdog_pat()
{
    stm32_watchdog_pat();
    // The monitor measures a stall from this time, so pats must go through this method and not
    // straight to the hardware call.
    _last_watchdog_pat_ms = ZV_HAL::millis();
}

void Scheduler::reboot(bool hold_in_bootloader)
{
    // The order matters: outputs are made safe first, logging stops before its file system is
    // unmounted, and the boot mode is stored before the reset that ends execution.
    hal.rcout->force_safety_on();
    if (_hooks.stop_logging) {
        _hooks.stop_logging();
    }
    if (_hooks.fs_unmount) {
        _hooks.fs_unmount();
    }
    set_fast_reboot(hold_in_bootloader ? RTC_BOOT_HOLD : RTC_BOOT_FAST);
    mcu::chip::system_reset();
}

void Scheduler::send_text(uint8_t severity, const char *fmt, ...)
{
    // Texts are limited to this buffer and cut beyond it. Without a sink they go to the console
    // and the severity is dropped.
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    ZV_HAL::Util::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (_monitor_sink != nullptr) {
        _monitor_sink->send_text(severity, text);
    } else {
        hal.console->printf("%s\n", text);
    }
}

void Scheduler::try_force_mutex()
{
    zk::Thread *main = get_main_thread();
    if (main == nullptr) {
        return;
    }
    // The system lock keeps the main thread's state, the mutex it waits on and that mutex's owner
    // consistent with each other, and keeps the owner's name readable until it is copied.
    zk::sys_lock();
    zk::Mutex *mtx = zk::state(main) == zk::ThreadState::WAIT_MUTEX ? zk::waiting_on(main) : nullptr;
    const zk::Thread *owner = mtx != nullptr ? mtx->get_owner() : nullptr;
    if (owner == nullptr) {
        zk::sys_unlock();
        return;
    }
    char owner_name[16] = {};
    copy_name_noterm(owner_name, zk::name(owner), sizeof(owner_name));
    zk::sys_unlock();
    // The main thread waits on a lock its owner will not give back: break it and say so.
    mtx->force_release();
    const uint16_t sem_line = hal.util->persistent_data.semaphore_line;
    if (_monitor_sink != nullptr) {
        _monitor_sink->write_dlck(ZV_HAL::micros64(), sem_line, owner_name, uint32_t(uintptr_t(mtx)));
    }
    // The precision in %.16s is needed because a name that fills all 16 bytes has no terminator.
    send_text(MAV_SEVERITY_CRITICAL, "CRITICAL Deadlock %u %.16s %p", unsigned(sem_line), owner_name, mtx);
}

void Scheduler::monitor_pass(uint8_t &log_wd_counter)
{
    ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    // The record is saved before the stall checks, so that a watchdog reset later in this pass
    // still leaves recent data for the next boot.
    if (board_option_watchdog()) {
        stm32_watchdog_save_record(pd);
    }
    const uint32_t stall_ms = ZV_HAL::millis() - _last_watchdog_pat_ms;
    // Repeats on each pass while the stall lasts, so one long stall leaves a series of records
    // about 100 ms apart.
    if (stall_ms >= STALL_LOG_MS && _monitor_sink != nullptr) {
        _monitor_sink->write_mon(ZV_HAL::micros64(), stall_ms, pd);
    }
    if (stall_ms >= STALL_BREAK_MS && !in_expected_delay()) {
        ZV::internalerror().error(ZV_InternalError::error_t::main_loop_stk, pd.semaphore_line);
        try_force_mutex();
    }
    // The comparison uses the value before the increment, so the first match is on the 11th pass.
    // After a watchdog reset the counter restarts at 0 and the old record is written again every
    // 11 passes, roughly every 1.1 s, which gives a sink attached late a chance to receive it.
    if (log_wd_counter++ == WDOG_RECORD_PASS && hal.util->was_watchdog_reset()) {
        log_wd_counter = 0;
        if (_monitor_sink != nullptr) {
            _monitor_sink->write_wdog(ZV_HAL::micros64(), hal.util->last_persistent_data);
        }
    }
    hal.gpio->timer_tick();
}

void Scheduler::wait_for_hal_initialized(uint32_t poll_us)
{
    while (!_hal_initialized) {
        zk::sleep_us(poll_us);
    }
}

void Scheduler::monitor_thread(void *arg)
{
    Scheduler *sched = static_cast<Scheduler *>(arg);
    // Set-up may block as long as it likes; only the running loop is watched.
    while (!sched->_initialized) {
        sched->delay(100);
    }
    uint8_t log_wd_counter = 0;
    for (;;) {
        sched->delay(100);
        sched->monitor_pass(log_wd_counter);
    }
}

void Scheduler::timer_thread(void *arg)
{
    Scheduler *sched = static_cast<Scheduler *>(arg);
    sched->wait_for_hal_initialized(1000);
    for (;;) {
        sched->delay_microseconds(1000);
        sched->run_timers();
        // Comes after run_timers() on purpose or not, this order means a callback that never
        // returns also stops these pats, even inside an expected delay.
        if (sched->in_expected_delay()) {
            sched->watchdog_pat();
        }
    }
}

void Scheduler::rcout_thread(void *arg)
{
    Scheduler *sched = static_cast<Scheduler *>(arg);
    sched->wait_for_hal_initialized(1000);
    // The hook is the thread's whole body. If it is unset or returns, the thread ends.
    if (sched->_hooks.rcout_thread) {
        sched->_hooks.rcout_thread();
    }
    zk::thread_exit();
}

void Scheduler::rcin_thread(void *arg)
{
    Scheduler *sched = static_cast<Scheduler *>(arg);
    sched->wait_for_hal_initialized(20000);
    for (;;) {
        sched->delay_microseconds(1000);
        if (sched->_hooks.rcin_tick) {
            sched->_hooks.rcin_tick();
        }
    }
}

void Scheduler::io_thread(void *arg)
{
    Scheduler *sched = static_cast<Scheduler *>(arg);
    sched->wait_for_hal_initialized(1000);
    // Starting from the current time puts the first mount retry more than 3 s away, whereas the
    // stack check starts from 0 and so is due as soon as uptime passes 1 s.
    uint32_t last_sd_start_ms = ZV_HAL::millis();
    uint32_t last_stack_check_ms = 0;
    for (;;) {
        sched->delay_microseconds(1000);
        sched->run_io();
        const uint32_t now = ZV_HAL::millis();
        // The timer is not restarted while armed, so a retry that came due in that time is made on
        // the first pass after disarming. Unsigned subtraction keeps the interval right when
        // millis() wraps.
        if (!hal.util->get_soft_armed() && now - last_sd_start_ms > SD_RETRY_MS) {
            last_sd_start_ms = now;
            if (sched->_hooks.fs_retry_mount) {
                sched->_hooks.fs_retry_mount();
            }
        }
        if (now - last_stack_check_ms > STACK_CHECK_MS) {
            last_stack_check_ms = now;
            check_stack_free();
        }
    }
}

void Scheduler::storage_thread(void *arg)
{
    Scheduler *sched = static_cast<Scheduler *>(arg);
    sched->wait_for_hal_initialized(10000);
    for (;;) {
        sched->delay_microseconds(1000);
        // Storage work has its own thread, so a slow io callback does not hold it up; at 59 it
        // also runs ahead of the io thread at 58.
        hal.storage->_timer_tick();
    }
}

} // namespace ChibiOS
