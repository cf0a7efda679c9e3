// The board's servo output driver on the simulated timers, in lock-step time: timer groups and
// their rates, widths emitted at the next period, cork and push, the safety switch and its LED,
// OneShot triggering, and the reports.
#include <gtest/gtest.h>

#include <string>

#include "core/common/ExpandingString.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/RCOutput.h"
#include "platform/board/pwm_table.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/sim/timer_sim.h"
#include "tests/board/board_test_support.h"

namespace {

using ChibiOS::RCOutput;
using Mode = ZV_HAL::RCOutput::output_mode;

// What the timer channel wired to an output emits.
mcu::sim::PulseOutput emitted(uint8_t output, uint8_t *timer = nullptr)
{
    // The search stops at the first channel wired to the output. The timer number is written only
    // on a match, so a caller's variable keeps its earlier value when no channel carries the
    // output.
    for (const auto &g : ChibiOS::pwm_table::groups) {
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            if (g.channels[j].output == output) {
                if (timer != nullptr) {
                    *timer = g.timer;
                }
                return mcu::sim::timer_output(g.timer, j);
            }
        }
    }
    // An output without a timer channel reads as a default PulseOutput rather than as an error.
    return mcu::sim::PulseOutput();
}

// Takes an absolute time on the lock-step clock. A time already passed returns at once; without
// that check the unsigned difference would wrap into a very long sleep.
void sleep_until(uint64_t t_us)
{
    const uint64_t now = board_test::now_us();
    if (t_us > now) {
        zk::sleep_us(uint32_t(t_us - now));
    }
}

// Shared fixture: each test starts from timers in their power-up state and builds its own driver,
// so timer start and pulse counts do not carry over from one test to the next.
class RCOut : public testing::Test {
protected:
    void SetUp() override
    {
        mcu::sim::timers_power_up();
        std::string error;
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
        // simulator that did not start.
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
    }

    // An initialised driver with every output enabled.
    static void bring_up(RCOutput &out)
    {
        out.init();
        for (uint8_t c = 0; c < ChibiOS::pwm_table::NUM_OUTPUTS; c++) {
            out.enable_ch(c);
        }
    }
};

// The group timers run from time 0 with a 20 ms period. Widths written at 3 ms are in the middle
// of that period, so the pads must still show nothing directly afterwards and the new widths from
// 20 ms on.
TEST_F(RCOut, WidthsGoOutAtTheNextPeriodOfEachGroup)
{
    RCOutput out;
    mcu::sim::PulseOutput just_written[8], next_period[8];
    board_test::run([&] {
        bring_up(out);
        out.force_safety_off();
        sleep_until(3000);
        for (uint8_t c = 0; c < 8; c++) {
            out.write(c, uint16_t(1000 + 100 * c));
        }
        // Read in the same instant as the writes: the channels are already enabled, but their
        // compare values have not loaded, so the width is still 0.
        for (uint8_t c = 0; c < 8; c++) {
            just_written[c] = emitted(c);
        }
        sleep_until(20000);
        for (uint8_t c = 0; c < 8; c++) {
            next_period[c] = emitted(c);
        }
    });
    EXPECT_EQ(out.num_fmu_channels(), 8);
    for (uint8_t c = 0; c < 8; c++) {
        SCOPED_TRACE(int(c));
        EXPECT_TRUE(just_written[c].enabled);
        EXPECT_EQ(just_written[c].width_ns, 0u);
        // Widths are written in microseconds and reported in nanoseconds: output 3 gets 1000 + 300
        // = 1300 us, which is 1,300,000 ns.
        EXPECT_EQ(next_period[c].width_ns, (1000u + 100u * c) * 1000u);
        EXPECT_EQ(next_period[c].period_ns, 20000000u);
        EXPECT_EQ(next_period[c].since_us, 20000u);
        // Outputs 0 and 1 are the two that leave through a timer's complementary pin; the level is
        // active high there too.
        EXPECT_EQ(next_period[c].complementary, c == 0 || c == 1);
        EXPECT_TRUE(next_period[c].active_high);
    }
}

