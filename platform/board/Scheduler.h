#pragma once

#include "core/hal/Scheduler.h"
#include "core/hal/Util.h"
#include "platform/board/Semaphores.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

// Kernel priorities of the board's threads (higher runs first).
constexpr zk::prio_t PRIO_MAIN_BOOST = 182;
constexpr zk::prio_t PRIO_MAIN = 180;
constexpr zk::prio_t PRIO_STARTUP = 10;
constexpr zk::prio_t PRIO_MONITOR = 183;
constexpr zk::prio_t PRIO_TIMER = 181;
constexpr zk::prio_t PRIO_RCOUT = 181;
constexpr zk::prio_t PRIO_RCIN = 177;
constexpr zk::prio_t PRIO_IO = 58;
constexpr zk::prio_t PRIO_STORAGE = 59;
constexpr zk::prio_t PRIO_UART = 60;
constexpr zk::prio_t PRIO_SPI = 181;
constexpr zk::prio_t PRIO_I2C = 176;
constexpr zk::prio_t PRIO_CAN = 178;
constexpr zk::prio_t PRIO_LED = 60;

/*
 * Where the stall monitor's records and texts go. The logger and the ground-station link
 * implement it once they exist; without one the texts go to the console and no record is
 * written.
 */
class MonitorSink {
public:
    virtual ~MonitorSink() {}
    // MON: the main loop has not patted the watchdog for stall_ms; fields from the record.
    virtual void write_mon(uint64_t time_us, uint32_t stall_ms, const ZV_HAL::Util::PersistentData &pd) = 0;
    // WDOG: the record of the run before a watchdog reset.
    virtual void write_wdog(uint64_t time_us, const ZV_HAL::Util::PersistentData &last) = 0;
    // DLCK: the main thread's mutex was forced away from its owner.
    virtual void write_dlck(uint64_t time_us, uint16_t sem_line, const char owner_name[16], uint32_t mutex) = 0;
    virtual void send_text(uint8_t severity, const char *text) = 0;
};

/*
 * Work of drivers and subsystems that the service threads run. Each is skipped while unset.
 */
struct ServiceHooks {
    ZV_HAL::MemberProc analog_tick;     // timer thread, every 1 ms
    ZV_HAL::MemberProc rcin_tick;       // rcin thread, every 1 ms
    ZV_HAL::MemberProc rcout_thread;    // the rcout thread's whole body
    ZV_HAL::MemberProc fs_retry_mount;  // io thread, every 3 s while disarmed
    ZV_HAL::MemberProc stop_logging;    // before a reboot
    ZV_HAL::MemberProc fs_unmount;      // before a reboot
    Functor<bool> flash_recent_erase;   // the stall monitor leaves a recent flash erase alone
};

class Scheduler : public ZV_HAL::Scheduler {
public:
    static constexpr uint8_t MAX_TIMER_PROCS = 8;
    static constexpr uint8_t MAX_IO_PROCS = 8;

    Scheduler();

    void init() override;
    void delay(uint16_t ms) override;
    void delay_microseconds(uint16_t us) override;
    void delay_microseconds_boost(uint16_t us) override;
    void expect_delay_ms(uint32_t ms) override;
    bool in_expected_delay(void) const override;
    void boost_end(void) override;
    void register_timer_process(ZV_HAL::MemberProc proc) override;
    void register_io_process(ZV_HAL::MemberProc proc) override;
    void register_timer_failsafe(ZV_HAL::Proc failsafe, uint32_t period_us) override;
    void set_system_initialized() override;
    bool is_system_initialized() override { return _initialized; }
    void reboot(bool hold_in_bootloader) override;
    bool in_main_thread() const override;
    void *disable_interrupts_save(void) override;
    void restore_interrupts(void *state) override;
    bool thread_create(ZV_HAL::MemberProc proc, const char *name, uint32_t stack_size, priority_base base,
                       int8_t priority) override;

    // The kernel priority of a thread class; 58 for an unknown class.
    static zk::prio_t priority_for_class(priority_base base);

    // Returns whether the main loop slept boosted since the last call, and forgets it.
    bool check_called_boost();
    // The service threads start their work once the board is set up.
    void hal_initialized() { _hal_initialized = true; }
    bool is_hal_initialized() const { return _hal_initialized; }

    void watchdog_pat();
    uint32_t last_watchdog_pat_ms() const { return _last_watchdog_pat_ms; }

    void set_service_hooks(const ServiceHooks &hooks) { _hooks = hooks; }
    void set_monitor_sink(MonitorSink *sink) { _monitor_sink = sink; }
    MonitorSink *monitor_sink() const { return _monitor_sink; }

    // Counts of registered callbacks.
    uint8_t num_timer_procs() const { return _num_timer_procs; }
    uint8_t num_io_procs() const { return _num_io_procs; }

    // One pass of each list, as the timer and io threads make them.
    void run_timers();
    void run_io();

private:
    ZV_HAL::MemberProc _timer_proc[MAX_TIMER_PROCS];
    uint8_t _num_timer_procs = 0;
    volatile bool _in_timer_proc = false;
    ZV_HAL::MemberProc _io_proc[MAX_IO_PROCS];
    uint8_t _num_io_procs = 0;
    volatile bool _in_io_proc = false;
    ZV_HAL::Proc _failsafe = nullptr;

    volatile bool _initialized = false;
    volatile bool _hal_initialized = false;
    bool _called_boost = false;
    bool _priority_boosted = false;

    // Expected-delay window, in ms.
    bool _expect_delay_active = false;
    uint32_t _expect_delay_start = 0;
    uint32_t _expect_delay_length = 0;
    uint32_t _expect_delay_nesting = 0;

    volatile uint32_t _last_watchdog_pat_ms = 0;

    BinarySemaphore _timer_lock{true};
    BinarySemaphore _io_lock{true};
    Semaphore _sem;

    ServiceHooks _hooks;
    MonitorSink *_monitor_sink = nullptr;

    zk::Thread *_monitor_thread_ctx = nullptr;
    zk::Thread *_timer_thread_ctx = nullptr;
    zk::Thread *_rcout_thread_ctx = nullptr;
    zk::Thread *_rcin_thread_ctx = nullptr;
    zk::Thread *_io_thread_ctx = nullptr;
    zk::Thread *_storage_thread_ctx = nullptr;

    // Registers proc once in a list; false when the list is full.
    static bool add_proc(BinarySemaphore &lock, ZV_HAL::MemberProc *list, uint8_t &count, uint8_t max,
                         ZV_HAL::MemberProc proc);
    static void run_list(BinarySemaphore &lock, const ZV_HAL::MemberProc *list, const uint8_t &count);

    void wait_for_hal_initialized(uint32_t poll_us);
    void monitor_pass(uint8_t &log_wd_counter);
    void try_force_mutex();
    void send_text(uint8_t severity, const char *fmt, ...) ZV_FORMAT_PRINTF(3, 4);

    static void monitor_thread(void *arg);
    static void timer_thread(void *arg);
    static void rcout_thread(void *arg);
    static void rcin_thread(void *arg);
    static void io_thread(void *arg);
    static void storage_thread(void *arg);
    static void thread_create_trampoline(void *arg);
};

} // namespace ChibiOS
