/*
 * The virtual CPU: ready queue, blocking and waking, priority inheritance bookkeeping, the
 * kernel context's loop (interrupts and idle), and run/stop.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/kernel/host/kernel_private.h"

namespace zk {
namespace impl {

// Moves the single host thread of execution between kernel threads and the kernel loop. Blocking
// and waking change only thread state and queue links; the switch itself happens in switch_away,
// which jumps straight to the next ready thread or, when none is ready or something fell due, into
// kernel_main. That loop runs due work, picks a thread and idles when there is none. All of it
// works on g, which run() sets up before entering the loop and clears after a stop code is
// recorded.
State g;

namespace {

// Host margin below the kernel stack's scaled region: simulated peripherals run host code
// (sockets, files, the world) in interrupt context.
constexpr size_t KERNEL_STACK_MARGIN = 1024 * 1024;

// The list for prio must not be empty; callers pass a value that ready_top() returned.
inline Thread *ready_pop(int prio)
{
    Thread *t = g.ready_head[prio];
    ready_remove(t);
    return t;
}

void show_switch(Thread *to)
{
    // Returning to the same thread after a handler is not a switch, so it is neither counted nor
    // traced.
    if (to == g.last_shown)
        return;
    g.switches++;
    if (g.hooks.on_switch)
        g.hooks.on_switch(now_us(), g.last_shown, to);
    g.last_shown = to;
}

// From a thread into the kernel context. interrupted keeps the thread current so that the
// kernel returns to it (or preempts it) after running the handlers.
void enter_kernel(Thread *from, bool interrupted)
{
    // Must run while still on the thread's own stack, because the check looks at the current frame
    // address.
    check_stack(from);
    from->saved_locked = g.locked;
    // A thread that blocked or requeued itself is no longer current; the loop finds it again
    // through the ready queue, if at all.
    if (!interrupted)
        g.current = nullptr;
    g.locked = false;
    context_switch(from->ctx, g.kernel_ctx);
}

void resume_from_kernel(Thread *to)
{
    to->state = ThreadState::CURRENT;
    g.current = to;
    g.locked = to->saved_locked;
    show_switch(to);
    context_switch(g.kernel_ctx, to->ctx);
}

void request_stop(int code)
{
    // The first request wins; later codes are dropped.
    if (!g.stop_requested) {
        g.stop_requested = true;
        g.stop_code = code;
    }
}

void on_timeout(void *arg)
{
    Thread *t = static_cast<Thread *>(arg);
    switch (t->state) {
    case ThreadState::WAIT_SEMAPHORE: {
        Semaphore *s = static_cast<Semaphore *>(t->wait_object);
        // The waiter lowered the count when it queued, so leaving the queue gives that back: with
        // two waiters at -2, one timeout makes it -1.
        queue_remove(s->waiters, t);
        s->count++;
        break;
    }
    case ThreadState::SUSPENDED:
        // Empties the reference, so that a later resume_i finds no thread and does nothing.
        static_cast<ThreadReference *>(t->wait_object)->thread = nullptr;
        break;
    case ThreadState::SLEEPING:
    case ThreadState::WAIT_EVENT:
        break;
    // Mutex waits are started without a timeout, so they have no case here.
    default:
        return;
    }
    wake(t, MSG_TIMEOUT);
}

void idle_lockstep()
{
    uint64_t next = g.attention_ns;
    if (g.fd_count > 0) {
        // Outside peers are served between steps but never waited for. A poll costs about
        // as much as a whole step, so they are looked at every so often of host time.
        constexpr int64_t POLL_INTERVAL_NS = 200000;
        int64_t h = host_monotonic_ns();
        // When a handler ran, it may have scheduled events or woken threads, so the loop must look
        // again before time jumps.
        if ((next == NEVER || h - g.last_poll_host_ns >= POLL_INTERVAL_NS) && poll_fds(0))
            return;
    }
    if (next == NEVER) {
        request_stop(host::STOP_IDLE);
        return;
    }
    // The clock stops at the duration itself, not at the event beyond it: for 5 us end_ns is 5001,
    // and an event at 6000 ns leaves the clock at 5000.
    if (next >= g.end_ns) {
        if (g.now_ns < g.end_ns - 1)
            g.now_ns = g.end_ns - 1;
        request_stop(0);
        return;
    }
    if (next > g.now_ns)
        g.now_ns = next;
}

void idle_realtime()
{
    update_realtime_clock();
    if (g.now_ns >= g.attention_ns)
        return;
    if (g.attention_ns == NEVER && g.fd_count == 0) {
        request_stop(host::STOP_IDLE);
        return;
    }
    // With no deadline but watched descriptors, the poll waits for ever.
    int64_t wait = -1;
    if (g.attention_ns != NEVER) {
        // Converts kernel time to host time: 3000000 ns ahead at speedup 2 waits 1500001 ns. The
        // extra nanosecond makes up for truncation, and the cap keeps the conversion within
        // int64_t.
        double host_ns = double(g.attention_ns - g.now_ns) / g.cfg.speedup;
        wait = host_ns > 1e15 ? int64_t(1e15) : int64_t(host_ns) + 1;
    }
    poll_fds(wait);
}

void kernel_main(void *)
{
    for (;;) {
        // Comes before the reaping, since an exited thread may still have an overrun to report and
        // the hook receives its Thread.
        report_overflows();
        reap_zombies();
        if (!g.stop_requested) {
            update_realtime_clock();
            if (g.now_ns >= g.end_ns)
                request_stop(0);
            else
                dispatch_due();
        }
        // A handler run by dispatch_due may have asked for the stop, so this is tested after it
        // and before any thread is resumed.
        if (g.stop_requested)
            context_switch(g.kernel_ctx, g.host_ctx);  // never resumed

        int top = ready_top();
        Thread *cur = g.current;
        // A thread is still current only if it was interrupted. It goes on unless a strictly
        // higher one is ready, and then keeps its place ahead of its equals.
        if (cur != nullptr) {
            Thread *to = cur;
            if (top > int(cur->prio)) {
                ready_push_front(cur);
                to = ready_pop(top);
            }
            resume_from_kernel(to);
            continue;
        }
        if (top >= 0) {
            resume_from_kernel(ready_pop(top));
            continue;
        }
        show_switch(nullptr);
        if (g.cfg.mode == host::Mode::LOCKSTEP)
            idle_lockstep();
        else
            idle_realtime();
    }
}

} // namespace

// Used for threads that were woken, created, yielded or changed priority: they line up behind
// their equals. The list is chosen by t->prio, which must not change while t is linked.
void ready_push_back(Thread *t)
{
    prio_t p = t->prio;
    t->state = ThreadState::READY;
    t->rq_next = nullptr;
    t->rq_prev = g.ready_tail[p];
    if (t->rq_prev)
        t->rq_prev->rq_next = t;
    else
        g.ready_head[p] = t;
    g.ready_tail[p] = t;
    g.ready_bits[p >> 6] |= uint64_t(1) << (p & 63);
}

// Used for preempted threads, which have not given up their turn and so run before others of the
// same priority.
void ready_push_front(Thread *t)
{
    prio_t p = t->prio;
    t->state = ThreadState::READY;
    t->rq_prev = nullptr;
    t->rq_next = g.ready_head[p];
    if (t->rq_next)
        t->rq_next->rq_prev = t;
    else
        g.ready_tail[p] = t;
    g.ready_head[p] = t;
    g.ready_bits[p >> 6] |= uint64_t(1) << (p & 63);
}

void ready_remove(Thread *t)
{
    prio_t p = t->prio;
    if (t->rq_prev)
        t->rq_prev->rq_next = t->rq_next;
    else
        g.ready_head[p] = t->rq_next;
    if (t->rq_next)
        t->rq_next->rq_prev = t->rq_prev;
    else
        g.ready_tail[p] = t->rq_prev;
    t->rq_next = t->rq_prev = nullptr;
    // The bit must be cleared with the last thread, or ready_top() would name an empty list.
    if (g.ready_head[p] == nullptr)
        g.ready_bits[p >> 6] &= ~(uint64_t(1) << (p & 63));
}

int ready_top()
{
    for (int w = 3; w >= 0; w--) {
        // The highest set bit gives the priority. For 70, bit 6 of word 1 is set, clzll returns
        // 57, and 64 + 63 - 57 = 70.
        if (g.ready_bits[w])
            return w * 64 + 63 - __builtin_clzll(g.ready_bits[w]);
    }
    return -1;
}

void queue_insert(ThreadQueue &q, Thread *t)
{
    Thread **pp = &q.head;
    // Passing equals as well keeps them first come, first served: 40 put into 50, 40, 30 lands
    // just before 30.
    while (*pp && (*pp)->prio >= t->prio)
        pp = &(*pp)->wq_next;
    t->wq_next = *pp;
    *pp = t;
}

// Does nothing when t is not in the queue.
void queue_remove(ThreadQueue &q, Thread *t)
{
    for (Thread **pp = &q.head; *pp; pp = &(*pp)->wq_next) {
        if (*pp == t) {
            *pp = t->wq_next;
            t->wq_next = nullptr;
            return;
        }
    }
}

Thread *queue_pop(ThreadQueue &q)
{
    Thread *t = q.head;
    if (t) {
        q.head = t->wq_next;
        t->wq_next = nullptr;
    }
    return t;
}

void switch_away()
{
    Thread *from = g.current;
    int top = ready_top();
    if (top < 0 || g.now_ns >= g.attention_ns) {
        // Idle, or something fell due: the kernel context decides.
        enter_kernel(from, false);
        return;
    }
    Thread *to = ready_pop(top);
    // The caller had requeued itself and is still first, so no context changes; only the READY
    // state set by the push has to be undone.
    if (to == from) {
        from->state = ThreadState::CURRENT;
        return;
    }
    check_stack(from);
    from->saved_locked = g.locked;
    to->state = ThreadState::CURRENT;
    g.current = to;
    // The lock state travels with the thread: from gets its own back when it is resumed.
    g.locked = to->saved_locked;
    show_switch(to);
    context_switch(from->ctx, to->ctx);
}

msg_t block(ThreadState st, uint32_t timeout_us)
{
    Thread *t = g.current;
    t->state = st;
    if (timeout_us != TIME_INFINITE) {
        // Brings the clock up to date first, so that the timeout counts from now and not from the
        // last clock reading.
        update_realtime_clock();
        t->timeout.callback = &on_timeout;
        t->timeout.arg = t;
        timer_insert(t->timeout, now_us() + timeout_us);
    }
    switch_away();
    // Whoever called wake() stored the message before making the thread ready.
    return t->wake_msg;
}

void wake(Thread *t, msg_t msg)
{
    // A timer left armed could fire during a later, unrelated wait of the same thread.
    if (t->timeout.armed)
        timer_remove(t->timeout);
    t->wait_queue = nullptr;
    t->wait_object = nullptr;
    t->wake_msg = msg;
    // Only queues the thread. The caller has to reach a preemption point for a higher one to take
    // over.
    ready_push_back(t);
}

void update_priority(Thread *t)
{
    while (t != nullptr) {
        prio_t p = t->base_prio;
        // Looking at the head alone is enough, because wait queues are sorted by priority.
        for (Mutex *m = t->owned; m; m = m->next) {
            if (m->waiters.head && m->waiters.head->prio > p)
                p = m->waiters.head->prio;
        }
        // An unchanged priority cannot affect anyone further along the chain, so the walk ends
        // here.
        if (p == t->prio)
            return;
        // A queued thread has to be unlinked under its old priority and inserted under the new
        // one, since both kinds of queue are ordered by it.
        if (t->state == ThreadState::READY) {
            ready_remove(t);
            t->prio = p;
            ready_push_back(t);
        } else if (t->wait_queue != nullptr) {
            queue_remove(*t->wait_queue, t);
            t->prio = p;
            queue_insert(*t->wait_queue, t);
        } else {
            t->prio = p;
        }
        if (t->state != ThreadState::WAIT_MUTEX)
            return;
        // Example: A (60) waits for B (20), which waits for C (10). B rises to 60 and moves up in
        // its queue, then the loop raises C to 60 as well.
        t = static_cast<Mutex *>(t->wait_object)->owner;
    }
}

void reschedule_threads()
{
    Thread *cur = g.current;
    if (cur == nullptr || g.in_isr)
        return;
    // Equal priority does not preempt; equals take turns only when a thread blocks or yields.
    if (ready_top() <= int(cur->prio))
        return;
    ready_push_front(cur);
    switch_away();
}

void preemption_point()
{
    Thread *cur = g.current;
    if (cur == nullptr || g.in_isr || g.locked)
        return;
    if (g.now_ns >= g.attention_ns) {
        // Due handlers run first, as they may wake a thread; the kernel loop then makes the choice
        // between threads.
        enter_kernel(cur, true);
        return;
    }
    reschedule_threads();
}

void require_thread(const char *what)
{
    if (!thread_context()) {
        char text[160];
        snprintf(text, sizeof text, "%s called outside a kernel thread", what);
        sys_halt(text);
    }
}

} // namespace impl

using namespace impl;

/*
 * System lock. The lock belongs to the running thread and is switched with it, so a thread
 * that blocks inside an _s call leaves the CPU unlocked for the others.
 */
