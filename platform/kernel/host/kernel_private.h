/*
 * Inner state of the host kernel, shared by its source files only.
 *
 * One host thread runs everything. Kernel threads are user-space contexts on stacks of their
 * own; the kernel context (its own stack too) runs the idle loop, the peripheral event
 * handlers and the virtual timer callbacks, which is what "interrupt context" means here.
 * Nothing runs concurrently, so the kernel's own data needs no locking: handlers only ever
 * run at the preemption points below, never inside a kernel operation.
 */
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/kernel/host/context.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/kernel/kernel.h"

namespace zk {

struct Thread {
    // Ready queue (doubly linked, one list per priority).
    Thread *rq_next = nullptr;
    Thread *rq_prev = nullptr;
    // Wait queue (priority ordered) and what the thread waits on.
    Thread *wq_next = nullptr;
    ThreadQueue *wait_queue = nullptr;
    void *wait_object = nullptr;  // Mutex, Semaphore or ThreadReference by state

    prio_t prio = PRIO_LOWEST;       // effective, inheritance included
    prio_t base_prio = PRIO_LOWEST;
    ThreadState state = ThreadState::READY;
    bool saved_locked = false;       // system lock state while switched out
    bool overflow_seen = false;      // found overrun, hook not called yet
    bool overflow_reported = false;
    msg_t wake_msg = MSG_OK;
    VirtualTimer timeout;
    Mutex *owned = nullptr;          // mutexes held, linked through Mutex::next

    eventmask_t events_pending = 0;
    eventmask_t events_waited = 0;

    const char *name = nullptr;
    Thread *reg_next = nullptr;
    Thread *reg_prev = nullptr;
    ThreadFunction fn = nullptr;
    void *arg = nullptr;

    // Stack: [map, map + map_bytes) is the whole mapping (guard page, host margin, the
    // scaled region); [scaled, scaled + scaled_bytes) is what the figures are read from.
    uint8_t *map = nullptr;
    size_t map_bytes = 0;
    uint8_t *scaled = nullptr;
    size_t scaled_bytes = 0;
    size_t requested_bytes = 0;

    impl::Context ctx;
};

namespace impl {

constexpr uint64_t NEVER = ~uint64_t(0);

// Memory for a stack: a guard page, then `margin` bytes for host frames, then the region
// scaled from the target's size, which alone is filled with STACK_FILL.
struct StackMemory {
    uint8_t *map = nullptr;
    size_t map_bytes = 0;
    uint8_t *scaled = nullptr;
    size_t scaled_bytes = 0;
};
bool stack_allocate(StackMemory &m, size_t scaled_bytes, size_t margin);
void stack_release(StackMemory &m);
// Bytes from the bottom of the scaled region that still hold the fill pattern.
size_t stack_untouched(const uint8_t *scaled, size_t scaled_bytes);

struct FdWatch {
    int fd;
    short events;
    host::FdHandler handler;
    void *arg;
};

struct State {
    host::Config cfg;
    bool running = false;
    bool in_isr = false;
    bool locked = false;          // system lock of the running thread
    Thread *current = nullptr;    // running (or interrupted) thread; null while idle
    Thread *last_shown = nullptr; // last thread reported to the switch trace

    uint64_t now_ns = 0;
    uint64_t end_ns = NEVER;      // first instant past the run's duration
    uint64_t attention_ns = NEVER; // earliest time the kernel context must run
    int64_t rt_start_host_ns = 0;

    // Ready queue: a FIFO per priority and a bitmap of the non-empty ones.
    uint64_t ready_bits[4] = {0, 0, 0, 0};
    Thread *ready_head[256] = {};
    Thread *ready_tail[256] = {};

    VirtualTimer *timers = nullptr;   // by deadline, FIFO among equals
    host::Event *events = nullptr;    // by time, then sequence
    uint64_t event_seq = 0;

    Thread *registry_head = nullptr;
    Thread *registry_tail = nullptr;
    Thread *zombies = nullptr;        // exited, stacks not yet released (linked by reg_next)
    bool overflow_pending = false;

    Context host_ctx;                 // run()'s own stack
    Context kernel_ctx;
    StackMemory kernel_stack;

    bool stop_requested = false;
    int stop_code = 0;
    uint64_t switches = 0;
    host::TraceHooks hooks;
    void (*overflow_hook)(Thread *) = nullptr;

    FdWatch *fds = nullptr;
    size_t fd_count = 0;
    size_t fd_capacity = 0;
    ::pollfd *pollfds = nullptr;
    size_t pollfd_capacity = 0;
    int64_t last_poll_host_ns = 0;
};

extern State g;

inline bool thread_context() { return g.current != nullptr && !g.in_isr; }

// Ready queue.
void ready_push_back(Thread *t);
void ready_push_front(Thread *t);
void ready_remove(Thread *t);
int ready_top();  // highest ready priority, -1 when none

// Wait queues ordered by priority, FIFO among equals.
void queue_insert(ThreadQueue &q, Thread *t);
void queue_remove(ThreadQueue &q, Thread *t);
Thread *queue_pop(ThreadQueue &q);

// Blocks the calling thread in state st until woken or timeout_us passes (TIME_INFINITE
// waits for ever). The caller has already queued it where it waits. Returns the message.
msg_t block(ThreadState st, uint32_t timeout_us);
// Wakes a blocked thread with msg (the caller has taken it off its wait queue).
void wake(Thread *t, msg_t msg);
// Recomputes a thread's effective priority from its base and the waiters of the mutexes it
// holds, moves it in whatever queue it is in and carries the change along the owner chain.
void update_priority(Thread *t);

// Gives the CPU away from the calling thread, which has blocked or been put back in the
// ready queue; returns when it runs again.
void switch_away();
// Switches to a higher ready thread if there is one (allowed under the system lock).
void reschedule_threads();
// Unless the lock is held: runs what fell due, then switches to a higher ready thread.
void preemption_point();
// The same, with the common nothing-to-do case inline.
inline void preemption_point_fast()
{
    if (g.current == nullptr || g.in_isr || g.locked)
        return;
    if (g.now_ns >= g.attention_ns || ready_top() > int(g.current->prio))
        preemption_point();
}
// Halts unless the caller may block (a thread, not a handler).
void require_thread(const char *what);

// Time.
void update_realtime_clock();
uint64_t now_us();
void recompute_attention();
void timer_insert(VirtualTimer &vt, uint64_t deadline_us);
void timer_remove(VirtualTimer &vt);
// Runs every event and timer that fell due, in interrupt context.
void dispatch_due();
void clear_timers_and_events();

// Host descriptors: polls them (timeout_ns < 0 waits for ever) and runs the handlers.
// Returns whether any handler ran.
bool poll_fds(int64_t timeout_ns);
int64_t host_monotonic_ns();

// Threads.
void release_owned_mutexes(Thread *t);
void reap_zombies();
void destroy_all_threads();
void check_stack(Thread *t);
void report_overflows();

} // namespace impl
} // namespace zk
