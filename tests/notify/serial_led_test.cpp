/*
 * Drives the notify hub with LED types chosen by parameter and compares the text lines recorded by
 * the test HAL with those expected. A test fills the hook masks and flags, then start() sets the
 * parameters, attaches the hooks and initialises the hub, and update() sends colours. take_log()
 * empties the log as it reads it, so each check sees only the calls since the one before. Flags,
 * events and the HAL are shared by all hubs, so SetUp() clears them before each test.
 */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/notify/ZV_Notify.h"
#include "platform/notify/ZV_SerialLED.h"
#include "tests/notify/notify_test_hal.h"

namespace {

using Log = std::vector<std::string>;

// Servo functions assigned to outputs, as the vehicle's servo channels would answer.
class FunctionHooks : public ZV_Notify_Hooks {
public:
    std::map<uint8_t, uint32_t> masks;
    uint32_t servo_function_mask(uint8_t function) const override
    {
        // A function with no entry answers 0, meaning no output carries it.
        auto it = masks.find(function);
        return it == masks.end() ? 0 : it->second;
    }
};

class SerialLedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        notify_test::reset();
        memset(&ZV_Notify::flags, 0, sizeof(ZV_Notify::flags));
        ZV_Notify::events.value = 0;
    }
    void start(ZV_Notify &notify, uint32_t led_types, int led_len = 1)
    {
        set(notify, "LED_TYPES", float(led_types));
        set(notify, "LED_LEN", float(led_len));
        // Hooks and parameters must be in place before init(), which already looks up the output
        // masks and sets up the strings.
        notify.set_hooks(&hooks);
        notify.init();
    }
    static void set(ZV_Notify &notify, const char *name, float v)
    {
        // A failed assertion here returns from set() only; the test goes on, but is marked as
        // failed.
        ASSERT_TRUE(notify_test::set_param(&notify, ZV_Notify::var_info, name, v));
    }
    static Log take_log()
    {
        Log out = notify_test::output_log();
        notify_test::output_log().clear();
        return out;
    }
    FunctionHooks hooks;
};

TEST_F(SerialLedTest, NeoPixelStringsAreSetUpOnTheirOutputsInTheByteOrderAsked)
{
    struct Row {
        uint32_t types;
        const char *mode;  // output mode number
    };
    const Row rows[] = {{0x100, "9"}, {0x40000, "11"}, {0x40100, "9"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.types);
        notify_test::reset();
        // Mask bits are output indexes from 0: 0x1 is output 0 and 0x4 is output 2, hence "num 0"
        // and "num 2" in the log.
        hooks.masks = {{120, 0x1}, {123, 0x4}};
        ZV_Notify notify;
        start(notify, r.types, 8);
        const std::string m = r.mode;
        Log expected = {"num 0 8 " + m + " 0", "num 2 8 " + m + " 0"};
        if (r.types == 0x40100) {
            // Both bits: two devices, each setting the strings up the same way.
            const Log once = expected;
            expected.insert(expected.end(), once.begin(), once.end());
        }
        EXPECT_EQ(take_log(), expected);
    }
}

TEST_F(SerialLedTest, EveryLedOfEveryStringShowsTheColourThenEachStringIsSent)
{
    // One function on two outputs: mask 0x3 gives strings 0 and 1.
    hooks.masks = {{121, 0x3}};
    ZV_Notify::flags.armed = 1;
    ZV_Notify::flags.gps_status = 3;
    ZV_Notify notify;
    start(notify, 0x100, 4);
    take_log();
    notify.update();
    // LED -1 addresses the whole string, so four LEDs need one rgb line per string. Both strings
    // are coloured before either is sent.
    EXPECT_EQ(take_log(), (Log{"rgb 0 -1 0 255 0", "rgb 1 -1 0 255 0", "send 0", "send 1"}));
    notify.update();
    EXPECT_TRUE(take_log().empty()) << "an unchanged colour is not sent again";
}

TEST_F(SerialLedTest, StringLengthsOutsideTheirRangeLeaveTheOutputUnconfigured)
{
    struct Row {
        uint32_t types;
        int len;
        bool configured;
    };
    const Row rows[] = {
        {0x100, 0, false},   {0x100, -3, false}, {0x100, 128, true}, {0x200, 126, true},
        {0x200, 127, false}, {0x200, 1, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.types << " len " << r.len);
        notify_test::reset();
        // Both LED types find the outputs they need, so the length alone decides each row.
        hooks.masks = {{120, 0x1}, {129, 0x1}, {132, 0x80}};
        ZV_Notify notify;
        start(notify, r.types, r.len);
        EXPECT_EQ(take_log().size(), r.configured ? 1u : 0u);
    }
}

TEST_F(SerialLedTest, ProfiLedNeedsItsClockOutput)
{
    hooks.masks = {{130, 0x2}};
    {
        ZV_Notify notify;
        start(notify, 0x200, 10);
        EXPECT_TRUE(take_log().empty());
        // The direct call takes outputs from 1, so 2 here is the output of mask 0x2, and it fails
        // for the same want of a clock.
        EXPECT_FALSE(ZV_SerialLED::get_singleton()->set_num_profiled(2, 10));
    }
    hooks.masks[132] = 0x30;
    ZV_Notify notify;
    start(notify, 0x200, 10);
    // The last field is the clock mask: 0x30 is 48.
    EXPECT_EQ(take_log(), (Log{"num 1 10 10 48"}));
}

TEST_F(SerialLedTest, OutputsAreNumberedOneToSixteen)
{
    ZV_SerialLED &leds = *ZV_SerialLED::get_singleton();
    // The numbers just outside the range on either side.
    for (uint8_t chan : {0, 17}) {
        EXPECT_FALSE(leds.set_num_neopixel(chan, 1));
        EXPECT_FALSE(leds.set_RGB(chan, -1, 1, 2, 3));
        EXPECT_FALSE(leds.send(chan));
    }
    // Numbers from 1 become indexes from 0 in the log: 16 is logged as 15, and 1 as 0.
    EXPECT_TRUE(leds.set_RGB(16, 3, 1, 2, 3));
    EXPECT_TRUE(leds.send(1));
    EXPECT_EQ(take_log(), (Log{"rgb 15 3 1 2 3", "send 0"}));
}

TEST_F(SerialLedTest, DshotLedsSwitchEachColourWhileDisarmedOnBlheliEscs)
{
    ZV_Notify::flags.armed = 1;
    ZV_Notify::flags.gps_status = 3;
    ZV_Notify notify;
    start(notify, 0x800);
    ASSERT_EQ(ZV_Notify::num_devices(), 1u);
    // No DShot ESC: nothing is sent, and the colour waits.
    notify.update();
    EXPECT_TRUE(take_log().empty());
    notify_test::set_dshot_esc_type(1);
    // flags.armed only helps choose the colour; this separate state is what holds the commands
    // back.
    notify_test::set_soft_armed(true);
    notify.update();
    EXPECT_TRUE(take_log().empty()) << "never while the outputs are live";
    notify_test::set_soft_armed(false);
    notify.update();
    // Green: red off, green on, blue off, to every output.
    EXPECT_EQ(take_log(), (Log{"dshot 27 255 0 10", "dshot 24 255 0 10", "dshot 26 255 0 10"}));
    notify.update();
    EXPECT_TRUE(take_log().empty());
}

} // namespace
