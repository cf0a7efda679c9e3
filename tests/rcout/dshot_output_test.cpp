// DShot on the board's outputs, in lock-step time: an ESC model on an output pad decodes every
// frame the timer's DMA bursts carry, at each rate, and sees the commands as they were queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "core/hal/ZV_HAL.h"
#include "platform/board/RCOutput.h"
#include "platform/board/pwm_table.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/sim/timer_sim.h"
#include "sim/esc/DShotEsc.h"
#include "tests/board/board_test_support.h"

namespace {

using ChibiOS::RCOutput;
using Mode = ZV_HAL::RCOutput::output_mode;
using zavik::esc::DShotEsc;

// Outputs 7 and 8 (0-based 6 and 7) share TIM8.
constexpr uint8_t ESC_OUTPUT = 7;
constexpr uint8_t ESC_CHAN = ESC_OUTPUT - 1;
constexpr uint32_t GROUP_MASK = (1u << 6) | (1u << 7);

class DShotOut : public testing::Test {
protected:
    void SetUp() override
    {
        mcu::sim::timers_power_up();
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
    }

    // The driver with its rcout thread, outputs enabled and live, in the given mode.
    static void bring_up(RCOutput &out, Mode mode, std::function<void()> &rcout_body)
    {
        out.init();
        for (uint8_t c = 0; c < ChibiOS::pwm_table::NUM_OUTPUTS; c++) {
            out.enable_ch(c);
        }
        out.force_safety_off();
        out.set_output_mode(GROUP_MASK, mode);
        rcout_body = [&out] { out.rcout_thread(); };
        board_test::spawn("rcout", rcout_body, ChibiOS::PRIO_RCOUT);
    }
};

struct RateCase {
    Mode mode;
    uint32_t bitrate;
};

// Each rate with the common bit of 8 ticks and the longer one of the BLHeli_S kinds.
class DShotRates : public DShotOut,
                   public testing::WithParamInterface<std::tuple<RateCase, ZV_HAL::RCOutput::DshotEscType>> {};

TEST_P(DShotRates, TheEscDecodesEveryFrameWithItsThrottle)
{
    const RateCase rc = std::get<0>(GetParam());
    RCOutput out;
    DShotEsc esc(ESC_OUTPUT, rc.bitrate);
    DShotEsc other_rate(ESC_OUTPUT, rc.bitrate == 600000 ? 300000 : 600000);
    std::function<void()> rcout_body;
    uint32_t bursts_before = 0;
    uint32_t bursts = 0;
    Mode mode = Mode::MODE_PWM_NONE;
    uint32_t mask = 0;
    uint64_t write_us = 0;
    board_test::run([&] {
        out.set_dshot_esc_type(std::get<1>(GetParam()));
        bring_up(out, rc.mode, rcout_body);
        mode = out.get_output_mode(mask);
        hal.util->set_soft_armed(true);
        uint8_t tim = ChibiOS::pwm_table::groups[1].timer;
        bursts_before = mcu::sim::timer_bursts(tim);
        // The main loop at 400 Hz for 50 ms, every output written uncorked: a write never
        // waits for the frames, which the rcout thread paces (a clock read costs a little).
        for (int i = 0; i < 20; i++) {
            const uint64_t before = zk::now_us64();
            for (uint8_t c = 0; c < ChibiOS::pwm_table::NUM_OUTPUTS; c++) {
                out.write(c, c == ESC_CHAN ? 1500 : 1200);
            }
            write_us = std::max(write_us, zk::now_us64() - before);
            zk::sleep_us(2500);
        }
        bursts = mcu::sim::timer_bursts(tim) - bursts_before;
        hal.util->set_soft_armed(false);
    });
    EXPECT_EQ(mode, rc.mode);
    EXPECT_EQ(mask, GROUP_MASK);
    EXPECT_LT(write_us, 50u) << "the writes waited";
    EXPECT_GE(esc.frames(), 20u);
    EXPECT_EQ(esc.frames(), bursts) << "every burst a frame";
    EXPECT_EQ(esc.bad_checksums(), 0u);
    EXPECT_EQ(esc.bad_timing(), 0u);
    ASSERT_FALSE(esc.throttles().empty());
    for (uint16_t v : esc.throttles()) {
        EXPECT_EQ(v, 1048);
    }
    EXPECT_GT(esc.rpm(), 0.0);
    // An ESC at another rate reads nothing from the same line.
    EXPECT_EQ(other_rate.frames(), 0u);
    EXPECT_EQ(other_rate.bad_timing(), bursts);
}

INSTANTIATE_TEST_SUITE_P(EachRate, DShotRates,
                         testing::Combine(testing::Values(RateCase{Mode::MODE_PWM_DSHOT150, 150000},
                                                          RateCase{Mode::MODE_PWM_DSHOT300, 300000},
                                                          RateCase{Mode::MODE_PWM_DSHOT600, 600000},
                                                          RateCase{Mode::MODE_PWM_DSHOT1200, 1200000}),
                                          testing::Values(ZV_HAL::RCOutput::DSHOT_ESC_NONE,
                                                          ZV_HAL::RCOutput::DSHOT_ESC_BLHELI_S)));

TEST_F(DShotOut, CommandsGoOutOnTheirFramesBeforeThrottle)
{
    RCOutput out;
    DShotEsc esc(ESC_OUTPUT, 600000);
    DShotEsc neighbour(ESC_OUTPUT + 1, 600000);
    std::function<void()> rcout_body;
    board_test::run([&] {
        bring_up(out, Mode::MODE_PWM_DSHOT600, rcout_body);
        // Disarmed: the queue takes commands; ten frames of each, to one output then to all.
        out.send_dshot_command(ZV_HAL::RCOutput::DSHOT_BEEP1, ESC_CHAN, 0, 10, false);
        out.send_dshot_command(21, 255, 0, 10, false);
        zk::sleep_us(40000);
        // Armed: only priority commands are taken.
        hal.util->set_soft_armed(true);
        out.send_dshot_command(ZV_HAL::RCOutput::DSHOT_BEEP2, ESC_CHAN, 0, 10, false);
        out.write(ESC_CHAN, 2000);
        zk::sleep_us(10000);
        hal.util->set_soft_armed(false);
    });
    std::vector<uint8_t> expected(10, ZV_HAL::RCOutput::DSHOT_BEEP1);
    expected.insert(expected.end(), 10, 21);
    EXPECT_EQ(esc.commands(), expected);
    EXPECT_EQ(neighbour.commands(), std::vector<uint8_t>(10, 21));
    EXPECT_EQ(esc.bad_checksums(), 0u);
    ASSERT_FALSE(esc.throttles().empty());
    EXPECT_EQ(esc.throttles().back(), 2047);
}

TEST_F(DShotOut, ChannelMasksAndTimedCommandsGoOutAsOftenAsAsked)
{
    RCOutput out;
    DShotEsc reversible(ESC_OUTPUT, 600000);
    DShotEsc reversed(ESC_OUTPUT + 1, 600000);
    std::function<void()> rcout_body;
    board_test::run([&] {
        out.set_dshot_esc_type(ZV_HAL::RCOutput::DSHOT_ESC_BLHELI_EDT);
        bring_up(out, Mode::MODE_PWM_DSHOT600, rcout_body);
        out.set_reversible_mask(1u << ESC_CHAN);
        out.set_reversed_mask(1u << (ESC_CHAN + 1));
        // 3-D mode and reversed spin to their outputs, extended telemetry to all.
        out.update_channel_masks();
        zk::sleep_us(40000);
        // A tone of 30 ms at the default 1 kHz frame rate: 30 frames, though one was asked for.
        out.send_dshot_command(ZV_HAL::RCOutput::DSHOT_BEEP3, ESC_CHAN + 1, 30, 1, false);
        zk::sleep_us(40000);
    });
    std::vector<uint8_t> first(10, 10);
    first.insert(first.end(), 10, 13);
    EXPECT_EQ(reversible.commands(), first);
    std::vector<uint8_t> second(10, 21);
    second.insert(second.end(), 10, 13);
    second.insert(second.end(), 30, ZV_HAL::RCOutput::DSHOT_BEEP3);
    EXPECT_EQ(reversed.commands(), second);
    EXPECT_EQ(reversible.bad_checksums() + reversed.bad_checksums(), 0u);
}

} // namespace
