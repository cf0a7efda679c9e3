/*
 * The one clock, virtual timers and peripheral events.
 *
 * The clock counts nanoseconds so that the cost of a clock read in lock-step can stay far
 * below a microsecond; everything outside reads whole microseconds.
 */
#include <time.h>

#include "platform/kernel/host/kernel_private.h"

namespace zk {
namespace impl {

namespace {

// Saturates at NEVER instead of wrapping, so a huge deadline stays in the far future rather than
// turning into an early one.
inline uint64_t us_to_ns(uint64_t us)
{
    return us > NEVER / 1000 ? NEVER : us * 1000;
}

void event_remove(host::Event &e)
{
    // Walks the links rather than the nodes, so unlinking the head needs no special case.
    for (host::Event **pp = &g.events; *pp; pp = &(*pp)->next) {
        if (*pp == &e) {
            *pp = e.next;
            break;
        }
    }
    e.next = nullptr;
    e.pending = false;
}

} // namespace

int64_t host_monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void update_realtime_clock()
{
    if (g.cfg.mode != host::Mode::REALTIME || !g.running)
        return;
    int64_t elapsed = host_monotonic_ns() - g.rt_start_host_ns;
    uint64_t k = uint64_t(double(elapsed) * g.cfg.speedup);
    // The clock only moves forward: a scaled host time at or behind it changes nothing. At speedup
    // 2, 3 ms of host time gives 6,000,000 ns.
    if (k > g.now_ns)
        g.now_ns = k;
}

uint64_t now_us()
{
    return g.now_ns / 1000;
}

// Finds the earliest time that needs action: the end of the run, the first timer or the first
// event. Looking at the heads is enough because both lists are kept sorted by time.
void recompute_attention()
{
    uint64_t a = g.end_ns;
    if (g.timers) {
        uint64_t t = us_to_ns(g.timers->deadline_us);
        if (t < a)
            a = t;
    }
    if (g.events) {
        uint64_t t = us_to_ns(g.events->at_us);
        if (t < a)
            a = t;
    }
    // Zero is never later than the clock, so a pending overflow counts as due at once.
    if (g.overflow_pending)
        a = 0;
    g.attention_ns = a;
}

void timer_insert(VirtualTimer &vt, uint64_t deadline_us)
{
    vt.deadline_us = deadline_us;
    vt.armed = true;
    VirtualTimer **pp = &g.timers;
    // Passing equal deadlines keeps timers with the same deadline in the order they were armed.
    while (*pp && (*pp)->deadline_us <= deadline_us)
        pp = &(*pp)->next;
    vt.next = *pp;
    *pp = &vt;
    if (g.timers == &vt)
        recompute_attention();
}

void timer_remove(VirtualTimer &vt)
{
    // Must be noted before unlinking, which changes the head.
    bool was_head = g.timers == &vt;
    for (VirtualTimer **pp = &g.timers; *pp; pp = &(*pp)->next) {
        if (*pp == &vt) {
            *pp = vt.next;
            break;
        }
    }
    vt.next = nullptr;
    vt.armed = false;
    if (was_head)
        recompute_attention();
}

// Runs due events and timers merged in time order. Both heads are read afresh each round, so
// whatever a handler arms or cancels takes effect in the same pass.
void dispatch_due()
{
    g.in_isr = true;
    while (!g.stop_requested) {
        VirtualTimer *vt = g.timers;
        host::Event *e = g.events;
        bool vt_due = vt && us_to_ns(vt->deadline_us) <= g.now_ns;
        bool e_due = e && us_to_ns(e->at_us) <= g.now_ns;
        // On a tie the event goes first: with both at 500 µs, the event's handler runs before the
        // timer's callback.
        if (e_due && (!vt_due || e->at_us <= vt->deadline_us)) {
            // Unlinked and marked idle before its handler runs, so the handler may schedule the
            // same event again.
            g.events = e->next;
            e->next = nullptr;
            e->pending = false;
            if (g.hooks.on_event)
                g.hooks.on_event(now_us(), e);
            if (e->handler)
                e->handler(e->arg);
        } else if (vt_due) {
            g.timers = vt->next;
            vt->next = nullptr;
            vt->armed = false;
            if (vt->callback)
                vt->callback(vt->arg);
        } else {
            break;
        }
    }
    g.in_isr = false;
    recompute_attention();
}

void clear_timers_and_events()
{
    while (VirtualTimer *vt = g.timers) {
        g.timers = vt->next;
        vt->next = nullptr;
        vt->armed = false;
    }
    while (host::Event *e = g.events) {
        g.events = e->next;
        e->next = nullptr;
        e->pending = false;
    }
    g.attention_ns = NEVER;
}

} // namespace impl

using namespace impl;

uint64_t now_us64()
{
    // In lock-step each read by a thread costs time, so a loop polling the clock makes progress;
    // reads outside thread context are free.
    if (g.cfg.mode == host::Mode::REALTIME)
        update_realtime_clock();
    else if (thread_context())
        g.now_ns += g.cfg.time_read_cost_ns;
    preemption_point_fast();
    return g.now_ns / 1000;
}

uint16_t systimer_count()
{
    // Keeps the low 16 bits, so the count wraps every 65,536 µs: 65,540 reads as 4.
    return uint16_t(now_us64());
}

void VirtualTimer::set_i(uint32_t delay_us, TimerCallback cb, void *cb_arg)
{
    if (armed)
        timer_remove(*this);
    // Makes the delay count from the present in real time; lock-step leaves the clock alone.
    update_realtime_clock();
    callback = cb;
    arg = cb_arg;
    timer_insert(*this, now_us() + delay_us);
}

void VirtualTimer::set(uint32_t delay_us, TimerCallback cb, void *cb_arg)
{
    set_i(delay_us, cb, cb_arg);
}

void VirtualTimer::reset_i()
{
    if (armed)
        timer_remove(*this);
}

void VirtualTimer::reset()
{
    reset_i();
}

namespace host {

void schedule(Event &e, uint64_t at_us, void (*handler)(void *), void *arg)
{
    // An event has a single link, so it must leave the list before it is inserted again.
    if (e.pending)
        event_remove(e);
    e.at_us = at_us;
    e.seq = ++g.event_seq;
    e.handler = handler;
    e.arg = arg;
    e.pending = true;
    Event **pp = &g.events;
    while (*pp && (*pp)->at_us <= at_us)
        pp = &(*pp)->next;
    e.next = *pp;
    *pp = &e;
    if (g.events == &e)
        recompute_attention();
}

void cancel(Event &e)
{
    if (!e.pending)
        return;
    bool was_head = g.events == &e;
    event_remove(e);
    if (was_head)
        recompute_attention();
}

void consume_us(uint32_t us)
{
    if (!thread_context()) {
        // A handler's time in real time is the host's own.
        if (g.cfg.mode == Mode::LOCKSTEP)
            g.now_ns += uint64_t(us) * 1000;
        return;
    }
    if (g.cfg.mode == Mode::REALTIME) {
        update_realtime_clock();
        // The end is fixed up front, so time spent in other threads counts towards it, unlike in
        // lock-step below.
        uint64_t until = g.now_ns + uint64_t(us) * 1000;
        while (g.now_ns < until) {
            preemption_point_fast();
            // Sleeps no further than the next point of attention, unless the system lock is held.
            uint64_t wake = g.locked || until < g.attention_ns ? until : g.attention_ns;
            if (wake > g.now_ns) {
                // Converts to host time; the extra nanosecond keeps a truncated result from being
                // zero.
                int64_t host_ns = int64_t(double(wake - g.now_ns) / g.cfg.speedup) + 1;
                timespec ts{time_t(host_ns / 1000000000), long(host_ns % 1000000000)};
                nanosleep(&ts, nullptr);
            }
            update_realtime_clock();
        }
        preemption_point_fast();
        return;
    }
    // The thread's work goes on across interrupts and preemption: only its own CPU time
    // counts towards us.
    uint64_t remaining = uint64_t(us) * 1000;
    while (remaining > 0) {
        preemption_point_fast();
        uint64_t step = remaining;
        // Stops at the next point of attention: 100 µs of work with an event 30 µs away runs as
        // 30, then 70. One already due does not shorten the step, which would otherwise never
        // advance.
        if (!g.locked && g.attention_ns > g.now_ns && g.attention_ns - g.now_ns < step)
            step = g.attention_ns - g.now_ns;
        g.now_ns += step;
        remaining -= step;
    }
    preemption_point_fast();
}

} // namespace host
} // namespace zk
