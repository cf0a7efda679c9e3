// The numbered pins on the simulated pads: levels both ways, pad interrupts and their flood
// guard, and waiting for a pin.
#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "platform/board/GPIO.h"
#include "tests/bus/bus_test_support.h"

using bus_test::now_us;
using bus_test::run;
using bus_test::status_texts;

namespace {

// Tests the numbered pins by driving and reading simulated pads from outside while the GPIO driver
// works on the same pads. GPIOTest powers up the chip, installs the rule for servo pins and
// initializes the driver before a test body starts. Edges records what the interrupt handler is
// given, and SquareWave produces edges from kernel events, fast enough to trip the flood guard.
// Handlers point at local objects, so they have to be detached before those objects go away.
const mcu::gpio::Line PB3 = mcu::gpio::line('B', 3);  // pin 0, status LED
const mcu::gpio::Line PA0 = mcu::gpio::line('A', 0);  // pin 58
const mcu::gpio::Line PA3 = mcu::gpio::line('A', 3);  // pin 53, servo 4

// Outputs count from 0, so 5 is servo 6 on pin 55, while servo 4 on pin 53 is output 3 and stays
// out of GPIO use.
bool servo_6_is_gpio(uint8_t output)
{
    return output == 5;
}

// Stores the first 16 edges but counts every call, since the flood test delivers some 36,000 of
// them.
struct Edges {
    std::vector<bool> levels;
    std::vector<uint32_t> times;
    uint32_t calls = 0;
    void handler(uint8_t pin, bool level, uint32_t t)
    {
        calls++;
        if (levels.size() < 16) {
            levels.push_back(level);
            times.push_back(t);
        }
    }
    ZV_HAL::GPIO::irq_handler_fn_t functor() { return FUNCTOR_BIND(this, &Edges::handler, void, uint8_t, bool, uint32_t); }
};

// Toggles a pad from outside every half_period_us while running.
struct SquareWave {
    SquareWave(mcu::gpio::Line l, uint32_t half_us) : line(l), half_period_us(half_us) {}
    mcu::gpio::Line line;
    uint32_t half_period_us;
    bool running = false;
    bool level = false;
    zk::host::Event event;

    void start()
    {
        running = true;
        zk::host::schedule(event, zk::now_us64() + half_period_us, step, this);
    }
    // The event already queued still fires once; step() then sees the flag and returns without
    // scheduling another, so the object has to live until then.
    void stop() { running = false; }
    static void step(void *arg)
    {
        SquareWave *w = static_cast<SquareWave *>(arg);
        if (!w->running) {
            return;
        }
        w->level = !w->level;
        mcu::sim::drive_pad(w->line, w->level);
        // The event re-arms itself, which keeps the wave going with no thread of its own.
        zk::host::schedule(w->event, zk::now_us64() + w->half_period_us, step, w);
    }
};

class GPIOTest : public bus_test::BoardFixture {
protected:
    ChibiOS::GPIO gpio;

