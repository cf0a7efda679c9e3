// The simulated pulse-output timers: compare values load at the next update event, one-pulse
// timers emit on a software update, and a start the hardware could not make is refused.
#include <gtest/gtest.h>

#include "platform/mcu/sim/timer_sim.h"
#include "platform/mcu/timer.h"
#include "tests/board/board_test_support.h"

namespace {

using mcu::sim::PulseOutput;
using mcu::sim::timer_output;

// Timers go back to power-up before each test, which is why start and pulse counts can be checked
// as absolute numbers.
class TimerSim : public testing::Test {
protected:
    void SetUp() override { mcu::sim::timers_power_up(); }

    // The time must not be in the past: the difference is unsigned and would wrap into a very long
    // sleep.
    static void sleep_until(uint64_t t_us) { zk::sleep_us(uint32_t(t_us - board_test::now_us())); }
};

// Updates fall at 20, 40 and 60 ms. 1500 written at 5 ms loads at 20; of 1200 and 1300, written at
// 25 and 30 ms, the later loads at 40; 1400, written exactly at 40 ms, has to wait until 60.
TEST_F(TimerSim, CompareLoadsAtTheNextPeriod)
{
    PulseOutput before, at_edge, late_writes, after;
    board_test::run([&] {
        mcu::timer::Config cfg;  // 1 MHz, 20,000 ticks
        // A failed assertion here leaves only the lambda; the checks after run are still made.
        ASSERT_TRUE(mcu::timer::start(2, cfg));
        sleep_until(5000);
        mcu::timer::enable_channel(2, 1, 1500);
        // One tick before the update, the last moment at which the old width of zero must still be
        // out.
        sleep_until(19999);
        before = timer_output(2, 1);
        sleep_until(20000);
        at_edge = timer_output(2, 1);
        // Two writes in one period: the later one goes out. A write at an update instant waits
        // for the following one.
        sleep_until(25000);
        mcu::timer::enable_channel(2, 1, 1200);
        sleep_until(30000);
        mcu::timer::enable_channel(2, 1, 1300);
        sleep_until(40000);
        mcu::timer::enable_channel(2, 1, 1400);
        late_writes = timer_output(2, 1);
        sleep_until(60000);
        after = timer_output(2, 1);
    });
    EXPECT_TRUE(before.enabled);
    EXPECT_EQ(before.width_ticks, 0u);
    EXPECT_EQ(at_edge.width_ticks, 1500u);
    EXPECT_EQ(at_edge.width_ns, 1500000u);
    EXPECT_EQ(at_edge.period_ns, 20000000u);
    EXPECT_EQ(at_edge.since_us, 20000u);
    EXPECT_EQ(late_writes.width_ticks, 1300u);
    EXPECT_EQ(late_writes.since_us, 40000u);
    EXPECT_EQ(after.width_ticks, 1400u);
    EXPECT_EQ(after.since_us, 60000u);
    // The first period had no width and is not counted, which leaves the pulses of 1500, 1300 and
    // 1400.
    EXPECT_EQ(after.pulses, 3u);
    EXPECT_FALSE(timer_output(2, 0).enabled);
}

// A period of 0 selects one-pulse operation: an enabled channel stays silent until
// generate_update, which loads the compare value and emits in the same instant.
TEST_F(TimerSim, OnePulseTimerEmitsOnSoftwareUpdate)
{
    PulseOutput idle, first, second;
    board_test::run([&] {
        mcu::timer::Config cfg;
        cfg.period = 0;
        ASSERT_TRUE(mcu::timer::start(1, cfg));
        mcu::timer::enable_channel(1, 2, 1100);
        sleep_until(1000);
        idle = timer_output(1, 2);
        mcu::timer::generate_update(1);
        first = timer_output(1, 2);
        sleep_until(3500);
        mcu::timer::enable_channel(1, 2, 1900);
        mcu::timer::generate_update(1);
        second = timer_output(1, 2);
    });
    EXPECT_EQ(idle.pulses, 0u);
    EXPECT_EQ(idle.width_ticks, 0u);
    EXPECT_EQ(first.pulses, 1u);
    EXPECT_EQ(first.width_ns, 1100000u);
    EXPECT_EQ(first.period_ns, 0u);
    EXPECT_EQ(second.pulses, 2u);
    EXPECT_EQ(second.width_ns, 1900000u);
    // Without a fixed period, the value is the time between the last two triggers: 3500 - 1000 =
    // 2500 us. After the first pulse there is no earlier one to measure from, so it is 0.
    EXPECT_EQ(second.period_ns, 2500000u);
}

struct StartCase {
    uint8_t tim;
    uint32_t hz;
    uint32_t period;
    bool ok;
};

class TimerStart : public TimerSim, public testing::WithParamInterface<StartCase> {};

// A refused start must leave no trace: the timer is not running and the attempt is not counted.
TEST_P(TimerStart, RefusesWhatThePrescalerOrCounterCannotDo)
{
    const StartCase c = GetParam();
    mcu::timer::Config cfg;
    cfg.counter_hz = c.hz;
    cfg.period = c.period;
    EXPECT_EQ(mcu::timer::start(c.tim, cfg), c.ok);
    EXPECT_EQ(mcu::timer::running(c.tim), c.ok);
    EXPECT_EQ(mcu::sim::timer_starts(c.tim), c.ok ? 1u : 0u);
}

// Period limits: 65,535 ticks fit the 16-bit TIM1 and 65,536 do not, while TIM2 takes 100,000.
// Rate limits: the clock must divide evenly, so 84 MHz / 5 MHz = 16.8 is refused and 168 MHz / 8
// MHz = 21 is accepted; 168 MHz / 1 kHz = 168,000 is more than a 16-bit prescaler can divide by.
// Timer 15 is refused whatever is asked of it.
INSTANTIATE_TEST_SUITE_P(Table, TimerStart,
                         testing::Values(StartCase{1, 1000000, 65535, true}, StartCase{1, 1000000, 65536, false},
                                         StartCase{2, 1000000, 100000, true}, StartCase{8, 500000, 50000, true},
                                         StartCase{2, 5000000, 1000, false}, StartCase{1, 1000, 100, false},
                                         StartCase{1, 8000000, 100, true}, StartCase{15, 1000000, 100, false}));

} // namespace
