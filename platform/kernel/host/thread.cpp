/*
 * Threads: creation on stacks of their own, exit, the registry, sleeping and suspension, and
 * the stack figures.
 *
 * A stack is the target's size times Config::stack_scale, filled with STACK_FILL, with a
 * large unfilled margin and a guard page below it: host library frames may run deeper than
 * the scaled figure allows, and that must show as an overrun in the figures, not as memory
 * corruption.
 */
#include <initializer_list>
#include <new>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/kernel/host/kernel_private.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Gives each thread a mapped stack and a registry entry, and carries it from creation to release.
// An exiting thread still stands on its own stack, so thread_exit only moves it to the zombie
// list, and reap_zombies frees it later from another stack. Sleeping and suspending go through
// block() and wake(). Stack use is measured by how much of the fill pattern survives, and overruns
// noticed at a switch are reported later from the kernel loop.
#define ZK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zk {
namespace impl {

namespace {

constexpr size_t THREAD_STACK_MARGIN = 256 * 1024;

size_t page_size()
{
    static size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

// Returning from the thread function is the same as calling thread_exit.
void thread_entry(void *arg)
{
    Thread *t = static_cast<Thread *>(arg);
    t->fn(t->arg);
    thread_exit();
}

void registry_unlink(Thread *t)
{
    if (t->reg_prev)
        t->reg_prev->reg_next = t->reg_next;
    else
        g.registry_head = t->reg_next;
    if (t->reg_next)
        t->reg_next->reg_prev = t->reg_prev;
    else
        g.registry_tail = t->reg_prev;
    // Cleared because the zombie list uses reg_next again.
    t->reg_next = t->reg_prev = nullptr;
}

void destroy(Thread *t)
{
    StackMemory m{t->map, t->map_bytes, t->scaled, t->scaled_bytes};
    stack_release(m);
    delete t;
}

} // namespace

bool stack_allocate(StackMemory &m, size_t scaled_bytes, size_t margin)
{
    size_t page = page_size();
    // Rounds up to whole pages. With 4096-byte pages, a 262144-byte margin and 16384 scaled bytes,
    // the body is 278528 and the mapping one page more.
    size_t body = (margin + scaled_bytes + page - 1) & ~(page - 1);
    size_t total = page + body;
    void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED)
        return false;
    // Frames abandoned on a stack of an earlier run may have left their poison here.
    ZK_UNPOISON(p, total);
    m.map = static_cast<uint8_t *>(p);
    m.map_bytes = total;
    mprotect(m.map, page, PROT_NONE);
    m.scaled_bytes = scaled_bytes;
    // The scaled region sits at the top end, where a downward-growing stack starts; deeper frames
    // then run into the margin and finally the guard page.
    m.scaled = m.map + total - scaled_bytes;
    memset(m.scaled, 0x55, scaled_bytes);
    return true;
}

void stack_release(StackMemory &m)
{
    // An empty descriptor is accepted, and the reset below makes a second release harmless.
    if (m.map) {
        ZK_UNPOISON(m.map, m.map_bytes);
        munmap(m.map, m.map_bytes);
    }
    m = StackMemory{};
}

// Counts upward from the deepest end in 8-byte steps, then byte by byte to the exact edge: 21
// intact bytes are two words and five single bytes.
size_t stack_untouched(const uint8_t *p, size_t n)
{
    size_t i = 0;
    uint64_t w;
    while (i + 8 <= n) {
        memcpy(&w, p + i, 8);
        if (w != 0x5555555555555555ull)
            break;
        i += 8;
    }
    while (i < n && p[i] == 0x55)
        i++;
    return i;
}

// Two tests complement each other: the bottom word shows that the stack was overrun at some
// earlier time, the frame address that it is overrun right now. Each thread is flagged once only.
void check_stack(Thread *t)
{
    if (t->overflow_seen || t->overflow_reported)
        return;
    const uint8_t *sp = static_cast<const uint8_t *>(__builtin_frame_address(0));
    uint32_t bottom;
    memcpy(&bottom, t->scaled, 4);
    bool inside = sp >= t->scaled && sp < t->scaled + t->scaled_bytes;
    if (bottom != STACK_FILL || !inside) {
        t->overflow_seen = true;
        g.overflow_pending = true;
        // Makes the next preemption point or switch enter the kernel loop, where report_overflows
        // can call the hook on the kernel stack.
        g.attention_ns = 0;
    }
}

void report_overflows()
{
    if (!g.overflow_pending)
        return;
    g.overflow_pending = false;
    // Restores the real deadline after check_stack forced it to 0.
    recompute_attention();
    // The hook runs as interrupt context, so blocking calls from it halt instead of suspending the
    // kernel loop.
    g.in_isr = true;
    // Exited threads are included, as one may have overrun its stack just before it ended.
    for (Thread *list : {g.registry_head, g.zombies}) {
        for (Thread *t = list; t; t = t->reg_next) {
            if (t->overflow_seen) {
                t->overflow_seen = false;
                t->overflow_reported = true;
                if (g.overflow_hook)
                    g.overflow_hook(t);
            }
        }
    }
    g.in_isr = false;
}

void reap_zombies()
{
    while (Thread *t = g.zombies) {
        g.zombies = t->reg_next;
        if (g.last_shown == t) {
            // Show the thread leaving before its memory goes.
            g.switches++;
            if (g.hooks.on_switch)
                g.hooks.on_switch(now_us(), t, nullptr);
            g.last_shown = nullptr;
        }
        destroy(t);
    }
}

// Takes a thread out of every kernel object it waits on or holds, so that objects which
// outlive the run (statics, in tests) are left idle rather than pointing at freed threads.
void detach(Thread *t)
{
    switch (t->state) {
    case ThreadState::WAIT_SEMAPHORE: {
        Semaphore *s = static_cast<Semaphore *>(t->wait_object);
        queue_remove(s->waiters, t);
        // Undoes the decrement made when the thread started waiting.
        s->count++;
        break;
    }
    case ThreadState::WAIT_MUTEX:
        queue_remove(static_cast<Mutex *>(t->wait_object)->waiters, t);
        break;
    case ThreadState::SUSPENDED:
        static_cast<ThreadReference *>(t->wait_object)->thread = nullptr;
        break;
    default:
        break;
    }
    t->wait_queue = nullptr;
    t->wait_object = nullptr;
}

void destroy_all_threads()
{
    reap_zombies();
    // All threads leave their queues before the first is freed, because unlinking one walks
    // through the links of others.
    for (Thread *t = g.registry_head; t; t = t->reg_next)
        detach(t);
    while (Thread *t = g.registry_head) {
        // No handover as in a normal unlock: the waiters have been detached and no thread will run
        // again.
        while (Mutex *m = t->owned) {
            t->owned = m->next;
            m->next = nullptr;
            m->owner = nullptr;
            m->count = 0;
        }
        registry_unlink(t);
        destroy(t);
    }
}

} // namespace impl