void sys_lock()
{
    if (!g.in_isr)
        g.locked = true;
}

void sys_unlock()
{
    if (g.in_isr)
        return;
    g.locked = false;
    // Catches up on events and wakeups that were held back while the lock was taken.
    preemption_point_fast();
}

// Handlers never nest and never run under the lock, so there is nothing more to mask.
void sys_lock_from_isr() {}
void sys_unlock_from_isr() {}

syssts_t sys_get_status_and_lock()
{
    // Handlers get 2, which leaves bit 0 clear; the lock is not touched in either direction from a
    // handler.
    if (g.in_isr)
        return 2;
    syssts_t sts = g.locked ? 1 : 0;
    g.locked = true;
    return sts;
}

void sys_restore_status(syssts_t sts)
{
    // Bit 0 means the lock was already held at the matching call, so an inner pair leaves it held
    // and the outermost one releases it.
    if (g.in_isr || (sts & 1))
        return;
    g.locked = false;
    preemption_point_fast();
}

bool is_isr_context()
{
    return g.in_isr;
}

void reschedule_s()
{
    reschedule_threads();
}

void sys_halt(const char *reason)
{
    // _exit() does not flush stdio buffers, so pending output has to be written here.
    fflush(nullptr);
    fprintf(stderr, "halt: %s\n", reason ? reason : "");
    fflush(stderr);
    _exit(host::HALT_EXIT_CODE);
}

