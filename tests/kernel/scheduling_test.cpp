// Who runs when: preemption, FIFO among equals, priority inheritance, forced release,
// timer order and stack figures, each case a scripted lock-step run and the notes it leaves.
#include <gtest/gtest.h>

#include <string.h>

#include "tests/kernel/kernel_session.h"

namespace {

using kt::Case;
using kt::Session;
using kt::use_stack;
using namespace zk;

// Runs each table row as the main thread at priority 100 and compares the notes of all its
// threads, in order, with the row's string. A larger number is a higher priority: a thread spawned
// above 100 runs before spawn returns, while one at or below it waits until the main thread
// blocks. The run stops when the main body returns, so a row that needs the notes of such threads
// must sleep. Each row gets its own Session, but static objects outlive it, so the rows with
// static mutexes assign them anew first.
std::string prio_note(const char *label, const Thread *t)
{
    return std::string(label) + "=" + std::to_string(priority(t));
}

// Rounds a stack figure to 256 bytes: host frames above the measured ones vary a little.
std::string rounded(size_t bytes)
{
    // Rounds to the nearest multiple: 1920 to 2175 bytes all read as 2048.
    return std::to_string((bytes + 128) / 256 * 256);
}

// Touches n bytes of stack below the caller.
Thread *overflowed = nullptr;

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
const Case CASES[] = {
    {"signal_switches_to_higher_waiter_at_once",
     [](Session &s) {
         Semaphore sem(0);
         s.spawn("high", 150, [&] {
             s.note("H:wait");
             sem.wait();
             s.note("H:woke");
         });
         s.note("L:signal");
         // The switch happens inside this call: the high thread notes H:woke and ends before
         // signal returns.
         sem.signal();
         s.note("L:after");
     },
     "H:wait L:signal H:woke L:after"},

    {"unlock_switches_to_higher_waiter_at_once",
     [](Session &s) {
         Mutex m;
         m.lock();
         s.spawn("high", 150, [&] {
             s.note("H:lock");
             m.lock();
             // Blocked in lock until the main thread's unlock, H must already be the owner when
             // lock returns.
             s.note(m.get_owner() == self() ? "H:owns" : "H:not-owner");
             m.unlock();
         });
         s.note("L:unlock");
         m.unlock();
         s.note("L:after");
     },
     "H:lock L:unlock H:owns L:after"},

    {"equal_priorities_keep_their_order",
     [](Session &s) {
         // A signal to an equal priority does not switch; a yield goes behind the woken one.
         Semaphore sem(0);
         s.spawn("W", 100, [&] {
             s.note("W:wait");
             sem.wait();
             s.note("W:woke");
         });
         s.spawn("A", 100, [&] {
             s.note("A:signal");
             sem.signal();
             s.note("A:yield");
             // B and then the woken W are ready at this point. The yield puts A behind them, so
             // the rest runs as B, W, A.
             yield();
             s.note("A:back");
         });
         s.spawn("B", 100, [&] { s.note("B"); });
         sleep_us(10);
     },
     "W:wait A:signal A:yield B W:woke A:back"},

    {"preempted_thread_resumes_ahead_of_its_equals",
     [](Session &s) {
         Semaphore sem(0);
         s.spawn("H", 150, [&] {
             sem.wait();
             s.note("H");
         });
         // A is ready all along. If the main thread went to the back of its equals when H
         // preempted it, A's note would come before main:back; instead the run stops before A gets
         // its turn.
         s.spawn("A", 100, [&] { s.note("A"); });
         s.note("main:signal");
         sem.signal();
         s.note("main:back");
     },
     "main:signal H main:back"},

    {"inheritance_lifts_low_owner_over_busy_medium",
     [](Session &s) {
         static Mutex m;
         m = Mutex{};
         s.spawn("L", 10, [&] {
             m.lock();
             s.note_at("L:locked");
             // H blocks on the mutex at 10 and lifts L to 90, so M, awake at 20, has to wait until
             // 100. Without the lift M would run from 20 to 220, L would finish its remaining 80
             // µs at 300, and H would get the mutex only then.
             host::consume_us(100);
             s.note_at("L:unlock");
             // L drops back to 10 here, so H and then all 200 µs of M's work come before L:done.
             m.unlock();
             s.note_at("L:done");
         });
         s.spawn("M", 50, [&] {
             sleep_us(20);
             s.note_at("M:run");
             host::consume_us(200);
             s.note_at("M:done");
         });
         s.spawn("H", 90, [&] {
             sleep_us(10);
             s.note_at("H:lock");
             m.lock();
             s.note_at("H:got");
             m.unlock();
         });
         sleep_us(1000);
     },
     "L:locked@0 H:lock@10 L:unlock@100 H:got@100 M:run@100 M:done@300 L:done@300"},

    {"inheritance_follows_a_chain_of_owners",
     [](Session &s) {
         static Mutex a, b;
         a = Mutex{};
         b = Mutex{};
         Thread *l = s.spawn("L", 10, [&] {
             a.lock();
             sleep_us(100);
             a.unlock();
             s.note(prio_note("L:after", self()));
         });
         Thread *m = s.spawn("M", 50, [&] {
             sleep_us(10);
             b.lock();
             // M holds b while it waits for a. When H blocks on b at 20, its priority passes
             // through M to L, the owner of a.
             a.lock();
             s.note(prio_note("M:gotA", self()));
             // M stays at 90 after this, as H still waits for b; only the unlock of b lets H run
             // and brings M back to 50.
             a.unlock();
             b.unlock();
             s.note(prio_note("M:after", self()));
         });
         s.spawn("H", 90, [&] {
             sleep_us(20);
             b.lock();
             s.note("H:gotB");
             b.unlock();
         });
         sleep_us(50);
         s.note(prio_note("L", l) + " " + prio_note("M", m));
         sleep_us(1000);
     },
     "L=90 M=90 M:gotA=90 H:gotB M:after=50 L:after=10"},

    {"forced_release_hands_the_mutex_to_the_waiter",
     [](Session &s) {
         static Mutex m;
         m = Mutex{};
         Thread *l = s.spawn("L", 10, [&] {
             m.lock();
             sleep_us(100);
             m.unlock();  // no longer its own: must change nothing
             s.note("L:unlocked");
         });
         Thread *h = s.spawn("H", 90, [&] {
             sleep_us(5);
             m.lock();
             s.note("H:got");
             // H sleeps from 10 to 210, so L's late unlock at 100 falls while H is the owner.
             sleep_us(200);
             s.note(m.get_owner() == self() ? "H:still-owner" : "H:lost-it");
             m.unlock();
         });
         sleep_us(10);
         s.note(std::string(waiting_on(h) == &m ? "waits" : "-") + (m.get_owner() == l ? " owner=L " : " ? ") +
                prio_note("L", l));
         syssts_t sts = sys_get_status_and_lock();
         m.force_release();
         sys_restore_status(sts);
         // The main thread outranks H, so H has not run yet: ownership and L's priority changed
         // within force_release itself, and H:got follows at the next sleep.
         s.note(std::string(m.get_owner() == h ? "owner=H " : "? ") + prio_note("L", l));
         sleep_us(1000);
         s.note(m.get_owner() == nullptr ? "free" : "held");
     },
     "waits owner=L L=90 owner=H L=10 H:got L:unlocked H:still-owner free"},

    {"timers_fire_in_order_at_microsecond_resolution",
     [](Session &s) {
         static VirtualTimer t[5];
         static Session *sp;
         sp = &s;
         // The callback captures nothing: it finds the session through the static sp and its note
         // text through arg.
         auto cb = [](void *arg) { sp->note_at(static_cast<const char *>(arg)); };
         t[0].set(3, cb, (void *)"T3");
         t[1].set(1, cb, (void *)"T1");
         t[2].set(2, cb, (void *)"T2a");
         // Same deadline as T2a, so the order of the set calls decides.
         t[3].set(2, cb, (void *)"T2b");
         t[4].set(2, cb, (void *)"never");
         t[4].reset();
         t[1].set(1, cb, (void *)"T1");  // re-arming replaces the first setting
         // This wake-up shares its microsecond with T1, which was armed earlier and so comes
         // first.
         sleep_us(1);
         s.note_at("slept1");
         sleep_us(5);
         s.note(t[0].is_armed() || t[4].is_armed() ? "armed" : "idle");
     },
     "T1@1 slept1@1 T2a@2 T2b@2 T3@3 idle"},

    {"stack_watermark_reads_what_the_thread_used",
     [](Session &s) {
         s.spawn("user", 120, [&] {
             const Thread *me = self();
             // Host frames before the first figure vary (lazy symbol binding saves the
             // whole register file): only the known deeper use is measured exactly.
             s.note("size=" + std::to_string(stack_size(me)));
             s.note(stack_unused(me) > 3072 ? "fresh" : "used-early");
             // Real use is multiplied by stack_scale while the figures stay in thread bytes: 2048
             // used of 4096 leaves about 2048.
             use_stack(2048 * host::config().stack_scale);
             s.note("unused=" + rounded(stack_unused(me)));
         }, 4096);
     },
     "size=4096 fresh unused=2048"},

    {"stack_overrun_reads_zero_and_calls_the_hook",
     [](Session &s) {
         overflowed = nullptr;
         set_stack_overflow_hook([](Thread *t) { overflowed = t; });
         Thread *t = s.spawn("deep", 120, [&] {
             // 5000 is 904 more than the stack holds, and the unused figure stops at 0.
             use_stack(5000 * host::config().stack_scale);
             s.note("unused=" + std::to_string(stack_unused(self())));
         }, 4096);
         sleep_us(1);
         // The hook only records the thread. The comparison waits until here because t has its
         // value only once spawn has returned.
         s.note(overflowed == t ? "hook=deep" : "no-hook");
     },
     "unused=0 hook=deep"},
};

class Scheduling : public ::testing::TestWithParam<Case> {};

TEST_P(Scheduling, RunsInTheExpectedOrder)
{
    Session s;
    kt::expect_notes(s, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kernel, Scheduling, ::testing::ValuesIn(CASES), kt::case_name);

} // namespace