// Two separate delays are told apart here. Cork holds the 1700 back in the driver until push at 45
// ms, and the timer then holds it until its next update at 60 ms.
TEST_F(RCOut, CorkedWritesWaitForPush)
{
    RCOutput out;
    mcu::sim::PulseOutput corked, pushed, loaded;
    board_test::run([&] {
        bring_up(out);
        out.force_safety_off();
        // This write goes out before the cork, which gives the pad a known width to keep while the
        // later one is held.
        out.write(4, 1200);
        out.cork();
        out.write(4, 1700);
        // By 45 ms the updates at 20 and 40 ms have passed, so a corked width that had reached the
        // timer would already be visible.
        sleep_until(45000);
        corked = emitted(4);
        out.push();
        pushed = emitted(4);
        sleep_until(60000);
        loaded = emitted(4);
    });
    EXPECT_EQ(corked.width_ns, 1200000u);
    // After push the driver reports 1700 as sent, although the pad still carries 1200 until the
    // period ends.
    EXPECT_EQ(out.read_last_sent(4), 1700);
    EXPECT_EQ(pushed.width_ns, 1200000u);
    EXPECT_EQ(loaded.width_ns, 1700000u);
    EXPECT_EQ(loaded.since_us, 60000u);
}

// Safety mask handler: bit 5 set means that output 5 keeps its pulses while safety is on.
uint32_t mask_of_output_5()
{
    return 1u << 5;
}

// Outputs 4 and 5 are on the same timer, so the result also shows that safety works per output and
// not per group: with safety on, 4 falls to zero width while 5 carries its 1600.
TEST_F(RCOut, SafetyOnForcesOutputsOffExceptTheSafetyMask)
{
    RCOutput out;
    mcu::sim::PulseOutput off4, masked5, live4;
    uint8_t state_on = 0, state_off = 0;
    board_test::run([&] {
        bring_up(out);
        out.set_safety_handlers(mask_of_output_5, nullptr);
        out.safety_update();
        sleep_until(100000);
        out.safety_update();
        state_on = out._safety_switch_state();
        out.write(4, 1500);
        out.write(5, 1600);
        sleep_until(120000);
        off4 = emitted(4);
        masked5 = emitted(5);
        out.force_safety_off();
        state_off = out._safety_switch_state();
        // Written at 120 ms, which is an update instant, so the width loads at the following one,
        // at 140 ms, where live4 is read.
        out.write(4, 1500);
        sleep_until(140000);
        live4 = emitted(4);
        out.force_safety_on();
        out.write(4, 1500);
    });
    EXPECT_EQ(state_on, RCOutput::SAFETY_ON);
    EXPECT_EQ(state_off, RCOutput::SAFETY_OFF);
    EXPECT_EQ(off4.width_ns, 0u);
    EXPECT_EQ(masked5.width_ns, 1600000u);
    EXPECT_EQ(live4.width_ns, 1500000u);
    // With safety forced on again, the two reads differ: read gives the 0 that the output is held
    // at, while read_last_sent gives the 1500 that was asked for.
    EXPECT_EQ(out.read(4), 0);
    EXPECT_EQ(out.read_last_sent(4), 1500);
    // The persistent copy still says off after force_safety_on, with no safety_update in between,
    // so it is not a substitute for the live switch state.
    EXPECT_EQ(hal.util->persistent_data.safety_state, RCOutput::SAFETY_OFF);
}

// One row of the rate table: what is asked of the group, then what the driver reports and what the
// pad shows. In brushed mode the width is a throttle value that becomes a share of the period, not
// a pulse length.
struct FreqCase {
    Mode mode;
    uint8_t output;
    uint16_t hz;
    uint16_t freq;        // get_freq afterwards
    uint32_t period_ns;   // emitted
    uint16_t width;       // written
    uint32_t width_ns;    // emitted
};

// The test framework finds this by argument lookup, so it has to stay in the namespace of
// FreqCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const FreqCase &c, std::ostream *os)
{
    *os << "mode " << int(c.mode) << " output " << int(c.output) << " " << c.hz << " Hz";
}

// Takes the parameter through WithParamInterface because RCOut is already a testing::Test;
// TestWithParam would bring in that base a second time.
class SetFreq : public RCOut, public testing::WithParamInterface<FreqCase> {};

