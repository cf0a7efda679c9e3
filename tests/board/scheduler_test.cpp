// The board scheduler in lock-step kernel time: delays, expected delays, callback lists and
// thread creation by priority class.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/hal/system.h"
#include "platform/board/watchdog.h"
#include "platform/mcu/chip.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/board/board_test_support.h"

using board_test::now_us;
using board_test::run;

namespace {

// Checks the board scheduler by running a fresh ChibiOS::Scheduler per test inside
// board_test::run, whose body is the main thread. The bodies store what they see in locals of the
// test, which are compared during the run or after it. Just one test calls init() to get the timer
// and IO callbacks run by threads; the others call the scheduler's methods directly. The delay
// callback is a plain function without an argument, so its count is a global that each case has to
// zero before its delay.
int delay_cb_calls;
void count_delay_cb()
{
    delay_cb_calls++;
}

// One row of the delay table, where calls is the number of callbacks expected. A 4 ms delay under
// a threshold of 5 gives none, 5 ms gives five, and 20 ms from another thread gives none although
// it is above the threshold.
struct DelayCase {
    uint16_t delay_ms;
    uint16_t threshold_ms;
    bool from_main;
    int calls;
};

void PrintTo(const DelayCase &c, std::ostream *os)
{
    *os << "delay " << c.delay_ms << " threshold " << c.threshold_ms << (c.from_main ? " main" : " other");
}

class DelayCallback : public testing::TestWithParam<DelayCase> {};

TEST_P(DelayCallback, RunsAfterEachMillisecondOnlyAtOrAboveThreshold)
{
    const DelayCase c = GetParam();
    ChibiOS::Scheduler sched;
    uint64_t elapsed = 0;
    run([&] {
        sched.register_delay_callback(count_delay_cb, c.threshold_ms);
        delay_cb_calls = 0;
        std::function<void()> body = [&] {
            const uint64_t t0 = now_us();
            sched.delay(c.delay_ms);
            elapsed = now_us() - t0;
        };
        if (c.from_main) {
            body();
        } else {
            board_test::spawn("other", body, 100);
            // The main thread has to outlast the other one, here by 5 ms, or the run could end
            // before elapsed is written.
            zk::sleep_us(c.delay_ms * 1000u + 5000u);
        }
    });
    EXPECT_EQ(delay_cb_calls, c.calls);
    EXPECT_GE(elapsed, c.delay_ms * 1000u);
    // The 100 us are allowed for the whole delay, not per millisecond, so overhead must not add up
    // over the 12 or 20 steps.
    EXPECT_LT(elapsed, c.delay_ms * 1000u + 100u);
}

INSTANTIATE_TEST_SUITE_P(Table, DelayCallback,
                         testing::Values(DelayCase{4, 5, true, 0}, DelayCase{5, 5, true, 5},
                                         DelayCase{12, 5, true, 12}, DelayCase{20, 5, false, 0}));

class DelayMicroseconds : public testing::TestWithParam<std::pair<uint16_t, uint32_t>> {};

// A request of 3 is raised to 10 us and 65535 is cut to 65534, while 0 is not raised to the
// minimum and may take 1 us at most.
TEST_P(DelayMicroseconds, SleepsAtLeastTenAndAtMost65534)
{
    const uint16_t asked = GetParam().first;
    const uint32_t slept = GetParam().second;
    ChibiOS::Scheduler sched;
    uint64_t elapsed = 0;
    run([&] {
        const uint64_t t0 = now_us();
        sched.delay_microseconds(asked);
        elapsed = now_us() - t0;
    });
    EXPECT_GE(elapsed, slept);
    EXPECT_LE(elapsed, slept + 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, DelayMicroseconds,
                         testing::Values(std::make_pair(uint16_t(0), 0u), std::make_pair(uint16_t(3), 10u),
                                         std::make_pair(uint16_t(10), 10u), std::make_pair(uint16_t(777), 777u),
                                         std::make_pair(uint16_t(65535), 65534u)));

TEST(ExpectDelay, NestedWindowKeepsTheLaterEndAndClearsAtNestingZero)
{
    ChibiOS::Scheduler sched;
    run([&] {
        // Before the system is up everything counts as an expected delay.
        EXPECT_TRUE(sched.in_expected_delay());
        sched.set_system_initialized();
        EXPECT_FALSE(sched.in_expected_delay());

        const uint64_t t0 = now_us();
        sched.expect_delay_ms(1000);
        zk::sleep_us(5000);
        sched.expect_delay_ms(10);
        // Sleeps up to 995 ms after t0, whatever has passed so far. The 10 ms request made at 5 ms
        // would have ended at 15 ms, so a window still open here is the first one, due to end at
        // 1000 ms.
        zk::sleep_us(uint32_t(t0 + 995000 - now_us()));
        EXPECT_TRUE(sched.in_expected_delay()) << "the 10 ms request cut the 1 s window short";
        sched.expect_delay_ms(0);
        EXPECT_TRUE(sched.in_expected_delay()) << "one end of two cleared the window";
        sched.expect_delay_ms(0);
        EXPECT_FALSE(sched.in_expected_delay());
        // An extra end does not underflow the nesting.
        sched.expect_delay_ms(0);
        // Had the extra end left the nesting below zero or wrapped it, this request would not open
        // a window as a first one does.
        sched.expect_delay_ms(20);
        EXPECT_TRUE(sched.in_expected_delay());
        zk::sleep_us(25000);
        EXPECT_FALSE(sched.in_expected_delay()) << "a window stays open past its end";
    });
}

TEST(ExpectDelay, AWindowStartingAtTimeZeroCounts)
{
    ChibiOS::Scheduler sched;
    run([&] {
        // Without this call in_expected_delay() is true anyway and the check below would prove
        // nothing about the window.
        sched.set_system_initialized();
        ASSERT_EQ(ZV_HAL::millis(), 0u);
        sched.expect_delay_ms(100);
        EXPECT_TRUE(sched.in_expected_delay());
    });
}

TEST(ExpectDelay, OnlyTheMainThreadAnnounces)
{
    ChibiOS::Scheduler sched;
    run([&] {
        sched.set_system_initialized();
        std::function<void()> other = [&] { sched.expect_delay_ms(1000); };
        // No sleep follows, so the check relies on the other thread running as soon as it is
        // spawned. Its priority of 190 is above the 182 that the class table below reaches without
        // an adjustment.
        board_test::spawn("other", other, 190);
        EXPECT_FALSE(sched.in_expected_delay());
    });
}

struct Counter {
    int calls = 0;
    void tick() { calls++; }
};

TEST(CallbackLists, ADuplicateIsKeptOnceAndANinthIsRefused)
{
    ChibiOS::Scheduler sched;
    Counter counters[10];
    run([&] {
        for (int i = 0; i < 2; i++) {
            sched.register_timer_process(FUNCTOR_BIND(&counters[0], &Counter::tick, void));
            sched.register_io_process(FUNCTOR_BIND(&counters[0], &Counter::tick, void));
        }
        EXPECT_EQ(sched.num_timer_procs(), 1);
        EXPECT_EQ(sched.num_io_procs(), 1);
        // counters[0] already has one of the eight places, so 1 to 7 fill the list and 8 and 9 are
        // turned away.
        for (int i = 1; i < 10; i++) {
            sched.register_timer_process(FUNCTOR_BIND(&counters[i], &Counter::tick, void));
        }
        EXPECT_EQ(sched.num_timer_procs(), ChibiOS::Scheduler::MAX_TIMER_PROCS);
        sched.run_timers();
        sched.run_io();
    });
    EXPECT_EQ(counters[0].calls, 2) << "one timer and one IO pass";
    for (int i = 1; i < 8; i++) {
        EXPECT_EQ(counters[i].calls, 1) << i;
    }
    EXPECT_EQ(counters[8].calls, 0);
    EXPECT_EQ(counters[9].calls, 0);
}

TEST(CallbackLists, TheTimerThreadRunsThemEveryMillisecond)
{
    ChibiOS::Scheduler sched;
    Counter timer, io;
    run([&] {
        sched.register_timer_process(FUNCTOR_BIND(&timer, &Counter::tick, void));
        sched.register_io_process(FUNCTOR_BIND(&io, &Counter::tick, void));
        sched.init();
        zk::sleep_us(20000);
        // The threads exist since init(), yet they hold the callbacks back until
        // hal_initialized(); otherwise about 20 calls would have been counted here.
        EXPECT_EQ(timer.calls, 0) << "callbacks ran before the board was set up";
        sched.hal_initialized();
        zk::sleep_us(100000);
    });
    EXPECT_NEAR(timer.calls, 100, 2);
    EXPECT_NEAR(io.calls, 100, 2);
}

// The class is kept as a raw number so that the table can also hold a value such as 200, which is
// cast to priority_base at the call.
struct CreateCase {
    uint8_t base;
    int8_t adjust;
    zk::prio_t expected;
};

// Notes the priority from inside the created thread, and counts its runs to show that the function
// is called once and not repeated.
struct PriorityProbe {
    zk::prio_t seen = 0;
    int runs = 0;
    void probe()
    {
        seen = zk::priority(zk::self());
        runs++;
    }
};

// The casts matter: a stream prints 8-bit integers as characters.
void PrintTo(const CreateCase &c, std::ostream *os)
{
    *os << "class " << int(c.base) << " adjust " << int(c.adjust);
}

class ThreadCreate : public testing::TestWithParam<CreateCase> {};

TEST_P(ThreadCreate, PriorityComesFromTheClassPlusTheAdjustmentClamped)
{
    const CreateCase c = GetParam();
    ChibiOS::Scheduler sched;
    PriorityProbe probe;
    bool created = false;
    run([&] {
        created = sched.thread_create(FUNCTOR_BIND(&probe, &PriorityProbe::probe, void), "probe", 512,
                                      ZV_HAL::Scheduler::priority_base(c.base), c.adjust);
        // The main thread has to sleep for threads of lower priority to run at all, down to the 2
        // of class 12.
        zk::sleep_us(10000);
    });
    ASSERT_TRUE(created);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.seen, c.expected);
}

// Class 3 is 176, so an adjustment of 1 gives 177. Class 12 with -5 would come to -3 and is held
// at 2, and class 0 with 100 would come to 282 and is held at 255.
INSTANTIATE_TEST_SUITE_P(
    Classes, ThreadCreate,
    testing::Values(CreateCase{0, 0, 182}, CreateCase{1, 0, 180}, CreateCase{2, 0, 181}, CreateCase{3, 0, 176},
                    CreateCase{4, 0, 178}, CreateCase{5, 0, 181}, CreateCase{6, 0, 181}, CreateCase{7, 0, 60},
                    CreateCase{8, 0, 177}, CreateCase{9, 0, 58}, CreateCase{10, 0, 60}, CreateCase{11, 0, 59},
                    CreateCase{12, 0, 2}, CreateCase{13, 0, 60}, CreateCase{14, 0, 58}, CreateCase{200, 0, 58},
                    CreateCase{3, 1, 177}, CreateCase{12, -5, 2}, CreateCase{0, 100, 255}));

TEST(Boost, RaisesTheMainThreadUntilBoostEndAndIsReportedOnce)
{
    ChibiOS::Scheduler sched;
    run([&] {
        EXPECT_FALSE(sched.check_called_boost());
        sched.delay_microseconds_boost(100);
        EXPECT_EQ(zk::priority(zk::self()), ChibiOS::PRIO_MAIN_BOOST);
        // Reading the flag clears it, which is why the same call gives false right after.
        EXPECT_TRUE(sched.check_called_boost());
        EXPECT_FALSE(sched.check_called_boost());
        // An expected delay ends the boost.
        sched.expect_delay_ms(50);
        EXPECT_EQ(zk::priority(zk::self()), ChibiOS::PRIO_MAIN);
        sched.expect_delay_ms(0);
    });
}

class Reboot : public testing::TestWithParam<bool> {};

TEST_P(Reboot, LeavesTheBootRequestAndResetsTheChip)
{
    const bool hold = GetParam();
    char name[] = "/tmp/zv-board-reboot-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    std::string error;
    ASSERT_TRUE(mcu::sim::init(name, error)) << error;
    ChibiOS::Scheduler sched;
    // The reset ends the kernel run from within reboot(), and its stop code is what run returns.
    const int code = run([&] { sched.reboot(hold); });
    EXPECT_EQ(code, mcu::sim::STOP_RESET);
    // A second init on the same folder stands for the next start, which finds the boot request and
    // the reset flags left by the first.
    ASSERT_TRUE(mcu::sim::init(name, error)) << error;
    EXPECT_EQ(check_fast_reboot(), hold ? RTC_BOOT_HOLD : RTC_BOOT_FAST);
    EXPECT_NE(mcu::chip::reset_flags() & mcu::chip::RESET_FLAG_SOFTWARE, 0u);
    EXPECT_EQ(mcu::chip::reset_flags() & mcu::chip::RESET_FLAG_WATCHDOG, 0u);
    std::filesystem::remove_all(name);
}

INSTANTIATE_TEST_SUITE_P(HoldOrNot, Reboot, testing::Bool());

} // namespace
