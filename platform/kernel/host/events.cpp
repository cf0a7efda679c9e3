/*
 * Event flags: 32 pending bits per thread, and sources that broadcast flags to listeners.
 */
#include "platform/kernel/host/kernel_private.h"

namespace zk {

using namespace impl;

namespace {

// Takes bits out of the current thread's pending set, blocking first if none in mask is there. A
// zero result means nothing was taken; outside a thread, only an immediate poll is accepted and it
// yields zero.
eventmask_t wait_events(eventmask_t mask, uint32_t timeout_us, bool lowest_only)
{
    if (!thread_context()) {
        if (timeout_us != TIME_IMMEDIATE)
            require_thread("event wait");
        return 0;
    }
    Thread *t = g.current;
    eventmask_t m = t->events_pending & mask;
    if (m == 0) {
        if (timeout_us == TIME_IMMEDIATE)
            return 0;
        // Must be set before blocking, because event_signal_i compares new bits with it to decide
        // whether to wake this thread.
        t->events_waited = mask;
        if (block(ThreadState::WAIT_EVENT, timeout_us) != MSG_OK)
            return 0;
        m = t->events_pending & mask;
    }
    // Keeps the lowest set bit: 0b1100 becomes 0b0100. Only returned bits are cleared below, so
    // 0b1000 stays pending for a later wait.
    if (lowest_only)
        m &= ~m + 1;
    t->events_pending &= ~m;
    return m;
}

} // namespace

void EventSource::register_mask_with_flags(EventListener &l, eventmask_t events, eventflags_t wanted)
{
    // Signals go to the thread that registers. The listener is linked in place, so it must outlive
    // its registration and must not be linked already.
    l.listener = g.current;
    l.events = events;
    l.flags = 0;
    l.wanted = wanted;
    l.next = listeners;
    listeners = &l;
}

void EventSource::unregister(EventListener &l)
{
    for (EventListener **pp = &listeners; *pp; pp = &(*pp)->next) {
        if (*pp == &l) {
            *pp = l.next;
            l.next = nullptr;
            return;
        }
    }
}

void EventSource::broadcast_flags_i(eventflags_t flags)
{
    for (EventListener *l = listeners; l; l = l->next) {
        // Flags are stored even when they don't signal. With wanted 0x2, a broadcast of 0x1 stays
        // silent; a following 0x2 signals, and the listener then reads 0x3. A broadcast of zero
        // signals everyone.
        l->flags |= flags;
        if (flags == 0 || (flags & l->wanted) != 0)
            event_signal_i(l->listener, l->events);
    }
}

void EventSource::broadcast_flags(eventflags_t flags)
{
    broadcast_flags_i(flags);
    preemption_point_fast();
}

eventflags_t event_get_and_clear_flags(EventListener &l)
{
    eventflags_t f = l.flags;
    l.flags = 0;
    return f;
}

void event_signal_i(Thread *t, eventmask_t events)
{
    if (t == nullptr)
        return;
    t->events_pending |= events;
    // A thread waiting for other bits, or not waiting, sleeps or runs on; the bits stay pending
    // until taken.
    if (t->state == ThreadState::WAIT_EVENT && (t->events_pending & t->events_waited) != 0)
        wake(t, MSG_OK);
}

void event_signal(Thread *t, eventmask_t events)
{
    event_signal_i(t, events);
    preemption_point_fast();
}

eventmask_t event_wait_any(eventmask_t mask, uint32_t timeout_us)
{
    eventmask_t m = wait_events(mask, timeout_us, false);
    preemption_point_fast();
    return m;
}

eventmask_t event_wait_one(eventmask_t mask, uint32_t timeout_us)
{
    eventmask_t m = wait_events(mask, timeout_us, true);
    preemption_point_fast();
    return m;
}

eventmask_t event_get_and_clear(eventmask_t mask)
{
    Thread *t = g.current;
    // Keeps a handler from consuming the bits of whichever thread is current.
    if (t == nullptr || g.in_isr)
        return 0;
    eventmask_t m = t->events_pending & mask;
    t->events_pending &= ~m;
    return m;
}

} // namespace zk