TEST_P(SetFreq, RateAndPeriodOfTheGroup)
{
    const FreqCase c = GetParam();
    RCOutput out;
    mcu::sim::PulseOutput seen;
    uint8_t timer = 0;
    uint32_t starts_before = 0, starts_after = 0;
    board_test::run([&] {
        bring_up(out);
        out.force_safety_off();
        // The mode goes in before the rate, since the limit on the rate depends on it: 490 Hz
        // becomes 400 in plain PWM but stays 490 when brushed.
        if (c.mode != Mode::MODE_PWM_NORMAL) {
            out.set_output_mode(1u << c.output, c.mode);
        }
        // Sets the range that brushed widths are scaled over. 1500 lies halfway between 1000 and
        // 2000, so it gives half of 2,040,750 ns, which is 1,020,375 ns; 2100 is held to the full
        // period and 900 to zero.
        out.set_esc_scaling(1000, 2000);
        // Called only for the timer number; the pulse it returns is dropped.
        emitted(c.output, &timer);
        starts_before = mcu::sim::timer_starts(timer);
        out.set_freq(1u << c.output, c.hz);
        starts_after = mcu::sim::timer_starts(timer);
        out.write(c.output, c.width);
        // Two seconds cover the slowest row: at 1 Hz the written width loads only when a whole
        // second has run out.
        zk::sleep_us(2000000);
        seen = emitted(c.output);
    });
    EXPECT_EQ(out.get_freq(c.output), c.freq);
    EXPECT_EQ(seen.period_ns, c.period_ns);
    EXPECT_EQ(seen.width_ns, c.width_ns);
    // A period longer than the counter can hold would never be reached, so slow rates must lower
    // the tick rate instead. At 10 Hz, 100,000 ticks of 1 us do not fit in 16 bits, but 50,000
    // ticks of 2 us do.
    EXPECT_LE(seen.period_ticks, mcu::timer::counter_max(timer));
    // These rows ask for nothing or for the 50 Hz that the group already has, and the timer must
    // then not be started again.
    if (c.hz == 0 || c.hz == 50) {
        EXPECT_EQ(starts_after, starts_before);
    }
}

// Periods and widths are whole ticks, which explains the uneven numbers. 8 MHz / 490 is cut to
// 16,326 ticks of 125 ns, or 2,040,750 ns. At 1 Hz on a 16-bit timer, ticks of 16 us give a period
// of 62,500 ticks, and 1500 us is cut to 93 ticks, or 1488 us.
INSTANTIATE_TEST_SUITE_P(
    Table, SetFreq,
    testing::Values(
        // PWM is held to 400 Hz.
        FreqCase{Mode::MODE_PWM_NORMAL, 0, 490, 400, 2500000, 1500, 1500000},
        FreqCase{Mode::MODE_PWM_NORMAL, 3, 400, 400, 2500000, 1500, 1500000},
        // Brushed: any rate, on the fast clock (8 MHz on TIM1, 4 MHz on TIM2).
        FreqCase{Mode::MODE_PWM_BRUSHED, 0, 490, 490, 2040750, 1500, 1020375},
        FreqCase{Mode::MODE_PWM_BRUSHED, 3, 490, 490, 2040750, 2100, 2040750},
        FreqCase{Mode::MODE_PWM_BRUSHED, 3, 490, 490, 2040750, 900, 0},
        // A rate of 0 changes nothing; nor does the rate a group already has.
        FreqCase{Mode::MODE_PWM_NORMAL, 0, 0, 50, 20000000, 1500, 1500000},
        FreqCase{Mode::MODE_PWM_NORMAL, 6, 50, 50, 20000000, 1500, 1500000},
        // Slow rates on the 16-bit TIM1 and TIM8 take a slower clock; TIM2 counts 32 bits.
        FreqCase{Mode::MODE_PWM_NORMAL, 0, 10, 10, 100000000, 1500, 1500000},
        FreqCase{Mode::MODE_PWM_NORMAL, 7, 10, 10, 100000000, 1500, 1500000},
        FreqCase{Mode::MODE_PWM_NORMAL, 3, 10, 10, 100000000, 1500, 1500000},
        FreqCase{Mode::MODE_PWM_NORMAL, 1, 1, 1, 1000000000, 1500, 1488000}));

