/*
 * Counting and binary semaphores. A negative count is the number of waiting threads.
 */
#include "platform/kernel/host/kernel_private.h"

namespace zk {

using namespace impl;

// Semaphores keep one count for both free units and waiters, and pass a signal directly to the
// first waiter. The _s and _i forms only change state; the plain forms add a preemption point,
// where a woken higher thread takes over.
msg_t Semaphore::wait(uint32_t timeout_us)
{
    msg_t msg = wait_s(timeout_us);
    preemption_point_fast();
    return msg;
}

msg_t Semaphore::wait_s(uint32_t timeout_us)
{
    if (count > 0) {
        count--;
        return MSG_OK;
    }
    // Gives up before the count is touched.
    if (timeout_us == TIME_IMMEDIATE)
        return MSG_TIMEOUT;
    require_thread("Semaphore::wait");
    count--;
    Thread *t = g.current;
    queue_insert(waiters, t);
    t->wait_queue = &waiters;
    t->wait_object = this;
    return block(ThreadState::WAIT_SEMAPHORE, timeout_us);
}

void Semaphore::signal_i()
{
    // A result of zero or less means someone was waiting: -2 becomes -1 and one thread wakes.
    if (++count <= 0) {
        if (Thread *t = queue_pop(waiters))
            wake(t, MSG_OK);
    }
}

void Semaphore::signal()
{
    signal_i();
    preemption_point_fast();
}

void Semaphore::reset_i(int32_t n)
{
    // Overwrites the waiters' decrements too.
    count = n;
    while (Thread *t = queue_pop(waiters))
        wake(t, MSG_RESET);
}

void Semaphore::reset(int32_t n)
{
    reset_i(n);
    preemption_point_fast();
}

void BinarySemaphore::signal_i()
{
    // Caps the count at 1.
    if (sem.count < 1)
        sem.signal_i();
}

void BinarySemaphore::signal()
{
    signal_i();
    preemption_point_fast();
}

void BinarySemaphore::reset(bool taken)
{
    sem.reset(taken ? 0 : 1);
}

} // namespace zk