using namespace impl;

Thread *thread_create(const char *name, size_t stack_bytes, prio_t prio, ThreadFunction fn, void *arg)
{
    if (!g.running || fn == nullptr)
        return nullptr;
    // Keeps exited stacks from piling up while threads create others. Handlers skip it: the
    // overrun hook is called during a walk over the zombie list.
    if (thread_context())
        reap_zombies();
    if (prio < PRIO_LOWEST)
        prio = PRIO_LOWEST;
    Thread *t = new (std::nothrow) Thread;
    if (t == nullptr)
        return nullptr;
    // At least 16 bytes, then scaled and rounded up to 16: 100 bytes at scale 3 become 304.
    size_t scaled = ((stack_bytes < 16 ? 16 : stack_bytes) * g.cfg.stack_scale + 15) & ~size_t(15);
    StackMemory m;
    if (!stack_allocate(m, scaled, THREAD_STACK_MARGIN)) {
        delete t;
        return nullptr;
    }
    t->map = m.map;
    t->map_bytes = m.map_bytes;
    t->scaled = m.scaled;
    t->scaled_bytes = m.scaled_bytes;
    t->requested_bytes = stack_bytes;
    // Only the pointer is kept, so the string must outlive the thread.
    t->name = name;
    t->fn = fn;
    t->arg = arg;
    t->prio = t->base_prio = prio;
    // The usable stack starts above the guard page and includes the margin.
    context_init(t->ctx, m.map + page_size(), m.map_bytes - page_size(), &thread_entry, t);

    t->reg_prev = g.registry_tail;
    if (g.registry_tail)
        g.registry_tail->reg_next = t;
    else
        g.registry_head = t;
    g.registry_tail = t;

    ready_push_back(t);
    // A new thread of higher priority runs before this call returns.
    preemption_point_fast();
    return t;
}

void thread_exit()
{
    require_thread("thread_exit");
    Thread *t = g.current;
    // Done while the thread is still current, so that waiters receive the mutexes and become ready
    // before the final switch.
    release_owned_mutexes(t);
    // The timer lives inside the Thread and must not stay linked once that memory is freed.
    if (t->timeout.armed)
        timer_remove(t->timeout);
    registry_unlink(t);
    t->state = ThreadState::FINAL;
    t->reg_next = g.zombies;
    g.zombies = t;
    // The thread is in no ready or wait queue now, so nothing resumes it.
    switch_away();
    __builtin_unreachable();
}

