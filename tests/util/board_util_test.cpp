// The board's utilities: identity, random numbers, the allocating formatter, the tone alarm
// and the system texts, on the simulated board.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/common/ExpandingString.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/Absent.h"
#include "platform/board/UARTDriver.h"
#include "platform/board/Util.h"
#include "platform/board/malloc.h"
#include "platform/mcu/sim/SerialDevice.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/board/board_test_support.h"

namespace {

// The cast is unchecked: hal.util must be the board's own class. Tests use it to reach
// tone_output().
ChibiOS::Util &board_util()
{
    return *static_cast<ChibiOS::Util *>(hal.util);
}

class BoardUtil : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        // The armed state lives in the global hal, so it is cleared here in case an earlier test
        // left it set.
        hal.util->set_soft_armed(false);
    }
};

TEST_F(BoardUtil, SystemIdPrintsTheBoardAndEachWordOfTheUniqueId)
{
    uint8_t id[12];
    for (uint8_t i = 0; i < sizeof(id); i++) {
        // Bytes 0 to 11 make the byte order visible: each word is read low byte first, so 00 01 02
        // 03 prints as 03020100.
        id[i] = i;
    }
    mcu::sim::set_unique_id(id);
    char text[50];
    // Filled with a non-zero byte, so the terminator has to come from the call itself.
    memset(text, 'x', sizeof(text));
    ASSERT_TRUE(hal.util->get_system_id(text));
    EXPECT_STREQ(text, "Mereth-QeltorF405 03020100 07060504 0B0A0908");

    // The length is both input and output: the room offered goes in, the bytes written come out,
    // capped at the 12 of the id. Asking for 20 gives 12, asking for 5 gives 5.
    struct Case {
        uint8_t asked, given;
    } cases[] = {{20, 12}, {12, 12}, {5, 5}, {0, 0}};
    for (const Case &c : cases) {
        uint8_t buf[20];
        memset(buf, 0xEE, sizeof(buf));
        uint8_t len = c.asked;
        ASSERT_TRUE(hal.util->get_system_id_unformatted(buf, len));
        EXPECT_EQ(len, c.given);
        EXPECT_EQ(memcmp(buf, id, c.given), 0);
        // For the row that asks for nothing the memcmp above compares no bytes, so this check
        // alone proves the buffer was left as it was.
        EXPECT_EQ(buf[c.given], 0xEE) << "nothing past the length";
    }
}

// The generator's sequence from its fixed seeds.
std::vector<uint16_t> reference_sequence(size_t n)
{
    // Both states must start from these seeds, or no stretch of the real output would match. The
    // steps cannot overflow 32 bits: the larger, 36969 * 65535 + 65535, is about 2.42e9.
    uint32_t z = 362436069U, w = 521288629U;
    std::vector<uint16_t> out;
    for (size_t i = 0; i < n; i++) {
        z = 36969U * (z & 0xFFFFU) + (z >> 16);
        w = 18000U * (w & 0xFFFFU) + (w >> 16);
        out.push_back(uint16_t(w & 0xFFFFU));
    }
    return out;
}

TEST_F(BoardUtil, RandomValuesComeFromTheFixedSequenceTwoBytesAtATime)
{
    uint8_t five[5];
    ASSERT_TRUE(hal.util->get_random_vals(five, sizeof(five)));
    uint8_t next[2];
    ASSERT_TRUE(hal.util->get_random_vals(next, sizeof(next)));
    // Low byte first, the order in which the generator's values are expected to be laid out in a
    // buffer.
    const uint16_t after = uint16_t(next[0] | next[1] << 8);

    // Five bytes take three values (the odd byte the low half of the third), so the value
    // right after them is the fourth.
    const std::vector<uint16_t> seq = reference_sequence(100000);
    bool found = false;
    // Earlier calls in the same process may have moved the generator on, so the position is
    // searched for instead of assumed. The match needs four values in a row, hence k + 3 <
    // seq.size(); it works as long as the start lies within the first 100000 values.
    for (size_t k = 0; k + 3 < seq.size() && !found; k++) {
        found = five[0] == (seq[k] & 0xFF) && five[1] == seq[k] >> 8 && five[2] == (seq[k + 1] & 0xFF) &&
                five[3] == seq[k + 1] >> 8 && five[4] == (seq[k + 2] & 0xFF) && after == seq[k + 3];
    }
    EXPECT_TRUE(found);
    uint8_t none[1] = {0x5A};
    // A zero length succeeds and must leave the buffer alone.
    EXPECT_TRUE(hal.util->get_random_vals(none, 0));
    EXPECT_EQ(none[0], 0x5A);
    // A request for true random numbers has to fail, so a caller is not handed the repeatable
    // sequence in their place.
    EXPECT_FALSE(hal.util->get_true_random_vals(none, 1, 1000));
}

