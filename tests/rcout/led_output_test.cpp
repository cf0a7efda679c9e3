// Serial LED strings on the board's outputs, in lock-step time: a string on an output pad
// reads the colours from the bits of the timer's DMA bursts, for each kind of string.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "platform/board/RCOutput.h"
#include "platform/board/pwm_table.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/sim/timer_sim.h"
#include "sim/chips/led/LedString.h"
#include "tests/board/board_test_support.h"

namespace {

using ChibiOS::RCOutput;
using Mode = ZV_HAL::RCOutput::output_mode;
using zavik::chips::LedString;
using Colour = LedString::Colour;

// Outputs 7 and 8 (0-based 6 and 7) share TIM8: the string on 7, a ProfiLED clock on 8.
constexpr uint8_t STRING_OUTPUT = 7;
constexpr uint8_t STRING_CHAN = STRING_OUTPUT - 1;
constexpr uint8_t CLOCK_CHAN = STRING_CHAN + 1;

struct KindCase {
    Mode mode;
    LedString::Kind kind;
    LedString::Kind swapped;  // a string of the other byte order on the same pad
    uint16_t clock_pulses;    // on the ProfiLED clock output in a burst
};

// The pulses on the clock output's pad in the last burst.
uint16_t clock_pulses = 0;
void count_clock_pulses(void *, uint8_t tim, const uint32_t *words, uint16_t slots, uint32_t, uint32_t)
{
    for (const auto &g : ChibiOS::pwm_table::groups) {
        for (uint8_t j = 0; j < mcu::timer::CHANNELS; j++) {
            if (g.timer == tim && g.channels[j].output == CLOCK_CHAN) {
                clock_pulses = 0;
                for (uint16_t s = 0; s < slots; s++) {
                    clock_pulses += words[s * 4 + j] != 0 ? 1 : 0;
                }
            }
        }
    }
}

class LedStrings : public testing::TestWithParam<KindCase> {
protected:
    void SetUp() override
    {
        mcu::sim::timers_power_up();
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
    }
};

TEST_P(LedStrings, TheStringShowsEveryLedsColourAndTakesChanges)
{
    const KindCase kc = GetParam();
    RCOutput out;
    LedString string(STRING_OUTPUT, kc.kind, 3);
    LedString swapped(STRING_OUTPUT, kc.swapped, 3);
    bool sized = false;
    std::vector<Colour> before_change;
    clock_pulses = 0;
    ASSERT_TRUE(mcu::sim::add_burst_watcher(count_clock_pulses, nullptr));
    board_test::run([&] {
        out.init();
        sized = out.set_serial_led_num_LEDs(STRING_CHAN, 3, kc.mode, 1u << CLOCK_CHAN);
        out.set_serial_led_rgb_data(STRING_CHAN, -1, 10, 20, 30);
        out.set_serial_led_rgb_data(STRING_CHAN, 1, 255, 0, 128);
        out.serial_led_send(STRING_CHAN);
        zk::sleep_us(20000);
        before_change = string.colours();
        // One LED changes; nothing goes out until the next send.
        out.set_serial_led_rgb_data(STRING_CHAN, 2, 0, 255, 0);
        zk::sleep_us(20000);
        EXPECT_EQ(string.updates(), 1u);
        out.serial_led_send(STRING_CHAN);
        zk::sleep_us(20000);
    });
    mcu::sim::remove_burst_watcher(count_clock_pulses, nullptr);
    ASSERT_TRUE(sized);
    EXPECT_EQ(clock_pulses, kc.clock_pulses);
    EXPECT_EQ(string.bad_timing(), 0u);
    EXPECT_EQ(string.updates(), 2u);
    EXPECT_EQ(before_change, (std::vector<Colour>{{10, 20, 30}, {255, 0, 128}, {10, 20, 30}}));
    EXPECT_EQ(string.colours(), (std::vector<Colour>{{10, 20, 30}, {255, 0, 128}, {0, 255, 0}}));
    // The wire order matters: read in the other order, red and green trade places.
    if (kc.swapped != kc.kind) {
        EXPECT_EQ(swapped.colours()[0], (Colour{20, 10, 30}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, LedStrings,
    // ProfiLED: 25 clock pulses for each of the three LEDs and the two dark end frames.
    testing::Values(KindCase{Mode::MODE_NEOPIXEL, LedString::Kind::NEOPIXEL, LedString::Kind::NEOPIXEL_RGB, 0},
                    KindCase{Mode::MODE_NEOPIXELRGB, LedString::Kind::NEOPIXEL_RGB, LedString::Kind::NEOPIXEL, 0},
                    KindCase{Mode::MODE_PROFILED, LedString::Kind::PROFILED, LedString::Kind::PROFILED, 125}));

TEST(LedStringSetup, RefusedWithoutALedKindOrOnAnOutputWithoutATimer)
{
    RCOutput out;
    EXPECT_FALSE(out.set_serial_led_num_LEDs(STRING_CHAN, 3, Mode::MODE_PWM_DSHOT600, 0));
    EXPECT_FALSE(out.set_serial_led_num_LEDs(STRING_CHAN, 0, Mode::MODE_NEOPIXEL, 0));
    EXPECT_FALSE(out.set_serial_led_num_LEDs(12, 3, Mode::MODE_NEOPIXEL, 0));
}

} // namespace
