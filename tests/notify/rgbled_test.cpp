/*
 * Checks how an RGB LED turns flags, parameters and LED messages into colours over time. LedNotify
 * is a real hub whose one device is a FakeLed, so each update runs the RGBLed logic and ends in
 * hw_set_rgb() or in no write at all. Most tests set flags and parameters, call start(), then step
 * the clock by 20 ms between updates and compare ten sampled letters with a pattern. Both chip
 * polarities are covered, since "brighter" is a larger number on one and a smaller one on the
 * other.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/notify/RGBLed.h"
#include "platform/notify/ZV_Notify.h"
#include "tests/notify/notify_test_hal.h"

namespace {

// An RGB output that keeps what it was given; it may refuse colours.
class FakeLed : public RGBLed {
public:
    FakeLed(uint8_t off, uint8_t bright, uint8_t medium, uint8_t dim) : RGBLed(off, bright, medium, dim) {}
    bool init() override { return true; }
    struct Rgb {
        uint8_t r, g, b;
    };
    std::vector<Rgb> written;
    bool refuse = false;

protected:
    // A refused colour is not recorded, and the false result tells the caller that the output
    // still shows the old one.
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override
    {
        if (refuse) {
            return false;
        }
        written.push_back({r, g, b});
        return true;
    }
};

// The levels of the two chip polarities: larger is brighter, and larger is darker.
FakeLed *make_toshiba_like()
{
    // Arguments run off, bright, medium, dim. The other maker passes 255 for off and 0 for bright.
    return new FakeLed(0, 255, 128, 17);
}
FakeLed *make_pca9685_like()
{
    return new FakeLed(255, 0, 127, 79);
}

// A hub whose only device is one fake LED.
class LedNotify : public ZV_Notify {
public:
    explicit LedNotify(FakeLed *(*make)() = make_toshiba_like) : _make(make) {}
    FakeLed &led() { return *static_cast<FakeLed *>(device(0)); }
    void set(const char *name, float value) { ASSERT_TRUE(notify_test::set_param(this, var_info, name, value)); }

protected:
    NotifyDevice *create_led_device(uint32_t led_type, uint8_t bus) override
    {
        // Answers for one kind whatever the bus, and null for others. With the null buzzer and
        // tone alarm this leaves the LED in slot 0, where led() expects it.
        return led_type == LED_TOSHIBA_BUS0 ? _make() : nullptr;
    }
    NotifyDevice *create_buzzer() override { return nullptr; }
    NotifyDevice *create_tone_alarm() override { return nullptr; }

private:
    FakeLed *(*_make)();
};

// Colours of one second of updates at 50 Hz, one letter per 100 ms step: r g b y (red and
// green) c m w, '.' dark; upper case at full brightness, lower case below it.
std::string second_of_colours(LedNotify &notify)
{
    std::string out;
    for (int i = 0; i < 50; i++) {
        notify.update();
        // Samples at 60 ms into each 100 ms step, after the updates at 0, 20 and 40 ms have let
        // the step settle. The clock must start on a multiple of 20 ms or no sample is taken. The
        // test for full brightness below takes 255 as the brightest level, so it suits the LED
        // where larger is brighter.
        if (notify_test::now_ms() % 100 == 60) {
            uint8_t r, g, b;
            notify.led().last_rgb(r, g, b);
            static const char names[] = ".bgcrmyw";
            const int bits = (r != 0 ? 4 : 0) | (g != 0 ? 2 : 0) | (b != 0 ? 1 : 0);
            const bool full = r == 255 || g == 255 || b == 255;
            out += full ? char(toupper(names[bits])) : names[bits];
        }
        notify_test::advance_ms(20);
    }
    return out;
}

// What a sequence word shows, step 0 first.
std::string steps_of(uint32_t sequence)
{
    std::string out;
    static const char names[] = ".BGCRMYW";
    for (int s = 0; s < 10; s++) {
        // Three bits a step, lowest first, with red 4, green 2 and blue 1. A word of 0x14 is
        // binary 010 100, so step 0 is 4, "R", and step 1 is 2, "G". Ten steps use 30 of the 32
        // bits.
        out += names[(sequence >> (3 * s)) & 7U];
    }
    return out;
}

class RGBLedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        notify_test::reset();
        memset(&ZV_Notify::flags, 0, sizeof(ZV_Notify::flags));
        ZV_Notify::events.value = 0;
    }
    static void start(LedNotify &notify)
    {
        notify.set("LED_TYPES", 2);
        notify.init();
        // Ends this helper only, not the calling test. Parameters that init() should see have to
        // be set before start().
        ASSERT_EQ(ZV_Notify::num_devices(), 1u);
    }
    static mavlink_message_t led_control(uint8_t len, std::vector<uint8_t> bytes, uint8_t payload_len = 29)
    {
        mavlink_message_t msg{};
        uint8_t *p = reinterpret_cast<uint8_t *>(msg.payload64);
        // Byte 4 holds the count and the colour bytes follow from 5, so a payload of 29 has room
        // for 24. len and payload_len are separate, which lets a test claim three bytes and then
        // cut them off.
        p[4] = len;
        for (size_t i = 0; i < bytes.size(); i++) {
            p[5 + i] = bytes[i];
        }
        msg.len = payload_len;
        return msg;
    }
};

TEST_F(RGBLedTest, TheStateSequenceFollowsTheFlagsFirstMatchFirst)
{
    using F = ZV_Notify::notify_flags_and_values_type;
    struct Row {
        const char *what;
        void (*set)(F &);
        uint32_t sequence;
    };
    // Rows also raise flags that should lose, to prove the order. Within a failsafe, flag byte 19
    // wins over a bad estimator, and that wins over a glitching GPS. The battery row has no such
    // extra flag and gives the plain failsafe sequence.
    const Row rows[] = {
        {"initialising beats everything", [](F &f) { f.initialising = f.compass_cal_running = f.armed = 1; },
         RGBLed::SEQ_INITIALISING},
        {"compass calibration", [](F &f) { f.compass_cal_running = f.failsafe_battery = 1; }, RGBLed::SEQ_CALIBRATING},
        {"battery failsafe", [](F &f) { f.failsafe_battery = f.armed = 1; }, RGBLed::SEQ_FAILSAFE},
        {"failsafe with the estimator bad", [](F &f) { f.failsafe_radio = f.ekf_bad = f.gps_glitching = 1; },
         RGBLed::SEQ_FAILSAFE_EKF_BAD},
        {"failsafe with a glitching GPS", [](F &f) { f.failsafe_gcs = f.gps_glitching = 1; },
         RGBLed::SEQ_GPS_GLITCHING},
        {"failsafe with flag byte 19", [](F &f) { f.failsafe_gcs = f.flag_byte_19 = f.ekf_bad = 1; },
         RGBLed::SEQ_FAILSAFE_BYTE_19},
        {"estimator bad", [](F &f) { f.ekf_bad = f.armed = 1; }, RGBLed::SEQ_FAILSAFE_EKF_BAD},
        {"GPS glitching", [](F &f) { f.gps_glitching = 1; }, RGBLed::SEQ_GPS_GLITCHING},
        {"armed with a 3-D fix", [](F &f) { f.armed = 1, f.gps_status = 3; }, RGBLed::SEQ_ARMED_GPS},
        {"armed with a 2-D fix", [](F &f) { f.armed = 1, f.gps_status = 2; }, RGBLed::SEQ_ARMED_NO_GPS},
        {"pre-arm checks failing", [](F &f) { f.gps_status = 6; }, RGBLed::SEQ_PRE_ARM_FAILING},
        {"disarmed with DGPS", [](F &f) { f.pre_arm_check = f.pre_arm_gps_check = 1, f.gps_status = 4; },
         RGBLed::SEQ_DISARMED_DGPS},
        {"disarmed with a 3-D fix", [](F &f) { f.pre_arm_check = f.pre_arm_gps_check = 1, f.gps_status = 3; },
         RGBLed::SEQ_DISARMED_3D_FIX},
        {"a fix without the GPS checks", [](F &f) { f.pre_arm_check = 1, f.gps_status = 4; },
         RGBLed::SEQ_DISARMED_NO_FIX},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        notify_test::reset();
        memset(&ZV_Notify::flags, 0, sizeof(ZV_Notify::flags));
        r.set(ZV_Notify::flags);
        LedNotify notify;
        start(notify);
        // Asked before the first update, so the choice is checked apart from the timing. The
        // default brightness of 3 is full, which is why the sampled letters below match the
        // upper-case ones of steps_of().
        EXPECT_EQ(notify.led().get_colour_sequence(), r.sequence);
        // What the LED shows over a second, from step 0 at time 0.
        EXPECT_EQ(second_of_colours(notify), steps_of(r.sequence));
    }
}

TEST_F(RGBLedTest, TheSourceParameterPicksTheSequence)
{
    struct Row {
        int source;
        bool armed, pre_arm;
        uint8_t safety;
        const char *shown;
    };
    // For source 3, armed shows red, and disarmed shows green with safety state 1 or yellow with
    // 2. Passing pre-arm checks give half a second on and half off, failing ones alternate every
    // 100 ms. An unknown source such as 7 stays dark.
    const Row rows[] = {
        {2, true, true, 0, "RRRRRRRRRR"},
        {2, false, false, 0, "GGGGGGGGGG"},
        {3, true, false, 1, "RRRRR....."},
        {3, false, true, 1, "GGGGG....."},
        {3, false, false, 1, "G.G.G.G.G."},
        {3, false, true, 2, "YYYYY....."},
        {3, false, false, 2, "Y.Y.Y.Y.Y."},
        {7, true, true, 0, ".........."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.source);
        notify_test::reset();
        // Has to follow reset(), which puts the safety state back to 0.
        notify_test::set_safety_state(r.safety);
        ZV_Notify::flags.armed = r.armed;
        ZV_Notify::flags.pre_arm_check = r.pre_arm;
        LedNotify notify;
        notify.set("LED_OVERRIDE", float(r.source));
        start(notify);
        EXPECT_EQ(second_of_colours(notify), r.shown);
    }
    notify_test::reset();
    // armed and pre_arm_check are still set from the last row, so this also shows that
    // initialising wins over them.
    ZV_Notify::flags.initialising = 1;
    LedNotify notify;
    notify.set("LED_OVERRIDE", 3);
    start(notify);
    EXPECT_EQ(second_of_colours(notify), steps_of(RGBLed::SEQ_TRAFFIC_INITIALISING));
}

TEST_F(RGBLedTest, BrightnessAndTheUsbLimitAreTakenInLightTerms)
{
    struct Row {
        FakeLed *(*make)();
        int bright;
        bool usb;
        uint8_t level;
    };
    // The USB limit picks the darker of the chosen level and the dim one. Where larger is
    // brighter, 128 drops to 17 and 0 stays 0. On the other polarity, 0 becomes 79, while 127 is
    // already darker than 79 and stays.
    const Row rows[] = {
        {make_toshiba_like, 3, false, 255}, {make_toshiba_like, 2, false, 128}, {make_toshiba_like, 1, false, 17},
        {make_toshiba_like, 0, false, 0},   {make_toshiba_like, 2, true, 17},   {make_toshiba_like, 0, true, 0},
        {make_pca9685_like, 3, false, 0},   {make_pca9685_like, 2, false, 127}, {make_pca9685_like, 0, false, 255},
        // On a chip that is dark at 255 the dimmer level is the larger one: off stays off.
        {make_pca9685_like, 3, true, 79},   {make_pca9685_like, 0, true, 255},  {make_pca9685_like, 2, true, 127},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << (r.make == make_toshiba_like ? "larger brighter" : "larger darker")
                                        << " bright " << r.bright << " usb " << r.usb);
        notify_test::reset();
        notify_test::set_usb_connected(r.usb);
        LedNotify notify(r.make);
        notify.set("LED_BRIGHT", float(r.bright));
        start(notify);
        EXPECT_EQ(notify.led().get_brightness(), r.level);
    }
}

TEST_F(RGBLedTest, TheStepAdvancesAtMostOncePerUpdate)
{
    LedNotify notify;
    start(notify);
    // Time jumps to slot 5; five updates inside it walk the step 1, 2, 3, 4, 5 and stay.
    notify_test::advance_ms(520);
    // The clock stands still in this loop, so each move comes from an update alone. The sixth
    // finds the step level with the time and leaves it.
    for (uint8_t expected : {1, 2, 3, 4, 5, 5}) {
        notify.update();
        EXPECT_EQ(notify.led().step(), expected);
    }
}

TEST_F(RGBLedTest, ARefusedColourIsOfferedAgain)
{
    ZV_Notify::flags.armed = 1;
    ZV_Notify::flags.gps_status = 3;
    LedNotify notify;
    start(notify);
    notify.led().refuse = true;
    // Two refusals must not be remembered as shown. Once the LED accepts, the next update writes
    // the colour and the one after finds it unchanged, hence exactly one entry. Time does not
    // move, so the step cannot cause a second write.
    notify.update();
    notify.update();
    EXPECT_TRUE(notify.led().written.empty());
    notify.led().refuse = false;
    notify.update();
    notify.update();
    ASSERT_EQ(notify.led().written.size(), 1u) << "an unchanged colour is written once";
    EXPECT_EQ(notify.led().written[0].g, 255);
}

TEST_F(RGBLedTest, LedControlSetsASteadyOrBlinkingColourInLightTerms)
{
    struct Row {
        FakeLed *(*make)();
        mavlink_message_t msg;
        const char *shown;  // every 100 ms from the message, sampled at +60 ms
    };
    // A fourth byte is the blink rate in Hz. At 2 Hz the first 250 ms are dark, so the samples at
    // 60 and 160 ms give "." and those at 260, 360 and 460 ms give the colour.
    const Row rows[] = {
        {make_toshiba_like, led_control(3, {255, 0, 0}), "RRRRRRRRRR"},
        // 2 Hz: dark for the first half of each 500 ms period.
        {make_toshiba_like, led_control(4, {0, 0, 255, 2}), "..BBB..BBB"},
        // An active-low chip gets the colour inverted, so that red is red and blink-off dark.
        {make_pca9685_like, led_control(4, {255, 0, 0, 2}), "..RRR..RRR"},
        // Other lengths change nothing; a short payload reads as zeros.
        {make_toshiba_like, led_control(5, {255, 255, 255, 1}), ".........."},
        {make_toshiba_like, led_control(3, {255, 255, 255}, 5), ".........."},
    };
    for (const Row &r : rows) {
        notify_test::reset();
        LedNotify notify(r.make);
        notify.set("LED_OVERRIDE", 1);
        start(notify);
        notify.handle_led_control(r.msg);
        std::string shown;
        for (int i = 0; i < 50; i++) {
            notify.update();
            if (notify_test::now_ms() % 100 == 60) {
                uint8_t red, green, blue;
                notify.led().last_rgb(red, green, blue);
                // The chip's raw values; on the active-low chip 0 is full light.
                static const char names[] = ".BGCRMYW";
                // Red on the active-low chip arrives as 0, 255, 255. Comparing with 0 there makes
                // only the red bit count, and its dark state of three 255s gives ".".
                const uint8_t lit = r.make == make_pca9685_like ? 0 : 255;
                shown += names[(red == lit ? 4 : 0) | (green == lit ? 2 : 0) | (blue == lit ? 1 : 0)];
            }
            notify_test::advance_ms(20);
        }
        EXPECT_EQ(shown, r.shown);
    }
}

TEST_F(RGBLedTest, LedControlIsIgnoredUnlessTheSourceIsMavlink)
{
    LedNotify notify;
    start(notify);
    // The source is left at its default, so this white must not appear. A hub that took the
    // message would show ten W's instead of the initialising sequence.
    notify.handle_led_control(led_control(3, {255, 255, 255}));
    ZV_Notify::flags.initialising = 1;
    EXPECT_EQ(second_of_colours(notify), steps_of(RGBLed::SEQ_INITIALISING));
}

} // namespace