// Declared separately because GCC does not take the attribute on a definition. It makes the
// compiler check the arguments from the third on against the format in the second.
std::string formatted(int &len, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
std::string formatted(int &len, const char *fmt, ...)
{
    char *out = nullptr;
    va_list ap;
    va_start(ap, fmt);
    len = ChibiOS::vasprintf(&out, fmt, ap);
    va_end(ap);
    // A null pointer gets a text of its own, so that no allocation can be told from an empty
    // result.
    if (out == nullptr) {
        return "<none>";
    }
    std::string s(out, strlen(out));
    // The block must be exactly one byte larger than the returned length, which ties together the
    // length, the text and the allocation.
    EXPECT_EQ(malloc_block_size(out), size_t(len) + 1) << "room for the text and its terminator";
    // The text came from the board's allocator and goes back to it; the copy in s was made first.
    ChibiOS::free(out);
    return s;
}

TEST_F(BoardUtil, VasprintfAllocatesTheTextOnTheBoardsFormatter)
{
    // A value none of the cases expects, so the 0 checked below must have been written by the
    // call.
    int len = -2;
    // An empty result is a valid text.
    EXPECT_EQ(formatted(len, "%s", ""), "");
    EXPECT_EQ(len, 0);
    EXPECT_EQ(formatted(len, "%s-%u", "abc", 42u), "abc-42");
    EXPECT_EQ(len, 6);
    // The board's formatter: upper-case hexadecimal, and output stops at a conversion it
    // does not know.
    EXPECT_EQ(formatted(len, "%x", 255u), "FF");
    EXPECT_EQ(formatted(len, "ab%zd", size_t(3)), "ab");
    EXPECT_EQ(len, 2);
    // Much longer than a typical stack buffer, to show that the result is sized by the text: 3000
    // characters and the "!" give 3001.
    const std::string long_text(3000, 'q');
    EXPECT_EQ(formatted(len, "%s!", long_text.c_str()), long_text + "!");
    EXPECT_EQ(len, 3001);

    char *out = nullptr;
    EXPECT_EQ(ChibiOS::asprintf(&out, "%d", -7), 2);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "-7");
    ChibiOS::free(out);
}

// An output driver with DShot ESCs that records the commands it is asked to send.
class DshotOutput : public Absent::RCOutput {
public:
    struct Command {
        uint8_t command, chan;
        uint32_t timeout_ms;
        uint16_t repeat;
        bool priority;
    };
    std::vector<Command> sent;
    DshotEscType get_dshot_esc_type() const override { return DSHOT_ESC_BLHELI; }
    void send_dshot_command(uint8_t command, uint8_t chan, uint32_t command_timeout_ms, uint16_t repeat_count,
                            bool priority) override
    {
        // Calls are kept in order, and only recorded, so a test can check both how many were made
        // and with which arguments.
        sent.push_back({command, chan, command_timeout_ms, repeat_count, priority});
    }
};

