/*
 * Host side of the kernel: what the simulated microcontroller, the world and the host program
 * need to drive the one virtual CPU. Nothing above platform/mcu/ includes this.
 *
 * Time is the kernel's own 64-bit clock. In lock-step mode it stands still while a thread
 * runs and jumps to the next event when every thread is blocked; in real-time mode it follows
 * the host's monotonic clock times a speed-up factor. Every time read from a thread is a
 * preemption point and, in lock-step, costs a small fixed amount of virtual time, so that a
 * busy-wait on the clock ends and events that fall due interrupt the thread.
 */
#pragma once

#include "platform/kernel/kernel.h"

namespace zk {
namespace host {

enum class Mode : uint8_t { LOCKSTEP, REALTIME };

struct Config {
    Mode mode = Mode::LOCKSTEP;
    double speedup = 1.0;            // real-time mode only
    uint64_t duration_us = 0;        // stop after this much kernel time; 0 runs for ever
    uint32_t time_read_cost_ns = 100; // lock-step cost of one clock read from a thread
    uint32_t stack_scale = 8;        // host frames are larger than the target's
    size_t isr_stack_bytes = 2048;   // size the interrupt stack is checked against
};

// Stop code of run() when nothing could ever run again: every thread blocked for ever or
// gone, and no timer or event left (in lock-step a watched descriptor is not waited for; in
// real time it is, and the run goes on while one is watched).
constexpr int STOP_IDLE = 3;
// Exit status of the process after sys_halt.
constexpr int HALT_EXIT_CODE = 70;

// Runs the kernel: creates the main thread with fn, then schedules until stop() or the
// duration ends. Returns the stop code (0 when the duration ended). May be called again
// after it returned, for a fresh run (unit tests).
// The clock starts at 0. Events scheduled and descriptors watched before the run are kept.
// On return every thread is gone, timers and events are disarmed, and kernel objects still
// held or waited on are left free and without waiters (event listeners excepted); trace
// hooks and watched descriptors stay; now_us64() reads the time the run ended at.
int run(const Config &config, ThreadFunction main_fn, void *arg, size_t main_stack_bytes, prio_t main_prio);
// Ends run() with the given code once the calling thread or interrupt yields to the kernel.
// A thread yields at once: the call does not return to it.
void stop(int code);
bool running();
const Config &config();

/*
 * Peripheral events ("interrupts"): a handler that runs on the virtual CPU at a virtual
 * time, between thread runs, never while the system lock is held. Handlers may call the _i
 * functions of the kernel interface.
 */
struct Event {
    Event *next = nullptr;
    uint64_t at_us = 0;
    uint64_t seq = 0;
    void (*handler)(void *arg) = nullptr;
    void *arg = nullptr;
    bool pending = false;
};
// Schedules (or moves) an event; a time in the past runs it at the next chance. Events at
// the same time run in the order they were scheduled. Callable from threads and handlers.
void schedule(Event &e, uint64_t at_us, void (*handler)(void *), void *arg);
void cancel(Event &e);

/*
 * Host I/O: the idle step polls these descriptors (with the time to the next event as its
 * timeout in real-time mode, without waiting in lock-step) and calls the handler, in
 * interrupt context, when one is ready.
 */
using FdHandler = void (*)(void *arg, int fd, short revents);
bool watch_fd(int fd, short events, FdHandler handler, void *arg);
void change_fd_events(int fd, short events);
void unwatch_fd(int fd);

// Lets the running thread use up virtual CPU time (models, and tests of code that takes time).
void consume_us(uint32_t us);

// Called at every context switch and every event, for traces.
struct TraceHooks {
    void (*on_switch)(uint64_t now_us, const Thread *from, const Thread *to) = nullptr;
    void (*on_event)(uint64_t now_us, const Event *e) = nullptr;
};
void set_trace_hooks(const TraceHooks &hooks);

uint64_t context_switch_count();

} // namespace host
} // namespace zk
