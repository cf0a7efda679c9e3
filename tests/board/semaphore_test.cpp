// The board's locks in lock-step kernel time.
#include <gtest/gtest.h>

#include "platform/board/Semaphores.h"
#include "tests/board/board_test_support.h"

using board_test::now_us;
using board_test::run;

namespace {

// Checks what the mutex and the binary semaphore return and how much kernel time their waits take.
// The code under test runs as the main thread inside run(), while helper threads or a scheduled
// event hold or signal the lock. Results needed afterwards go into captured locals, which are
// compared once the run has ended.
TEST(Semaphore, TimedTakeOfAMutexHeldElsewherePollsUntilTheTimeout)
{
    ChibiOS::Semaphore sem;
    bool got = true;
    uint64_t waited = 0;
    std::function<void()> holder = [&] {
        sem.take_blocking();
        zk::sleep_us(50000);
        sem.give();
    };
    run([&] {
        // The holder has to own the mutex before the take below, which rests on its priority of
        // 190.
        board_test::spawn("holder", holder, 190);
        const uint64_t t0 = now_us();
        got = sem.take(1);
        waited = now_us() - t0;
        // Once free, a timed take succeeds and nests.
        zk::sleep_us(60000);
        EXPECT_TRUE(sem.take(5));
        EXPECT_TRUE(sem.take_nonblocking());
        EXPECT_TRUE(sem.check_owner());
        sem.give();
        // The mutex was taken twice, so it is this second give that ends the ownership.
        sem.give();
        EXPECT_FALSE(sem.check_owner());
    });
    EXPECT_FALSE(got);
    EXPECT_GE(waited, 1000u);
    EXPECT_LE(waited, 1250u);
}

TEST(BinarySemaphore, TwoSignalsLeaveOneWakeUp)
{
    ChibiOS::BinarySemaphore sem(false);
    run([&] {
        EXPECT_FALSE(sem.wait_nonblocking());
        sem.signal();
        // The first signal is still pending, so this one adds nothing and a single wait succeeds.
        sem.signal();
        EXPECT_TRUE(sem.wait(0));
        EXPECT_FALSE(sem.wait(0));
        ChibiOS::BinarySemaphore free_one(true);
        EXPECT_TRUE(free_one.wait(0));
    });
}

struct WaitCase {
    uint32_t timeout_us;
    uint32_t signal_at_us;  // 0: never
    bool result;
    uint32_t returns_at_us;
};

void PrintTo(const WaitCase &c, std::ostream *os)
{
    *os << "timeout " << c.timeout_us << " signal " << c.signal_at_us;
}

class BinaryWait : public testing::TestWithParam<WaitCase> {};

// Waits longer than one 60 ms slice carry on across the slices.
TEST_P(BinaryWait, ReturnsAtTheSignalOrAfterTheWholeTimeout)
{
    const WaitCase c = GetParam();
    ChibiOS::BinarySemaphore sem(false);
    // Starts as the opposite of the expected result, so a run that never gets to the wait fails.
    bool result = !c.result;
    uint64_t returned = 0;
    std::function<void()> signaller = [&] {
        zk::sleep_us(c.signal_at_us);
        sem.signal();
    };
    run([&] {
        if (c.signal_at_us > 0) {
            board_test::spawn("signaller", signaller, 100);
        }
        const uint64_t t0 = now_us();
        result = sem.wait(c.timeout_us);
        returned = now_us() - t0;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_NEAR(double(returned), double(c.returns_at_us), 2.0);
}

// A 100000 us timeout ends in the second slice; signals at 70000 and 150000 us fall in the second
// and third; 30000 us fits in one.
INSTANTIATE_TEST_SUITE_P(Table, BinaryWait,
                         testing::Values(WaitCase{100000, 0, false, 100000}, WaitCase{100000, 70000, true, 70000},
                                         WaitCase{30000, 0, false, 30000}, WaitCase{200000, 150000, true, 150000}));

struct IsrSignal {
    ChibiOS::BinarySemaphore sem{false};
    zk::host::Event event;
    static void fire(void *arg) { static_cast<IsrSignal *>(arg)->sem.signal_ISR(); }
};

TEST(BinarySemaphore, AnInterruptWakesTheWaiter)
{
    IsrSignal s;
    bool woke = false;
    uint64_t at = 0;
    run([&] {
        zk::host::schedule(s.event, now_us() + 2500, IsrSignal::fire, &s);
        woke = s.sem.wait_blocking();
        at = now_us();
    });
    EXPECT_TRUE(woke);
    // An absolute time, so the 2500 holds because the run's kernel time starts near zero.
    EXPECT_NEAR(double(at), 2500.0, 2.0);
}

} // namespace
