/*
 * Kernel services the board code runs on: threads with fixed priorities, recursive mutexes
 * with priority inheritance, counting and binary semaphores, event flags, virtual timers,
 * heaps, the system lock and the 1 MHz time base.
 *
 * This header is the whole interface. It holds nothing of any one implementation: the host
 * build runs it on one virtual CPU (platform/kernel/host/), a chip port would run it on the
 * Cortex-M4. The control blocks below are plain data so that they can be placed statically;
 * only the implementation touches their fields.
 *
 * Conventions, as on a real-time kernel:
 *  - priorities 2..255, a higher number runs first; equal priorities run in the order they
 *    became ready; a thread runs until it blocks or a higher priority becomes ready;
 *  - functions ending in _s are called with the system lock held, _i from interrupt context
 *    or with the system lock held; all others from thread context with the lock free;
 *  - timeouts are in microseconds; TIME_IMMEDIATE polls, TIME_INFINITE waits for ever.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zk {

using prio_t = uint8_t;
using eventmask_t = uint32_t;
using eventflags_t = uint32_t;
using syssts_t = uint32_t;
using msg_t = int32_t;

constexpr prio_t PRIO_LOWEST = 2;
constexpr prio_t PRIO_HIGHEST = 255;

constexpr uint32_t TIME_IMMEDIATE = 0;
constexpr uint32_t TIME_INFINITE = 0xFFFFFFFFu;

// Wake-up messages returned by the blocking calls.
constexpr msg_t MSG_OK = 0;
constexpr msg_t MSG_TIMEOUT = -1;
constexpr msg_t MSG_RESET = -2;

// Byte pattern every thread stack is filled with, for stack-use watermarks.
constexpr uint32_t STACK_FILL = 0x55555555u;

struct Thread;
struct Mutex;

enum class ThreadState : uint8_t {
    READY,
    CURRENT,
    SLEEPING,
    SUSPENDED,
    WAIT_MUTEX,
    WAIT_SEMAPHORE,
    WAIT_EVENT,
    FINAL,
};

// Intrusive priority-ordered queue of waiting threads.
struct ThreadQueue {
    Thread *head = nullptr;
};

using ThreadFunction = void (*)(void *arg);

/*
 * Threads.
 */

// Creates a thread with a stack of its own (filled with STACK_FILL) and makes it ready.
// Returns null when no memory is left. The name is not copied.
Thread *thread_create(const char *name, size_t stack_bytes, prio_t prio, ThreadFunction fn, void *arg);
// Ends the calling thread; its stack is released by the kernel.
[[noreturn]] void thread_exit();
Thread *self();

// Changes the calling thread's base priority and returns the old one. An inherited
// priority stays in force until the mutex that lifted it is released.
prio_t set_priority(prio_t prio);
prio_t priority(const Thread *t);      // current, inherited priority included
prio_t base_priority(const Thread *t);
const char *name(const Thread *t);
void set_name(const char *name);       // for the calling thread; not copied
ThreadState state(const Thread *t);
// The mutex a thread waits on, or null.
Mutex *waiting_on(const Thread *t);

void sleep_us(uint32_t us);
void yield();

// One-thread suspension point, resumed from an interrupt or another thread.
struct ThreadReference {
    Thread *thread = nullptr;
};
msg_t suspend_timeout_s(ThreadReference &ref, uint32_t timeout_us);
void resume_i(ThreadReference &ref, msg_t msg);
void resume(ThreadReference &ref, msg_t msg);

// Registry walk over every live thread, the idle thread excepted.
Thread *registry_first();
Thread *registry_next(Thread *t);

// Stack of a thread: its lowest address, its size, and how many bytes from the bottom still
// hold the fill pattern (the stack never reached them).
const uint8_t *stack_base(const Thread *t);
size_t stack_size(const Thread *t);
size_t stack_unused(const Thread *t);
// The same for the interrupt stack.
size_t isr_stack_size();
size_t isr_stack_unused();

// Called when a thread's stack is found overrun.
void set_stack_overflow_hook(void (*hook)(Thread *t));

/*
 * Recursive mutex with priority inheritance.
 */
struct Mutex {
    Thread *owner = nullptr;
    ThreadQueue waiters;
    Mutex *next = nullptr;    // next mutex owned by the same thread
    uint32_t count = 0;       // recursion depth