namespace host {

int run(const Config &config, ThreadFunction main_fn, void *arg, size_t main_stack_bytes, prio_t main_prio)
{
    if (g.running)
        sys_halt("kernel run started while one is running");

    // Events scheduled and descriptors watched before the run are kept; the rest starts afresh.
    g.cfg = config;
    if (g.cfg.stack_scale == 0)
        g.cfg.stack_scale = 1;
    if (!(g.cfg.speedup > 0.0))
        g.cfg.speedup = 1.0;
    // Has to be set before the main thread is created, because thread_create refuses to work
    // outside a run.
    g.running = true;
    g.in_isr = false;
    g.locked = false;
    g.current = nullptr;
    g.last_shown = nullptr;
    g.now_ns = 0;
    // The added nanosecond lets events that fall exactly on the duration still run.
    g.end_ns = config.duration_us ? config.duration_us * 1000 + 1 : NEVER;
    g.rt_start_host_ns = host_monotonic_ns();
    g.stop_requested = false;
    g.stop_code = 0;
    g.switches = 0;
    g.overflow_pending = false;
    g.last_poll_host_ns = 0;

    // Scaled like thread stacks and rounded up to 16 bytes: 2048 at scale 8 gives 16384.
    size_t isr_scaled = (config.isr_stack_bytes * g.cfg.stack_scale + 15) & ~size_t(15);
    if (!stack_allocate(g.kernel_stack, isr_scaled, KERNEL_STACK_MARGIN))
        sys_halt("no memory for the kernel stack");
    size_t guard = size_t(sysconf(_SC_PAGESIZE));
    context_init(g.kernel_ctx, g.kernel_stack.map + guard, g.kernel_stack.map_bytes - guard, &kernel_main, nullptr);

    if (thread_create("main", main_stack_bytes, main_prio, main_fn, arg) == nullptr)
        sys_halt("no memory for the main thread");
    recompute_attention();

    // Returns here only when kernel_main switches back after a stop request.
    context_switch(g.host_ctx, g.kernel_ctx);

    clear_timers_and_events();  // first: thread timeouts are timers inside the threads
    destroy_all_threads();
    stack_release(g.kernel_stack);
    g.current = nullptr;
    g.last_shown = nullptr;
    g.in_isr = false;
    g.locked = false;
    // The hook lasts for one run, unlike the trace hooks.
    g.overflow_hook = nullptr;
    g.running = false;
    g.attention_ns = NEVER;
    // Threads that were ready at the stop are still linked here although their memory is gone, so
    // the queues are emptied by hand.
    for (int w = 0; w < 4; w++)
        g.ready_bits[w] = 0;
    for (int p = 0; p < 256; p++)
        g.ready_head[p] = g.ready_tail[p] = nullptr;
    return g.stop_code;
}

void stop(int code)
{
    if (!g.running)
        return;
    request_stop(code);
    // From a handler the request is only recorded, and the kernel loop sees it once the handler
    // returns.
    if (thread_context())
        enter_kernel(g.current, true);  // the kernel ends the run from there
}

bool running()
{
    return g.running;
}

const Config &config()
{
    return g.cfg;
}

void set_trace_hooks(const TraceHooks &hooks)
{
    g.hooks = hooks;
}

uint64_t context_switch_count()
{
    return g.switches;
}

} // namespace host
} // namespace zk
