// Peripheral events and the clock: handlers deferred under the system lock, busy-waits on
// the clock, event order, CPU time used by a thread; and how a run ends and starts again.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include "tests/kernel/kernel_session.h"

namespace {

using kt::Case;
using kt::Session;
using kt::use_stack;
using namespace zk;

// Event handlers receive only a void pointer, used here for the text, so they reach the running
// session through this. It must be set before a case runs.
Session *sp;
host::Event ev[4];
Semaphore sem;

void note_event(void *arg)
{
    // A handler run outside interrupt context adds "(thread!)" to its note, which makes the
    // comparison with the expected text fail.
    sp->note_at(std::string(static_cast<const char *>(arg)) + (is_isr_context() ? "" : "(thread!)"));
}

void signal_event(void *arg)
{
    note_event(arg);
    sem.signal_i();
}

const Case CASES[] = {
    {"handlers_wait_for_the_system_lock",
     [](Session &s) {
         // H outranks the body, so it is already waiting on the semaphore when the body goes on.
         s.spawn("H", 150, [&s] {
             sem.wait();
             s.note_at("H:woke");
         });
         host::schedule(ev[0], 10, &signal_event, (void *)"irq");
         // The event falls due at 10, inside the 50 us spent under the lock, so it is held back
         // until sys_unlock and noted at 50. H, woken by it, then runs before the body can note
         // "unlocked".
         sys_lock();
         host::consume_us(50);
         s.note_at("locked");
         sys_unlock();
         s.note_at("unlocked");
     },
     "locked@50 irq@50 H:woke@50 unlocked@50"},

    {"a_nested_status_restore_keeps_the_lock",
     [](Session &s) {
         syssts_t outer = sys_get_status_and_lock();
         // The inner status is taken with the lock already held, so restoring it must leave the
         // lock on. The clock read after that would otherwise let the due event in before
         // "inner-restored".
         syssts_t inner = sys_get_status_and_lock();
         host::schedule(ev[0], 0, &note_event, (void *)"irq");
         sys_restore_status(inner);
         now_us64();
         s.note("inner-restored");
         sys_restore_status(outer);
         s.note("outer-restored");
     },
     "inner-restored irq@0 outer-restored"},

    {"a_busy_wait_on_the_clock_ends_and_is_preempted",
     [](Session &s) {
         s.spawn("H", 150, [&s] {
             sleep_us(500);
             s.note_at("H");
         });
         uint64_t t0 = now_us64();
         // Reading the clock has to move virtual time forward, or this loop would never end. H's
         // wake-up at 500 must also get in between two reads.
         while (now_us64() - t0 < 1000) {
         }
         s.note_at("done");
     },
     "H@500 done@1000"},

    {"events_at_one_time_run_in_the_order_scheduled",
     [](Session &s) {
         host::schedule(ev[0], 20, &note_event, (void *)"a");
         host::schedule(ev[1], 10, &note_event, (void *)"b");
         host::schedule(ev[2], 20, &note_event, (void *)"c");
         // Scheduling a pending event again moves it instead of adding a second one: b leaves time
         // 10 and queues at 20 behind a and c, which gives a, c, b.
         host::schedule(ev[1], 20, &note_event, (void *)"b");  // moved: now behind c
         host::schedule(ev[3], 15, &note_event, (void *)"never");
         host::cancel(ev[3]);
         sleep_us(100);
         s.note(ev[0].pending || ev[3].pending ? "pending" : "none-pending");
     },
     "a@20 c@20 b@20 none-pending"},

    {"an_event_in_the_past_runs_at_the_next_chance",
     [](Session &s) {
         sleep_us(100);
         // Time 50 is already past at 100. Scheduling alone doesn't run the handler; the next
         // clock read does, and the note carries the actual time, 100.
         host::schedule(ev[0], 50, &note_event, (void *)"late");
         s.note("scheduled");
         now_us64();
         s.note("read");
     },
     "scheduled late@100 read"},

    {"cpu_time_goes_on_across_interrupts_and_preemption",
     [](Session &s) {
         s.spawn("H", 150, [&s] {
             sem.wait();
             s.note_at("H");
             host::consume_us(20);
             s.note_at("H:done");
         });
         host::schedule(ev[0], 30, &signal_event, (void *)"irq");
         // The body uses 30 us, H takes over from 30 to 50, then the body's remaining 70 us end at
         // 120. Time used by H must not count towards the body's 100.
         host::consume_us(100);
         s.note_at("L:done");
     },
     "irq@30 H@30 H:done@50 L:done@120"},

    {"the_interrupt_stack_figure_reads_what_handlers_used",
     [](Session &s) {
         s.note("size=" + std::to_string(isr_stack_size()));
         s.note(isr_stack_unused() > isr_stack_size() / 2 ? "fresh" : "used-early");
         // The handler uses half of the 2048 reported bytes, multiplied by the host's stack scale.
         host::schedule(ev[0], 5, [](void *) { use_stack(1024 * host::config().stack_scale); }, nullptr);
         sleep_us(10);
         // Rounded to the nearest 256, so the handler's own call overhead doesn't matter: 896 to
         // 1151 all read as 1024.
         s.note("unused=" + std::to_string((isr_stack_unused() + 128) / 256 * 256));
     },
     "size=2048 fresh unused=1024"},

    {"the_system_timer_counter_is_the_low_16_bits",
     [](Session &s) {
         // 70000 passes the 16-bit limit once: 70000 - 65536 = 4464.
         sleep_us(70000);
         s.note(std::to_string(systimer_count()) + " " + std::to_string(now_us64()));
     },
     "4464 70000"},
};

class Interrupts : public ::testing::TestWithParam<Case> {};

TEST_P(Interrupts, RunAtTheRightPoint)
{
    Session s;
    sp = &s;
    // The semaphore is shared by the cases, so each starts with a count of zero.
    sem = Semaphore(0);
    kt::expect_notes(s, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kernel, Interrupts, ::testing::ValuesIn(CASES), kt::case_name);

// One way for a run to end: the code host::run must return and the virtual time at which it must
// stop. A duration of 0 sets no time limit.
struct Ending {
    const char *name;
    uint64_t duration_us;
    void (*body)();
    int code;
    uint64_t end_us;
};

// Shown by name in test output.
void PrintTo(const Ending &c, std::ostream *os)
{
    *os << c.name;
}

Mutex ma, mb;

const Ending ENDINGS[] = {
    {"duration_ends_with_zero", 5000, [] { sleep_us(TIME_INFINITE); }, 0, 5000},
    {"duration_ends_while_a_thread_keeps_busy", 300,
     [] {
         // 300 is not a multiple of 7 (42 steps make 294, 43 make 301), so the run has to end
         // inside a step, at exactly 300.
         for (;;)
             host::consume_us(7);
     },
     0, 300},
    {"stop_from_a_thread", 0,
     [] {
         sleep_us(40);
         host::stop(5);
     },
     5, 40},
    {"stop_from_a_handler", 0,
     [] {
         host::schedule(ev[0], 25, [](void *) { host::stop(6); }, nullptr);
         sleep_us(TIME_INFINITE);
     },
     6, 25},
    {"nothing_left_to_run", 0, [] { sleep_us(10); }, host::STOP_IDLE, 10},
    {"deadlock_of_two_threads", 0,
     [] {
         // Each thread takes one mutex at time 0 and then wants the other's: the body blocks on mb
         // at 5, this thread on ma at 10. With no timer left, the run ends as idle at 10.
         thread_create("other", 1024, 100, [](void *) {
             mb.lock();
             sleep_us(10);
             ma.lock();
         }, nullptr);
         ma.lock();
         sleep_us(5);
         mb.lock();
     },
     host::STOP_IDLE, 10},
};

class RunEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(RunEnding, ReturnsItsCodeAtItsTime)
{
    const Ending &e = GetParam();
    // The deadlock row ends with both mutexes held, so each row gets fresh ones.
    ma = Mutex{};
    mb = Mutex{};
    host::Config cfg;
    cfg.duration_us = e.duration_us;
    EXPECT_EQ(host::run(cfg, [](void *p) { static_cast<const Ending *>(p)->body(); }, const_cast<Ending *>(&e), 4096, 100),
              e.code);
    // The clock keeps the ending time after the run is over.
    EXPECT_EQ(now_us64(), e.end_us);
    EXPECT_FALSE(host::running());
}

INSTANTIATE_TEST_SUITE_P(Kernel, RunEnding, ::testing::ValuesIn(ENDINGS),
                         [](const ::testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

TEST(KernelRun, StartsAfreshAfterARunLeftThingsBehind)
{
    // Kernel objects that outlive a run, as the board's statics do in tests.
    static VirtualTimer vt;
    static Mutex held;
    static ThreadReference ref;
    sem = Semaphore(0);
    Session first;
    // Ends at 10 with a thread waiting on the semaphore, a mutex owned and waited for, a thread
    // suspended, and a timer and an event still due at 1000 and 2000.
    first.run([&] {
        first.spawn("sem-waiter", 50, [] { sem.wait(); });
        first.spawn("owner", 50, [] {
            held.lock();
            sleep_us(TIME_INFINITE);
        });
        first.spawn("mutex-waiter", 40, [] { held.lock(); });
        first.spawn("suspended", 40, [] {
            // suspend_timeout_s is called with the system lock held.
            sys_lock();
            suspend_timeout_s(ref, TIME_INFINITE);
        });
        vt.set(1000, [](void *) {}, nullptr);
        host::schedule(ev[0], 2000, [](void *) {}, nullptr);
        sleep_us(10);
    });
    // None of the objects may still point at the first run's threads or stay armed, even before a
    // second run starts.
    EXPECT_FALSE(vt.is_armed());
    EXPECT_FALSE(ev[0].pending);
    EXPECT_EQ(sem.get_count(), 0);
    EXPECT_EQ(sem.waiters.head, nullptr);
    EXPECT_EQ(held.get_owner(), nullptr);
    EXPECT_EQ(held.waiters.head, nullptr);
    EXPECT_EQ(ref.thread, nullptr);

    Session second;
    second.run([&] {
        int threads = 0;
        // Only the body's own thread may be registered; the four left over from the first run must
        // be gone.
        for (Thread *t = registry_first(); t; t = registry_next(t))
            threads++;
        second.note("threads=" + std::to_string(threads));
        second.note_at("start");
        // The signal gives the one count that the immediate wait takes, and the lock must succeed
        // at once with this thread as owner.
        sem.signal();
        held.lock();
        second.note(sem.wait(TIME_IMMEDIATE) == MSG_OK && held.get_owner() == self() ? "usable" : "stale");
        held.unlock();
        // Long enough to pass 1000 and 2000, when the first run's timer and event were due.
        sleep_us(3000);
        second.note_at("end");
    });
    EXPECT_EQ(second.log, "threads=1 start@0 usable end@3000");
}

TEST(KernelRun, WatchedDescriptorsAreServedInInterruptContext)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Written before the run, so the descriptor is readable from the start.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    sem = Semaphore(0);
    static bool isr;
    ASSERT_TRUE(host::watch_fd(p[0], POLLIN, [](void *, int fd, short revents) {
        char c;
        // The byte has to be read, since poll reports a descriptor as readable for as long as data
        // is left in it.
        if ((revents & POLLIN) && read(fd, &c, 1) == 1) {
            isr = is_isr_context();
            sem.signal_i();
        }
    }, nullptr));
    Session s;
    s.run([&] {
        // A timer keeps the run going until the descriptor is served.
        static VirtualTimer keep;
        keep.set(1000000, [](void *) {}, nullptr);
        s.note(sem.wait(1000000) == MSG_OK ? "served" : "not-served");
    });
    host::unwatch_fd(p[0]);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(s.log, "served");
    EXPECT_TRUE(isr);
}

// Two identical lock-step runs must switch at the same virtual times.
std::string *trace;

// A load with many switches: three workers contend for a mutex while a repeating event feeds a
// consumer that outranks them. All delays are fixed numbers, so the trace depends on virtual time
// alone.
void busy_system()
{
    static Mutex shared;
    // The duration cuts a run off in mid-work, so the statics are renewed to give both runs the
    // same start.
    shared = Mutex{};
    static Semaphore data;
    data = Semaphore(0);
    static host::Event tick;
    struct Worker {
        static void run(void *arg)
        {
            uintptr_t n = reinterpret_cast<uintptr_t>(arg);
            for (int i = 0; i < 40; i++) {
                shared.lock();
                // The worker's number sets its timing: worker 0 holds the mutex for 3 us and
                // sleeps 50, worker 2 holds it for 5 and sleeps 84.
                host::consume_us(uint32_t(3 + n));
                shared.unlock();
                sleep_us(uint32_t(50 + 17 * n));
            }
        }
        static void consumer(void *)
        {
            while (data.wait(400) == MSG_OK)
                now_us64();
        }
        static void on_tick(void *)
        {
            data.signal_i();
            // Schedules itself again from the current time, so on-time ticks come at 5, 42 and 79.
            // The consumer's 400 us timeout isn't reached while they go on.
            host::schedule(tick, now_us64() + 37, &on_tick, nullptr);
        }
    };
    for (uintptr_t n = 0; n < 3; n++)
        thread_create("worker", 1024, prio_t(60 + 10 * n), &Worker::run, reinterpret_cast<void *>(n));
    thread_create("consumer", 1024, 120, &Worker::consumer, nullptr);
    host::schedule(tick, 5, &Worker::on_tick, nullptr);
    sleep_us(TIME_INFINITE);
}

std::string traced_run()
{
    std::string out;
    // The hooks write through this pointer to a local string, so they are removed before the
    // function returns.
    trace = &out;
    host::TraceHooks hooks;
    hooks.on_switch = [](uint64_t t, const Thread *from, const Thread *to) {
        *trace += std::to_string(t) + ":" + (from ? name(from) : "idle") + ">" + (to ? name(to) : "idle") + " ";
    };
    hooks.on_event = [](uint64_t t, const host::Event *) { *trace += std::to_string(t) + ":ev "; };
    host::set_trace_hooks(hooks);
    host::Config cfg;
    cfg.duration_us = 5000;
    host::run(cfg, [](void *) { busy_system(); }, nullptr, 2048, 100);
    host::set_trace_hooks(host::TraceHooks{});
    return out;
}

TEST(KernelRun, IdenticalLockstepRunsGiveIdenticalTraces)
{
    std::string a = traced_run();
    uint64_t switches = host::context_switch_count();
    std::string b = traced_run();
    // Makes sure there was real switching to compare, since two empty traces would be equal too.
    EXPECT_GT(switches, 200u);
    // Equal to the first run's figure, not double it, so the count starts again with each run.
    EXPECT_EQ(host::context_switch_count(), switches);
    EXPECT_EQ(a, b);
}

TEST(KernelDeath, HaltPrintsTheReasonAndEndsTheProcess)
{
    EXPECT_EXIT(sys_halt("the reason"), ::testing::ExitedWithCode(host::HALT_EXIT_CODE), "the reason");
}

TEST(KernelDeath, BlockingInAHandlerHalts)
{
    auto body = [] {
        host::Config cfg;
        host::run(cfg, [](void *) {
            // The event comes due while the body sleeps, so the handler's own sleep_us is called
            // in interrupt context and must halt.
            host::schedule(ev[0], 1, [](void *) { sleep_us(10); }, nullptr);
            sleep_us(100);
        }, nullptr, 2048, 100);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(host::HALT_EXIT_CODE), "sleep_us called outside a kernel thread");
}

} // namespace
