// The serial link to an ESC's boot loader over its output pin, against the ESC's side of the
// wire in lock-step time: bytes out as timer bursts, bytes back as edges on the pin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "platform/board/RCOutput.h"
#include "platform/board/pwm_table.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/sim/timer_sim.h"
#include "sim/esc/EscSerialLine.h"
#include "tests/board/board_test_support.h"

namespace {

using ChibiOS::RCOutput;
using zavik::esc::EscSerialLine;

constexpr uint8_t ESC_OUTPUT = 7;
constexpr uint8_t ESC_CHAN = ESC_OUTPUT - 1;
constexpr uint32_t BAUD = 19200;

class EscSerial : public testing::Test {
protected:
    void SetUp() override
    {
        mcu::sim::timers_power_up();
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
    }
    static void bring_up(RCOutput &out)
    {
        out.init();
        for (uint8_t c = 0; c < ChibiOS::pwm_table::NUM_OUTPUTS; c++) {
            out.enable_ch(c);
        }
        out.force_safety_off();
    }
};

TEST_F(EscSerial, BytesGoOutAndComeBackOverTheOutputPin)
{
    RCOutput out;
    EscSerialLine line(ESC_OUTPUT, BAUD);
    const std::vector<uint8_t> sent = {0x00, 0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};
    const std::vector<uint8_t> answer = {'4', '7', '1', 0x64, 0xE8, 0xB2, 0x06, 0x01, 0x30};
    bool set_up = false;
    bool wrote = false;
    std::vector<uint8_t> got(answer.size() + 2);
    uint16_t n = 0;
    uint16_t short_n = 0;
    std::vector<uint8_t> short_got(4);
    bool written_while_up = true;
    ZV_HAL::RCOutput::output_mode mode_after = ZV_HAL::RCOutput::MODE_PWM_NONE;
    uint32_t mask = 0;
    mcu::sim::PulseOutput pwm_after;
    board_test::run([&] {
        bring_up(out);
        set_up = out.serial_setup_output(ESC_CHAN, BAUD, 1u << ESC_CHAN);
        wrote = out.serial_write_bytes(sent.data(), uint16_t(sent.size()));
        line.answer(answer);
        n = out.serial_read_bytes(got.data(), uint16_t(got.size()));
        // A last byte whose stop bit reads low ends the read before it.
        line.answer({0x11, 0x22, 0x33}, false);
        short_n = out.serial_read_bytes(short_got.data(), uint16_t(short_got.size()));
        out.serial_end();
        written_while_up = out.serial_write_bytes(sent.data(), 1);
        out.write(ESC_CHAN, 1500);
        zk::sleep_us(45000);
        mode_after = out.get_output_mode(mask);
        pwm_after = mcu::sim::timer_output(ChibiOS::pwm_table::groups[1].timer, 3);
    });
    ASSERT_TRUE(set_up);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(line.received(), sent);
    EXPECT_EQ(line.bad_frames(), 0u);
    ASSERT_EQ(n, answer.size());
    got.resize(n);
    EXPECT_EQ(got, answer);
    EXPECT_EQ(short_n, 2u);
    EXPECT_EQ(short_got[0], 0x11);
    EXPECT_EQ(short_got[1], 0x22);
    // Once the link ends, the output is a servo output again.
    EXPECT_FALSE(written_while_up);
    EXPECT_EQ(mode_after, ZV_HAL::RCOutput::MODE_PWM_NORMAL);
    EXPECT_EQ(pwm_after.width_ns, 1500000u);
}

} // namespace