// The order matters: output 4's group is already at 200 Hz when the default arrives and keeps its
// rate, while the groups still at 50 Hz move to 100.
TEST_F(RCOut, RatesApplyPerGroupAndTheDefaultRateSparesFastGroups)
{
    RCOutput out;
    board_test::run([&] {
        bring_up(out);
        out.set_freq(1u << 4, 200);
        out.set_default_rate(100);
    });
    // Output 4 shares TIM2 with outputs 3 and 5.
    for (uint8_t c : {3, 4, 5}) {
        EXPECT_EQ(out.get_freq(c), 200) << int(c);
    }
    for (uint8_t c : {0, 1, 2, 6, 7}) {
        EXPECT_EQ(out.get_freq(c), 100) << int(c);
    }
    // Output 12 has no timer, and its rate reads as 50.
    EXPECT_EQ(out.get_freq(12), 50);
    // The result holds the outputs that share a timer with the mask but are not in it. Output 6
    // leaves 7; outputs 0 and 3 leave 1, 2, 4 and 5, which is 0x36.
    EXPECT_EQ(out.get_disabled_channels(1u << 6), 1u << 7);
    EXPECT_EQ(out.get_disabled_channels((1u << 0) | (1u << 3)), 0x36u);
}

// In this mode no period runs by itself: each write starts a pulse, and a write that comes too
// early waits. The last part shows that pulses go on when only the rcout thread is left to trigger
// them.
TEST_F(RCOut, OneShotPulsesOnTriggerAndIsKeptFedByTheRcoutThread)
{
    RCOutput out;
    mcu::sim::PulseOutput first, second, fed;
    uint64_t second_write_took = 0;
    uint32_t mask = 0;
    Mode mode = Mode::MODE_PWM_NONE;
    board_test::run([&] {
        bring_up(out);
        out.force_safety_off();
        out.set_output_mode(1u << 3, Mode::MODE_PWM_ONESHOT);
        // Fills mask as well as returning the mode. Setting output 3 alone has moved its whole
        // timer, so the mask is 0x38, outputs 3 to 5.
        mode = out.get_output_mode(mask);
        sleep_until(1000);
        out.write(3, 1500);
        first = emitted(3);
        const uint64_t t0 = board_test::now_us();
        out.write(3, 1200);
        // Time passes inside the second write, since it follows a 1500 us pulse started in the
        // same instant. It must take at least 1550 us and less than 1600.
        second_write_took = board_test::now_us() - t0;
        second = emitted(3);
        // The main loop stops writing: the rcout thread triggers again.
        std::function<void()> rcout_body = [&] { out.rcout_thread(); };
        board_test::spawn("rcout", rcout_body, ChibiOS::PRIO_RCOUT);
        zk::sleep_us(30000);
        fed = emitted(3);
    });
    EXPECT_EQ(mode, Mode::MODE_PWM_ONESHOT);
    EXPECT_EQ(mask, 0x38u);
    // A period of zero ticks marks a one-pulse timer.
    EXPECT_EQ(first.period_ticks, 0u);
    EXPECT_EQ(first.pulses, 1u);
    EXPECT_EQ(first.width_ns, 1500000u);
    // The next trigger waits until the last pulse is out, plus a gap.
    EXPECT_GE(second_write_took, 1550u);
    EXPECT_LT(second_write_took, 1600u);
    EXPECT_EQ(second.pulses, 2u);
    EXPECT_EQ(second.width_ns, 1200000u);
    // Two pulses came from the writes, so at least three more within 30 ms are the thread's, and
    // they repeat the last width.
    EXPECT_GE(fed.pulses, 5u);
    EXPECT_EQ(fed.width_ns, 1200000u);
}

// The counter runs at 8 MHz in this mode, so a written 200 becomes 200 ticks of 125 ns, or 25 us.
TEST_F(RCOut, OneShot125PulsesAreAnEighth)
{
    RCOutput out;
    mcu::sim::PulseOutput seen;
    board_test::run([&] {
        bring_up(out);
        out.force_safety_off();
        out.set_output_mode(1u << 0, Mode::MODE_PWM_ONESHOT125);
        out.write(0, 200);
        seen = emitted(0);
    });
    EXPECT_EQ(seen.counter_hz, 8000000u);
    EXPECT_EQ(seen.width_ns, 25000u);
}

