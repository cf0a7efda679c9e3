// Semaphores, events and suspension: what a wait returns, and when, with and without a
// timeout.
#include <gtest/gtest.h>

#include "tests/kernel/kernel_session.h"

namespace {

using kt::Case;
using kt::Session;
using namespace zk;

// Checks what each wait returns together with the kernel time at which it does, so that
// timeout@500 covers both. The main thread does most of the waiting itself and is woken by a timer
// callback, another thread or its own deadline. Semaphore and suspension results are noted by
// name, and a code without one as a number, so the 7 handed to resume_i reads as 7. Event waits
// return bit masks, which are noted in decimal.
std::string msg_name(msg_t m)
{
    switch (m) {
    case MSG_OK: return "ok";
    case MSG_TIMEOUT: return "timeout";
    case MSG_RESET: return "reset";
    default: return std::to_string(m);
    }
}

// At namespace scope so that the timer callback, which captures nothing, can reach it. The case
// that uses it clears it first.
ThreadReference timer_ref;

const Case CASES[] = {
    {"semaphore_wait_times_out_at_its_deadline",
     [](Session &s) {
         Semaphore sem(0);
         s.note_at(msg_name(sem.wait(500)));
         s.note("count=" + std::to_string(sem.get_count()));
     },
     "timeout@500 count=0"},

    {"semaphore_signal_before_the_deadline_wakes_at_the_signal",
     [](Session &s) {
         static Semaphore sem;
         sem = Semaphore(0);
         static VirtualTimer vt;
         vt.set(200, [](void *) { sem.signal_i(); }, nullptr);
         s.note_at(msg_name(sem.wait(500)));
         // Sleeps past the old deadline at 500: the timeout of a wait that has already ended must
         // not touch the count.
         sleep_us(1000);
         s.note("count=" + std::to_string(sem.get_count()));
     },
     "ok@200 count=0"},

    {"semaphore_poll_takes_only_what_is_there",
     [](Session &s) {
         Semaphore sem(1);
         s.note(msg_name(sem.wait(TIME_IMMEDIATE)));
         s.note(msg_name(sem.wait(TIME_IMMEDIATE)));
         s.note("count=" + std::to_string(sem.get_count()));
     },
     "ok timeout count=0"},

    {"semaphore_reset_wakes_every_waiter_with_reset",
     [](Session &s) {
         static Semaphore sem;
         sem = Semaphore(0);
         for (const char *n : {"A", "B"})
             s.spawn(n, 150, [&s, n] { s.note_at(std::string(n) + ":" + msg_name(sem.wait(1000))); });
         // Both threads outrank the main one and are waiting by now. Each waiter takes the count
         // one below zero, hence -2.
         s.note("count=" + std::to_string(sem.get_count()));
         sleep_us(10);
         // The woken waiters take nothing from the new count, which stays at 2.
         sem.reset(2);
         s.note("count=" + std::to_string(sem.get_count()));
     },
     "count=-2 A:reset@10 B:reset@10 count=2"},

    {"semaphore_wakes_the_highest_priority_waiter_first",
     [](Session &s) {
         static Semaphore sem;
         sem = Semaphore(0);
         s.spawn("low", 120, [&s] { sem.wait(); s.note("low"); });
         s.spawn("high", 140, [&s] { sem.wait(); s.note("high"); });
         sem.signal();
         // The first signal went to high although low had waited longer; this one reaches low.
         sem.signal();
     },
     "high low"},

    {"binary_semaphore_counts_two_signals_once",
     [](Session &s) {
         BinarySemaphore b(true);
         b.signal();
         b.signal();
         s.note(msg_name(b.wait(100)));
         // The second signal added nothing, so this wait runs its full 100 µs.
         s.note_at(msg_name(b.wait(100)));
         // With false the semaphore is left free, and the poll succeeds without a signal.
         b.reset(false);
         s.note(msg_name(b.wait(TIME_IMMEDIATE)));
     },
     "ok timeout@100 ok"},

    {"event_wait_any_returns_the_wanted_bits_and_leaves_the_rest",
     [](Session &s) {
         event_signal(self(), 0x5);
         // Of the pending 0x5 only the wanted 0x4 is returned and cleared; the next call finds the
         // remaining 1.
         s.note(std::to_string(event_wait_any(0x4, 100)));
         s.note(std::to_string(event_get_and_clear(~0u)));
         s.note_at(std::to_string(event_wait_any(0x4, 100)));
     },
     "4 1 0@100"},

    {"event_wait_one_returns_the_lowest_bit",
     [](Session &s) {
         event_signal(self(), 0x6);
         s.note(std::to_string(event_wait_one(0xFF)));
         s.note(std::to_string(event_wait_one(0xFF)));
         // Both bits are used up, lowest first, so this wait times out, which reads as 0.
         s.note_at(std::to_string(event_wait_one(0xFF, 30)));
     },
     "2 4 0@30"},

    {"event_from_another_thread_ends_the_wait",
     [](Session &s) {
         Thread *me = self();
         // At 90 this thread first runs when the main thread blocks in its wait.
         s.spawn("sig", 90, [&s, me] {
             sleep_us(40);
             event_signal(me, 0x8);
         });
         s.note_at(std::to_string(event_wait_any(0x8 | 0x1, 1000)));
     },
     "8@40"},

    {"event_source_signals_only_for_wanted_flags",
     [](Session &s) {
         EventSource src;
         EventListener l;
         src.register_mask_with_flags(l, 0x10, 0x2);
         // An unwanted flag raises no event but is still stored in the listener, which is why the
         // flags later read 3, 0x1 and 0x2 together.
         src.broadcast_flags(0x1);
         s.note(std::to_string(event_get_and_clear(0x10)));
         src.broadcast_flags(0x2);
         s.note(std::to_string(event_get_and_clear(0x10)));
         s.note(std::to_string(event_get_and_clear_flags(l)));
         src.unregister(l);
         src.broadcast_flags(0x2);
         s.note(std::to_string(event_get_and_clear(0x10)));
     },
     "0 16 3 0"},

    {"suspension_times_out_and_clears_the_reference",
     [](Session &s) {
         ThreadReference ref;
         // The suspend call is made with the kernel lock held and returns with it held, so the
         // unlock after it is needed on either outcome.
         sys_lock();
         msg_t m = suspend_timeout_s(ref, 300);
         sys_unlock();
         s.note_at(msg_name(m));
         s.note(ref.thread == nullptr ? "cleared" : "set");
     },
     "timeout@300 cleared"},

    {"suspension_resumed_from_an_interrupt_gets_its_message",
     [](Session &s) {
         static VirtualTimer vt;
         timer_ref = ThreadReference{};
         vt.set(100, [](void *) { resume_i(timer_ref, 7); }, nullptr);
         sys_lock();
         msg_t m = suspend_timeout_s(timer_ref, 300);
         sys_unlock();
         s.note_at(msg_name(m));
     },
     "7@100"},

    {"sleep_wakes_at_its_deadline",
     [](Session &s) {
         sleep_us(250);
         s.note_at("a");
         // An immediate sleep takes no kernel time: b carries the same stamp as a.
         sleep_us(TIME_IMMEDIATE);
         s.note_at("b");
         sleep_us(1);
         s.note_at("c");
     },
     "a@250 b@250 c@251"},
};

class Sync : public ::testing::TestWithParam<Case> {};

TEST_P(Sync, WaitsAndWakes)
{
    Session s;
    kt::expect_notes(s, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kernel, Sync, ::testing::ValuesIn(CASES), kt::case_name);

} // namespace