    void lock();
    bool try_lock();
    void unlock();
    // Releases the mutex whatever its owner and depth, handing it to the first waiter:
    // the last resort against a deadlock.
    void force_release();
    Thread *get_owner() const { return owner; }
};

/*
 * Counting semaphore.
 */
struct Semaphore {
    int32_t count = 0;
    ThreadQueue waiters;

    explicit Semaphore(int32_t n = 0) : count(n) {}
    msg_t wait(uint32_t timeout_us = TIME_INFINITE);
    msg_t wait_s(uint32_t timeout_us);
    void signal();
    void signal_i();
    // Sets the count and wakes every waiter with MSG_RESET.
    void reset(int32_t n);
    void reset_i(int32_t n);
    int32_t get_count() const { return count; }
};

/*
 * Binary semaphore: taken or free; signals while free are not counted.
 */
struct BinarySemaphore {
    Semaphore sem;

    explicit BinarySemaphore(bool taken = true) : sem(taken ? 0 : 1) {}
    msg_t wait(uint32_t timeout_us = TIME_INFINITE) { return sem.wait(timeout_us); }
    msg_t wait_s(uint32_t timeout_us) { return sem.wait_s(timeout_us); }
    void signal();
    void signal_i();
    void reset(bool taken);
};

/*
 * Events: each thread has 32 pending event bits. A source broadcasts flags to its
 * registered listeners, each of which turns them into event bits of its thread.
 */
struct EventListener {
    EventListener *next = nullptr;
    Thread *listener = nullptr;
    eventmask_t events = 0;
    eventflags_t flags = 0;
    eventflags_t wanted = 0;
};

struct EventSource {
    EventListener *listeners = nullptr;

    void register_mask_with_flags(EventListener &l, eventmask_t events, eventflags_t wanted);
    void register_mask(EventListener &l, eventmask_t events) { register_mask_with_flags(l, events, ~0u); }
    void unregister(EventListener &l);
    void broadcast_flags(eventflags_t flags);
    void broadcast_flags_i(eventflags_t flags);
};

eventflags_t event_get_and_clear_flags(EventListener &l);
void event_signal(Thread *t, eventmask_t events);
void event_signal_i(Thread *t, eventmask_t events);
// Waits until any bit of mask is pending; returns and clears all pending bits of mask, or 0
// on timeout.
eventmask_t event_wait_any(eventmask_t mask, uint32_t timeout_us = TIME_INFINITE);
// Waits until any bit of mask is pending; returns and clears the lowest one, or 0 on timeout.
eventmask_t event_wait_one(eventmask_t mask, uint32_t timeout_us = TIME_INFINITE);
eventmask_t event_get_and_clear(eventmask_t mask);

/*
 * Virtual timers: a one-shot callback in interrupt context after a delay.
 */
using TimerCallback = void (*)(void *arg);

struct VirtualTimer {
    VirtualTimer *next = nullptr;
    uint64_t deadline_us = 0;
    TimerCallback callback = nullptr;
    void *arg = nullptr;
    bool armed = false;

    void set(uint32_t delay_us, TimerCallback cb, void *arg);
    void set_i(uint32_t delay_us, TimerCallback cb, void *arg);
    void reset();
    void reset_i();
    bool is_armed() const { return armed; }
};

/*
 * System lock and interrupt masking. The system lock masks the interrupts that may call the
 * kernel; it does not nest, the save/restore pair does.
 */
void sys_lock();
void sys_unlock();
void sys_lock_from_isr();
void sys_unlock_from_isr();
syssts_t sys_get_status_and_lock();
void sys_restore_status(syssts_t sts);
bool is_isr_context();
// Switches to a higher-priority thread made ready under the lock.
void reschedule_s();

/*
 * Time base: 1 MHz.
 */
uint64_t now_us64();
// The free-running 16-bit system timer counter.
uint16_t systimer_count();

/*
 * Heaps in memory blocks given by the caller. Allocations are aligned and zero-filled.
 */
struct Heap {
    uint8_t *base = nullptr;
    size_t size = 0;
    void *free_list = nullptr;
    Mutex lock;

    void init(void *block, size_t bytes);
    void *alloc(size_t bytes, size_t align = 8);
    // Free space in bytes; largest gets the largest free block.
    size_t free_space(size_t *largest = nullptr);
};
// Returns a block to the heap it came from.
void heap_free(void *p);

/*
 * Fatal stop of the whole system.
 */
[[noreturn]] void sys_halt(const char *reason);

} // namespace zk