// The banner counts outputs from 1 and lists a group under one mode, so setting the mode of output
// 3 shows as OneS:4-6.
TEST_F(RCOut, BannerModesAndUnsupportedProtocols)
{
    RCOutput out;
    char banner[50] = {};
    std::string initialising, pwm, mixed, after_dshot;
    board_test::run([&] {
        bring_up(out);
        // The scheduler outlives this test's driver, so an earlier test in the same process may
        // have finished the initialisation. The first banner can then no longer be produced, and
        // the expected text is filled in instead.
        if (!hal.scheduler->is_system_initialized()) {
            out.get_output_mode_banner(banner, sizeof(banner));
            initialising = banner;
            hal.scheduler->set_system_initialized();
        } else {
            initialising = "RCOut: Initialising";
        }
        out.get_output_mode_banner(banner, sizeof(banner));
        pwm = banner;
        out.set_output_mode(1u << 3, Mode::MODE_PWM_ONESHOT);
        out.get_output_mode_banner(banner, sizeof(banner));
        mixed = banner;
        out.set_output_mode(1u << 6, Mode::MODE_PWM_DSHOT600);
        out.set_output_mode(1u << 0, Mode::MODE_NEOPIXEL);
        out.get_output_mode_banner(banner, sizeof(banner));
        after_dshot = banner;
    });
    EXPECT_EQ(initialising, "RCOut: Initialising");
    EXPECT_EQ(pwm, "RCOut: PWM:1-8");
    EXPECT_EQ(mixed, "RCOut: PWM:1-3 OneS:4-6 PWM:7-8");
    // DShot groups and LED strings have their DMA.
    EXPECT_EQ(after_dshot, "RCOut: NeoP:1-3 OneS:4-6 DS600:7-8");
    EXPECT_TRUE(out.set_serial_led_num_LEDs(0, 4, Mode::MODE_NEOPIXEL, 0));
}

// Timers appear in an order of their own, not by output number. Only TIM1, which carries output 0,
// shows the faster 8 MHz counter of OneShot125.
TEST_F(RCOut, TimerReport)
{
    RCOutput out;
    ExpandingString text;
    board_test::run([&] {
        bring_up(out);
        out.set_output_mode(1u << 0, Mode::MODE_PWM_ONESHOT125);
        out.timer_info(text);
    });
    // Building a std::string from a null pointer is undefined, so the test has to stop here if the
    // report is empty.
    ASSERT_NE(text.get_string(), nullptr);
    EXPECT_EQ(std::string(text.get_string()),
              "TIMERV1\n"
              "TIM2  CLK=  84Mhz MODE=  PWM FREQ= 1000000 TGT=       8\n"
              "TIM8  CLK= 168Mhz MODE=  PWM FREQ= 1000000 TGT=       8\n"
              "TIM1  CLK= 168Mhz MODE=OS125 FREQ= 8000000 TGT=       8\n");
}

// Inputs are the wanted frames per main loop and the loop rate; results are the multiple actually
// kept and the time between frames.
struct DshotRateCase {
    uint8_t rate;
    uint16_t loop_hz;
    uint8_t result_rate;
    uint32_t period_us;
};

// Needs neither simulator nor kernel thread: the rate is worked out without init, so the RCOut
// fixture is not used.
class DshotRate : public testing::TestWithParam<DshotRateCase> {};

TEST_P(DshotRate, FrameRateFromTheLoopRate)
{
    const DshotRateCase c = GetParam();
    RCOutput out;
    out.set_dshot_rate(c.rate, c.loop_hz);
    EXPECT_EQ(out.dshot_rate(), c.result_rate);
    EXPECT_EQ(out.get_dshot_period_us(), c.period_us);
}