Thread *self()
{
    return g.current;
}

// Changes the base priority and returns the old base. The effective one stays higher while a
// waiter on a held mutex needs it: base 10 with a waiter at 50 still runs at 50.
prio_t set_priority(prio_t prio)
{
    if (!thread_context())
        return 0;
    Thread *t = g.current;
    if (prio < PRIO_LOWEST)
        prio = PRIO_LOWEST;
    prio_t old = t->base_prio;
    t->base_prio = prio;
    update_priority(t);
    preemption_point_fast();
    return old;
}

prio_t priority(const Thread *t)
{
    return t ? t->prio : 0;
}

prio_t base_priority(const Thread *t)
{
    return t ? t->base_prio : 0;
}

const char *name(const Thread *t)
{
    return t ? t->name : nullptr;
}

void set_name(const char *name)
{
    if (thread_context())
        g.current->name = name;
}

// A null thread counts as finished.
ThreadState state(const Thread *t)
{
    return t ? t->state : ThreadState::FINAL;
}

Mutex *waiting_on(const Thread *t)
{
    if (t == nullptr || t->state != ThreadState::WAIT_MUTEX)
        return nullptr;
    return static_cast<Mutex *>(t->wait_object);
}

void sleep_us(uint32_t us)
{
    require_thread("sleep_us");
    // A zero sleep gives equals a turn without arming a timer.
    if (us == TIME_IMMEDIATE) {
        yield();
        return;
    }
    block(ThreadState::SLEEPING, us);
}

void yield()
{
    require_thread("yield");
    // Due events go first, as they may make an equal thread ready that should get this turn.
    preemption_point_fast();
    Thread *t = g.current;
    if (ready_top() < int(t->prio))
        return;
    // Joining the tail puts every equal that is already waiting ahead of the caller.
    ready_push_back(t);
    switch_away();
}

msg_t suspend_timeout_s(ThreadReference &ref, uint32_t timeout_us)
{
    if (timeout_us == TIME_IMMEDIATE)
        return MSG_TIMEOUT;
    require_thread("suspend_timeout_s");
    // A reference holds one thread; a second would overwrite the first, which could then no longer
    // be resumed.
    if (ref.thread != nullptr)
        sys_halt("suspend on a thread reference already in use");
    Thread *t = g.current;
    ref.thread = t;
    // Lets on_timeout and detach find the reference and clear it.
    t->wait_object = &ref;
    return block(ThreadState::SUSPENDED, timeout_us);
}

void resume_i(ThreadReference &ref, msg_t msg)
{
    Thread *t = ref.thread;
    // A resume with nobody suspended is not remembered for later.
    if (t == nullptr)
        return;
    ref.thread = nullptr;
    wake(t, msg);
}

void resume(ThreadReference &ref, msg_t msg)
{
    resume_i(ref, msg);
    preemption_point_fast();
}

Thread *registry_first()
{
    return g.registry_head;
}

Thread *registry_next(Thread *t)
{
    return t ? t->reg_next : nullptr;
}

const uint8_t *stack_base(const Thread *t)
{
    return t ? t->scaled : nullptr;
}

// Reports the size asked for, in target bytes, not the scaled size.
size_t stack_size(const Thread *t)
{
    return t ? t->requested_bytes : 0;
}

size_t stack_unused(const Thread *t)
{
    if (t == nullptr)
        return 0;
    // Converts back to target bytes: 4000 untouched at scale 8 are 500. The limit below matters
    // for tiny stacks: 8 requested bytes are treated as 16, so an unused one would report 16.
    size_t unused = stack_untouched(t->scaled, t->scaled_bytes) / g.cfg.stack_scale;
    return unused < t->requested_bytes ? unused : t->requested_bytes;
}

size_t isr_stack_size()
{
    return g.cfg.isr_stack_bytes;
}

size_t isr_stack_unused()
{
    // Without a kernel stack, outside a run, the whole size counts as unused.
    if (g.kernel_stack.scaled == nullptr)
        return g.cfg.isr_stack_bytes;
    size_t unused = stack_untouched(g.kernel_stack.scaled, g.kernel_stack.scaled_bytes) / g.cfg.stack_scale;
    return unused < g.cfg.isr_stack_bytes ? unused : g.cfg.isr_stack_bytes;
}

void set_stack_overflow_hook(void (*hook)(Thread *t))
{
    g.overflow_hook = hook;
}

} // namespace zk