    void SetUp() override
    {
        BoardFixture::SetUp();
        ChibiOS::GPIO::set_servo_gpio_source(servo_6_is_gpio);
        gpio.init();
    }
    // The source is set through a static function, so it would otherwise stay in place after this
    // fixture is gone.
    void TearDown() override { ChibiOS::GPIO::set_servo_gpio_source(nullptr); }
};

TEST_F(GPIOTest, PinsReachTheirPadsBothWays)
{
    run([&] {
        gpio.pinMode(0, HAL_GPIO_OUTPUT);
        gpio.write(0, 1);
        EXPECT_TRUE(mcu::sim::pad_level(PB3));
        gpio.toggle(0);
        EXPECT_FALSE(mcu::sim::pad_level(PB3));

        gpio.pinMode(58, HAL_GPIO_INPUT);
        mcu::sim::drive_pad(PA0, true);
        EXPECT_EQ(gpio.read(58), 1);
        mcu::sim::drive_pad(PA0, false);
        EXPECT_EQ(gpio.read(58), 0);
        // A write to an input chooses its pull.
        mcu::sim::release_pad(PA0);
        // With the outside driver released, the pull alone decides the level: 1 reads back high
        // and 0 reads back low.
        gpio.write(58, 1);
        EXPECT_EQ(gpio.read(58), 1);
        gpio.write(58, 0);
        EXPECT_EQ(gpio.read(58), 0);
        // An input keeps its pull when made an input again.
        gpio.write(58, 1);
        gpio.pinMode(58, HAL_GPIO_INPUT);
        EXPECT_EQ(gpio.read(58), 1);

        ZV_HAL::DigitalSource *led = gpio.channel(0);
        ASSERT_NE(led, nullptr);
        led->write(1);
        EXPECT_TRUE(mcu::sim::pad_level(PB3));
        // The caller owns the source that channel() returns. A pin that does not exist, such as 7
        // below, gives null instead.
        delete led;
        EXPECT_EQ(gpio.channel(7), nullptr);
    });
}

TEST_F(GPIOTest, AServoPinIsGpioOnlyWhenItsOutputIsConfiguredSo)
{
    uint8_t ch = 0;
    EXPECT_FALSE(gpio.valid_pin(53));
    EXPECT_TRUE(gpio.valid_pin(55));
    EXPECT_TRUE(gpio.valid_pin(0));
    EXPECT_FALSE(gpio.valid_pin(59));
    mcu::sim::drive_pad(PA3, true);
    // The pad is driven high, yet a pin that is not configured as GPIO reads 0.
    EXPECT_EQ(gpio.read(53), 0);
    // The mapping to a servo channel does not depend on the output being configured as GPIO, and
    // neither does attaching an interrupt below.
    EXPECT_TRUE(gpio.pin_to_servo_channel(53, ch));
    EXPECT_EQ(ch, 3);
    EXPECT_FALSE(gpio.pin_to_servo_channel(0, ch));
    Edges e;
    EXPECT_TRUE(gpio.attach_interrupt(53, e.functor(), ZV_HAL::GPIO::INTERRUPT_RISING));
    EXPECT_TRUE(gpio.detach_interrupt(53));
}

TEST_F(GPIOTest, InterruptsCarryLevelAndTimeAndOnePadNumberHasOneHandler)
{
    Edges e, other;
    bool second = true, bad_trigger = true, after_detach = false;
    run([&] {
        gpio.pinMode(58, HAL_GPIO_INPUT);
        ASSERT_TRUE(gpio.attach_interrupt(58, e.functor(), ZV_HAL::GPIO::INTERRUPT_BOTH));
        // PA3 and PB3 share pad number 3.
        ASSERT_TRUE(gpio.attach_interrupt(53, other.functor(), ZV_HAL::GPIO::INTERRUPT_RISING));
        // Pin 0 is PB3, and pad number 3 already belongs to pin 53 on PA3, so this attach must be
        // refused.
        second = gpio.attach_interrupt(0, other.functor(), ZV_HAL::GPIO::INTERRUPT_RISING);
        bad_trigger = gpio.attach_interrupt(55, other.functor(), ZV_HAL::GPIO::INTERRUPT_NONE);
        zk::sleep_us(1000);
        mcu::sim::drive_pad(PA0, true);
        zk::sleep_us(1000);
        mcu::sim::drive_pad(PA0, false);
        zk::sleep_us(10);
        ASSERT_TRUE(gpio.detach_interrupt(58));
        // This edge comes after the detach and must not show up in e.levels, which ends with two
        // entries.
        mcu::sim::drive_pad(PA0, true);
        zk::sleep_us(10);
        ASSERT_TRUE(gpio.detach_interrupt(53));
        // Detaching pin 53 has freed pad number 3, so the attach refused earlier now succeeds.
        after_detach = gpio.attach_interrupt(0, other.functor(), ZV_HAL::GPIO::INTERRUPT_RISING);
    });
    EXPECT_FALSE(second);
    EXPECT_FALSE(bad_trigger);
    EXPECT_TRUE(after_detach);
    EXPECT_EQ(e.levels, (std::vector<bool>{true, false}));
    ASSERT_EQ(e.times.size(), 2u);
    EXPECT_NEAR(double(e.times[1] - e.times[0]), 1000.0, 2.0);
}

// 200,000 interrupts a second: unlimited until the first tick, cut off 10,000 later, reported
// at the next tick, and tried again about 10 s later while disarmed.
TEST_F(GPIOTest, AFloodingPinIsCutOffReportedAndRetriedOnlyWhileDisarmed)
{
    for (const bool armed : {false, true}) {
        status_texts().clear();
        Edges e;
        // An edge every 5 us with INTERRUPT_BOTH makes 200 calls per millisecond.
        SquareWave wave(PA0, 5);
        uint32_t calls_at_cutoff = 0, calls_after_retry = 0;
        uint64_t cutoff_us = 0;
        std::string check;
        bool check_ok = true;
        // The error count carries over from earlier runs, so the armed case compares the
        // difference.
        uint32_t errors_before = bus_test::internal_error_count();
        run([&] {
            hal.util->set_soft_armed(armed);
            gpio.pinMode(58, HAL_GPIO_INPUT);
            ASSERT_TRUE(gpio.attach_interrupt(58, e.functor(), ZV_HAL::GPIO::INTERRUPT_BOTH));
            wave.start();
            // Puts the first tick at 30 + 100 = 130 ms, by which time 130000 / 5 = 26,000 edges
            // have passed.
            zk::sleep_us(30000);
            uint32_t last_calls = e.calls;
            // The cut-off near 180 ms is reported at the second tick, at 230 ms. A retry some 10 s
            // later falls near 10.23 s, and 106 ticks reach 10.63 s, which leaves room for it.
            for (int tick = 1; tick <= 106; tick++) {
                // The monitor's pace, 100 ms; look for the cut-off every millisecond.
                for (int ms = 0; ms < 100; ms++) {
                    zk::sleep_us(1000);
                    // A whole millisecond without a call, where 200 were due, means the pin is cut
                    // off. The check can notice this up to 1 ms late, hence the 181 ms expected
                    // below.
                    if (cutoff_us == 0 && e.calls > 0 && e.calls == last_calls) {
                        cutoff_us = now_us();
                        calls_at_cutoff = e.calls;
                        // Stopping the wave keeps the retried pin from flooding again and leaves
                        // the pad at a known level for the single edge made later.
                        wave.stop();
                    }
                    last_calls = e.calls;
                }
                gpio.timer_tick();
            }
            char buf[64] = {};
            check_ok = gpio.arming_checks(sizeof(buf), buf);
            check = buf;
            // A retried pin interrupts again.
            mcu::sim::drive_pad(PA0, !wave.level);
            zk::sleep_us(10);
            calls_after_retry = e.calls;
        });
        // Unlimited from 0 to 130 ms (26,000), then 9,999 more: cut off near 180 ms.
        EXPECT_NEAR(double(calls_at_cutoff), 26000.0 + 9999.0, 2.0) << "armed " << armed;
        EXPECT_NEAR(double(cutoff_us), 181000.0, 2000.0) << "armed " << armed;
        if (!armed) {
            const std::vector<std::string> texts = {"3:ISR flood on pin 58", "5:Retrying pin 58 after ISR flood"};
            EXPECT_EQ(status_texts(), texts);
            EXPECT_EQ(calls_after_retry, calls_at_cutoff + 1);
            EXPECT_TRUE(check_ok);
            // The last tick refilled the quota and the one edge after it used up one interrupt.
            EXPECT_EQ(gpio.isr_quota(58), ChibiOS::GPIO::ISR_QUOTA - 1);
        } else {
            // While armed there is no retry: the pin stays off, the arming check names it, and one
            // internal error is raised.
            EXPECT_EQ(status_texts(), std::vector<std::string>{"3:ISR flood on pin 58"});
            EXPECT_EQ(calls_after_retry, calls_at_cutoff);
            EXPECT_FALSE(check_ok);
            EXPECT_EQ(check, "Pin 58 disabled (ISR flood)");
            EXPECT_TRUE(bus_test::has_error(ZV_InternalError::error_t::gpio_isr));
            EXPECT_EQ(bus_test::internal_error_count() - errors_before, 1u);
        }
        // The handler points at e, which is destroyed at the end of this pass.
        gpio.detach_interrupt(58);
        hal.util->set_soft_armed(false);
    }
}

struct WaitCase {
    uint32_t timeout_us;
    uint32_t waited_us;
};

// GPIOTest is not a parameterized fixture, so the parameter interface is added here beside it.
class GPIOWaitPin : public GPIOTest, public testing::WithParamInterface<WaitCase> {};

// Clamped to 10..30,000 us before anything narrows it: 70,000 must not wrap to 4,464.
TEST_P(GPIOWaitPin, TimesOutWithinItsClamp)
{
    const WaitCase c = GetParam();
    bool woke = true;
    uint64_t waited = 0;
    run([&] {
        const uint64_t t0 = now_us();
        // Nothing drives the pad during the run, so the wait can end only by its timeout.
        woke = gpio.wait_pin(58, ZV_HAL::GPIO::INTERRUPT_RISING, c.timeout_us);
        waited = now_us() - t0;
    });
    EXPECT_FALSE(woke);
    EXPECT_NEAR(double(waited), double(c.waited_us), 2.0);
}

// The values lie on both sides of the clamp: 0 and 5 rise to 10, 2000 passes unchanged, and 50000
// and 70000 drop to 30000.
INSTANTIATE_TEST_SUITE_P(Table, GPIOWaitPin,
                         testing::Values(WaitCase{0, 10}, WaitCase{5, 10}, WaitCase{2000, 2000},
                                         WaitCase{50000, 30000}, WaitCase{70000, 30000}));

TEST_F(GPIOTest, WaitPinWakesAtTheEdgeAndTakesOneWaiter)
{
    bool woke = false, second = true;
    uint64_t woke_at = 0;
    run([&] {
        // By the time this runs the main thread is already waiting on the pin, so the call must
        // return false without disturbing that wait.
        std::function<void()> other = [&] { second = gpio.wait_pin(58, ZV_HAL::GPIO::INTERRUPT_RISING, 1000); };
        std::function<void()> edge = [&] {
            zk::sleep_us(700);
            mcu::sim::drive_pad(PA0, true);
        };
        bus_test::spawn("edge", edge, ChibiOS::PRIO_MAIN - 1);
        std::function<void()> start_other = [&] {
            // The 100 us delay lets the main thread become the first waiter, and still comes well
            // before the edge at 700 us.
            zk::sleep_us(100);
            other();
        };
        bus_test::spawn("other", start_other, ChibiOS::PRIO_MAIN - 2);
        woke = gpio.wait_pin(58, ZV_HAL::GPIO::INTERRUPT_RISING, 20000);
        woke_at = now_us();
    });
    EXPECT_TRUE(woke);
    EXPECT_NEAR(double(woke_at), 700.0, 2.0);
    EXPECT_FALSE(second);
}

} // namespace