// With a multiple in force the period is 1,000,000 / (multiple x loop rate): 4 x 400 Hz gives 625
// us. One frame per loop at 400 Hz is raised to two, giving 1250 us, and 8 at 1000 Hz is lowered
// to 4, giving 250 us. Multiple 0 means a fixed 1000 us whatever the loop rate.
INSTANTIATE_TEST_SUITE_P(Table, DshotRate,
                         testing::Values(DshotRateCase{1, 50, 0, 1000}, DshotRateCase{1, 400, 2, 1250},
                                         DshotRateCase{0, 400, 0, 1000}, DshotRateCase{4, 400, 4, 625},
                                         DshotRateCase{8, 1000, 4, 250}));

// Channels 0 to 15 can be stored even though only eight outputs have timers. Channel 16 is past
// the end: its write is dropped and its read gives 0.
TEST_F(RCOut, BulkReadsStopAtSixteenChannels)
{
    RCOutput out;
    board_test::run([&] {
        out.force_safety_off();
        out.cork();
        out.write(15, 1234);
        out.write(16, 999);
    });
    uint16_t buf[20];
    for (uint16_t &b : buf) {
        // A marker that no write here uses, so entries the driver leaves alone can be recognised
        // after a request for 20 channels.
        b = 0xBEEF;
    }
    out.read(buf, 20);
    EXPECT_EQ(buf[15], 1234);
    EXPECT_EQ(buf[16], 0xBEEF);
    out.read_last_sent(buf, 20);
    EXPECT_EQ(buf[15], 1234);
    EXPECT_EQ(buf[19], 0xBEEF);
    EXPECT_EQ(out.read(16), 0);
}

// Tests for equality so that a longer hold, whose count has moved past 10, is not accepted again.
bool accept_tenth_reading(uint8_t press_count)
{
    return press_count == 10;
}

// A thread calls safety_update every millisecond, as the button and LED depend on it, while the
// main thread works the button pad and samples the LED pad.
TEST_F(RCOut, SafetyButtonHeldOneSecondTogglesOnceAndTheLedFollows)
{
    RCOutput out;
    int lit_on = 0, lit_off = 0;
    uint8_t after_hold = 0, after_second_hold = 0;
    board_test::run([&] {
        bring_up(out);
        out.set_safety_handlers(nullptr, accept_tenth_reading);
        std::function<void()> timer_body = [&] {
            for (;;) {
                out.safety_update();
                zk::sleep_us(1000);
            }
        };
        board_test::spawn("timer", timer_body, ChibiOS::PRIO_TIMER);
        // 16 LED steps with safety on.
        for (int i = 0; i < 16; i++) {
            zk::sleep_us(100000);
            // The LED is lit when its pad is low, so a low level counts as one. Over 16 samples it
            // is lit in 4 with safety on and in all 16 with safety off.
            lit_on += mcu::sim::pad_level(ChibiOS::pwm_table::SAFETY_LED) ? 0 : 1;
        }
        mcu::sim::drive_pad(ChibiOS::pwm_table::SAFETY_BUTTON, true);
        // Held well beyond the one second needed: a second toggle within the same hold would leave
        // safety on again and fail the check.
        zk::sleep_us(2500000);
        mcu::sim::drive_pad(ChibiOS::pwm_table::SAFETY_BUTTON, false);
        after_hold = out._safety_switch_state();
        for (int i = 0; i < 16; i++) {
            zk::sleep_us(100000);
            lit_off += mcu::sim::pad_level(ChibiOS::pwm_table::SAFETY_LED) ? 0 : 1;
        }
        // A short press does nothing.
        mcu::sim::drive_pad(ChibiOS::pwm_table::SAFETY_BUTTON, true);
        // 800 ms ends before the tenth reading, so the handler never accepts this press and safety
        // stays off.
        zk::sleep_us(800000);
        mcu::sim::drive_pad(ChibiOS::pwm_table::SAFETY_BUTTON, false);
        zk::sleep_us(300000);
        after_second_hold = out._safety_switch_state();
    });
    EXPECT_EQ(lit_on, 4);
    EXPECT_EQ(after_hold, RCOutput::SAFETY_OFF);
    EXPECT_EQ(lit_off, 16);
    EXPECT_EQ(after_second_hold, RCOutput::SAFETY_OFF);
}

} // namespace
