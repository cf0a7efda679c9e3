/*
 * Recursive mutexes with priority inheritance. A released mutex passes straight to its first
 * waiter, so a woken waiter returns from lock() as the owner.
 */
#include "platform/kernel/host/kernel_private.h"

namespace zk {
namespace impl {

namespace {

void take(Mutex &m, Thread *t)
{
    m.owner = t;
    m.count = 1;
    m.next = t->owned;
    t->owned = &m;
}

// Takes m from its owner, whatever the depth, and hands it to the first waiter.
void release(Mutex &m)
{
    Thread *old = m.owner;
    for (Mutex **pp = &old->owned; *pp; pp = &(*pp)->next) {
        if (*pp == &m) {
            *pp = m.next;
            break;
        }
    }
    m.next = nullptr;
    m.owner = nullptr;
    m.count = 0;
    if (Thread *w = queue_pop(m.waiters)) {
        take(m, w);
        wake(w, MSG_OK);
        update_priority(w);
    }
    update_priority(old);
}

} // namespace

void release_owned_mutexes(Thread *t)
{
    while (t->owned)
        release(*t->owned);
}

} // namespace impl

using namespace impl;

// Outside a kernel run there is one context only: the depth is all there is to keep.
void Mutex::lock()
{
    if (!g.running) {
        count++;
        return;
    }
    require_thread("Mutex::lock");
    Thread *t = g.current;
    if (owner == t) {
        count++;
        return;
    }
    if (owner == nullptr) {
        take(*this, t);
        return;
    }
    queue_insert(waiters, t);
    t->wait_queue = &waiters;
    t->wait_object = this;
    t->state = ThreadState::WAIT_MUTEX;
    update_priority(owner);
    block(ThreadState::WAIT_MUTEX, TIME_INFINITE);
}

bool Mutex::try_lock()
{
    if (!g.running) {
        count++;
        return true;
    }
    Thread *t = g.current;
    if (t == nullptr || g.in_isr)
        return false;
    if (owner == t) {
        count++;
        return true;
    }
    if (owner != nullptr)
        return false;
    take(*this, t);
    return true;
}

void Mutex::unlock()
{
    if (!g.running) {
        if (count > 0)
            count--;
        return;
    }
    // A mutex forced away from this thread is no longer its to release.
    if (owner == nullptr || owner != g.current)
        return;
    if (--count > 0)
        return;
    release(*this);
    preemption_point_fast();
}

void Mutex::force_release()
{
    if (owner == nullptr)
        return;
    release(*this);
    preemption_point_fast();
}

} // namespace zk