class ToneAlarm : public BoardUtil {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since it starts the simulated board; after it the recording
        // driver takes the place of the real one in the shared hal.
        BoardUtil::SetUp();
        saved = hal.rcout;
        ZV_HAL::get_HAL_mutable().rcout = &dshot;
    }
    void TearDown() override
    {
        // The driver is a member of the fixture and dies with it, so hal must stop pointing to it
        // here. Disarming matters too, as one test ends armed.
        ZV_HAL::get_HAL_mutable().rcout = saved;
        hal.util->set_soft_armed(false);
    }
    DshotOutput dshot;
    ZV_HAL::RCOutput *saved = nullptr;
};

TEST_F(ToneAlarm, FrequencyAndVolumeSetPeriodAndWidth)
{
    // The period is in ticks of a 1 MHz counter and the width is half the period times the volume.
    // 440 Hz gives 1000000 / 440 = 2272.7, rounded to 2273, and at volume 0.25 a width of 2273 *
    // 0.25 / 2, about 284.
    struct Case {
        float frequency, volume;
        bool enabled;
        uint32_t period, width;
    } cases[] = {
        {2000.0f, 0.5f, true, 500, 125},
        {1000.0f, 1.0f, true, 1000, 500},
        {440.0f, 0.25f, true, 2273, 284},
        {2000.0f, 0.0f, false, 0, 0},
        {0.0f, 0.5f, false, 0, 0},
        {-2000.0f, 0.5f, false, 0, 0},
        // Above half the counter clock the period stays at the two ticks the timer can make.
        {1000000.0f, 1.0f, true, 2, 0},
        {2000000.0f, 1.0f, true, 2, 0},
        // A volume below zero is a silent duty cycle, not a wrapped one.
        {2000.0f, -0.5f, true, 500, 0},
    };
    // No alarm type is asked for, yet the buzzer output is still driven; the check at the end
    // relies on this to expect no DShot commands.
    ASSERT_TRUE(hal.util->toneAlarm_init(0));
    for (const Case &c : cases) {
        // Start from a tone that is on, so a silencing case shows.
        hal.util->toneAlarm_set_buzzer_tone(100.0f, 1.0f, 10);
        hal.util->toneAlarm_set_buzzer_tone(c.frequency, c.volume, 10);
        const ChibiOS::Util::ToneOutput &t = board_util().tone_output();
        EXPECT_EQ(t.enabled, c.enabled) << c.frequency << " " << c.volume;
        // Period and width mean something only for a sounding tone, so silent rows are judged by
        // the enabled flag alone.
        if (c.enabled) {
            EXPECT_EQ(t.period, c.period) << c.frequency << " " << c.volume;
            EXPECT_EQ(t.width, c.width) << c.frequency << " " << c.volume;
        }
    }
    EXPECT_TRUE(dshot.sent.empty()) << "no DShot alarm asked for";
}

TEST_F(ToneAlarm, DshotBeepsFollowTheToneWhileDisarmed)
{
    ASSERT_TRUE(hal.util->toneAlarm_init(ChibiOS::Util::TONE_TYPE_DSHOT));
    // The command rises with the frequency: 1046 Hz still gives 1, 1047 Hz already 2, and above
    // the last step it stays at 5. A volume of zero sends command 0 instead of sending nothing.
    struct Case {
        float frequency, volume;
        uint8_t command;
    } cases[] = {
        {500.0f, 1.0f, 1}, {1046.0f, 1.0f, 1}, {1047.0f, 1.0f, 2}, {1200.0f, 1.0f, 3},
        {1319.0f, 1.0f, 4}, {1397.0f, 1.0f, 5}, {3000.0f, 1.0f, 5}, {1200.0f, 0.0f, 0},
    };
    for (const Case &c : cases) {
        dshot.sent.clear();
        hal.util->toneAlarm_set_buzzer_tone(c.frequency, c.volume, 250);
        // Stops the test unless exactly one command was sent, so the reads of sent[0] below are
        // valid.
        ASSERT_EQ(dshot.sent.size(), 1u) << c.frequency;
        EXPECT_EQ(dshot.sent[0].command, c.command) << c.frequency;
        EXPECT_EQ(dshot.sent[0].chan, 255);
        EXPECT_EQ(dshot.sent[0].timeout_ms, 250u);
        EXPECT_EQ(dshot.sent[0].repeat, 10);
        EXPECT_FALSE(dshot.sent[0].priority);
    }
    dshot.sent.clear();
    // Arming holds back only the ESC beeps. The same call must still switch the buzzer on.
    hal.util->set_soft_armed(true);
    hal.util->toneAlarm_set_buzzer_tone(1200.0f, 1.0f, 250);
    EXPECT_TRUE(dshot.sent.empty()) << "never while armed";
    EXPECT_TRUE(board_util().tone_output().enabled) << "the buzzer itself still sounds";
}

struct UsbHost : mcu::sim::SerialDevice {
    std::string got;
    // Bytes may arrive in several pieces, so they are appended by length and compared once at the
    // end.
    void on_receive(const uint8_t *data, size_t n) override { got.append(reinterpret_cast<const char *>(data), n); }
};

TEST_F(BoardUtil, ConsoleTextGoesStraightToUsbUntilSerial0BeginsThenThroughItsDriver)
{
    UsbHost host;
    mcu::sim::attach_serial_device(mcu::SerialId::USB_OTG1, &host);
    board_test::run([&] {
        // A null console port means the driver has not begun, and text printed now must still
        // reach the host directly.
        EXPECT_EQ(ChibiOS::UARTDriver::console_port(), nullptr);
        ChibiOS::console_printf("early %d\n", 1);
        hal.serial(0)->begin(115200);
        EXPECT_EQ(ChibiOS::UARTDriver::console_port(), hal.serial(0));
        ChibiOS::console_printf("late %s\n", "text");
        // Gives the serial driver time to move its queued text to the host before the run ends.
        zk::sleep_us(20000);
    });
    // The host is a local object, so the simulator must let go of it before the test returns.
    mcu::sim::attach_serial_device(mcu::SerialId::USB_OTG1, nullptr);
    EXPECT_EQ(host.got, "early 1\nlate text\n");
}

TEST_F(BoardUtil, SystemTextsListThePortsThreadsAndHeaps)
{
    std::string uarts, threads, memory;
    board_test::run([&] {
        // The long sleep keeps the thread alive while the texts are gathered, and the short one
        // after the spawn lets it start.
        std::function<void()> idle = [] { zk::sleep_us(1000000); };
        board_test::spawn("worker-with-a-long-name", idle, 100);
        zk::sleep_us(1000);
        ExpandingString u, t, m;
        hal.util->uart_info(u);
        hal.util->thread_info(t);
        hal.util->mem_info(m);
        // The expanding strings end with this lambda, so their texts are copied out for the checks
        // after the run.
        uarts = u.get_string();
        threads = t.get_string();
        memory = m.get_string();
    });
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(uarts.rfind("UARTV1\nSERIAL0 OTG1  TX =", 0), 0u) << uarts;
    for (const char *row : {"\nSERIAL1 UART6 TX", "\nSERIAL2 UART3 TX", "\nSERIAL3 UART1 TX"}) {
        EXPECT_NE(uarts.find(row), std::string::npos) << row << " in\n" << uarts;
    }
    EXPECT_EQ(threads.rfind("ThreadsV2\nISR           PRI=255 sp=", 0), 0u) << threads;
    // Names are cut to 13 characters and padded to them.
    EXPECT_NE(threads.find("\nworker-with-a PRI=100 sp=0x"), std::string::npos) << threads;
    EXPECT_NE(threads.find("/8192\n"), std::string::npos) << threads;
    EXPECT_EQ(memory.rfind("MemInfoV1\nSTART=0x", 0), 0u) << memory;
    size_t rows = 0;
    // Searching from p + 1 moves past the row just found. The newline in the pattern is the one
    // that ends the line before, so the first row is counted as well.
    for (size_t p = memory.find("\nSTART="); p != std::string::npos; p = memory.find("\nSTART=", p + 1)) {
        rows++;
    }
    EXPECT_EQ(rows, 2u) << memory;
}

} // namespace
