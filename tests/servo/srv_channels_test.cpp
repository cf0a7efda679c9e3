// Servo output channels: scaled values to pulse widths with trims, reversal and limits, the
// function map, pass-through, emergency stop, digital outputs, and the SBUS output's frame and
// rate in lock-step time.
#include <gtest/gtest.h>

#include <vector>

#include "core/hal/Empty_UARTDriver.h"
#include "core/hal/ZV_HAL.h"
#include "core/servo/SRV_Channels.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "tests/board/board_test_support.h"
#include "tests/rc/rc_test_support.h"

namespace {

using F = SRV_Channel::Aux_servo_function_t;

// Both objects are built at the first call, in the order written. The root table calls this from
// its initialiser, so the set exists before the table refers to it.
SRV_Channels &servos()
{
    // The ESC telemetry reader in the set reports to the store, which must come first.
    static ZV_ESC_Telem esc_telem;
    static SRV_Channels set;
    return set;
}

ZV_Int16 format_version;
// A group's name is put before those of its members, which is how the tests reach SERVO_RATE and
// SERVO3_TRIM.
const ZV_Param::Info root[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
    ZV_ROOT_GROUP("RC", 1, rc_test::channels(), rc_test::TestRCChannels),
    ZV_ROOT_GROUP("SERVO", 2, servos(), SRV_Channels),
    ZV_ROOT_END,
};

// Lookups by name need this object, so SetUp calls it before anything else. It is built once and
// shared by all tests.
ZV_Param &params()
{
    static ZV_Param p(root);
    return p;
}

void set_param(const char *name, float value)
{
    zv_var_type type = ZV_PARAM_NONE;
    ZV_Param *p = ZV_Param::find(name, &type);
    ASSERT_NE(p, nullptr) << name;
    // The type found with the name tells set_float how the value is stored. A failed ASSERT above
    // leaves only this helper: the test goes on, marked as failed.
    p->set_float(value, type);
}

SRV_Channel &ch(uint8_t i)
{
    // The index counts from 0, so ch(0) is the first output. It must be in range, since the
    // pointer is used without a check.
    return *SRV_Channels::srv_channel(i);
}

// The channels and their settings are static and outlive each test. SetUp therefore puts back
// whatever the tests change, and a test that touches further shared state should have it reset
// here too.
class ServoTest : public testing::Test {
protected:
    void SetUp() override
    {
        params();
        rc_test::reset();
        SRV_Channels &set = servos();
        SRV_Channels::set_digital_outputs(0, 0);
        ZV_Param::setup_object_defaults(&set, SRV_Channels::var_info);
        // Set rather than defaulted: earlier tests may have changed the defaults.
        for (uint8_t i = 0; i < SRV_Channels::NUM_SERVO_CHANNELS; i++) {
            SRV_Channel &c = ch(i);
            c.set_output_min(1100);
            c.set_output_max(1900);
            c.set_trim(1500);
            c.set_reversed(false);
            c.set_function(0);
            // Clears the last width as well. The pass-through test relies on this when it expects
            // a channel without valid input to stay at 0.
            c.set_output_pwm(0);
        }
        SRV_Channels::set_emergency_stop(false);
        SRV_Channels::set_disabled_passthrough(false);
        // Scaled values belong to functions and not to channels, so the loop above does not reach
        // them.
        for (int f = 0; f < SRV_Channels::NUM_FUNCTIONS; f++) {
            SRV_Channels::set_output_scaled(F(f), 0.0f);
        }
    }

    // Function f on channel i, the output map brought up to date.
    static void assign(uint8_t i, int16_t f)
    {
        ch(i).set_function(f);
        // Calls that take a function find their channels through this map, so it must be rebuilt
        // after a function changes.
        SRV_Channels::update_aux_servo_function();
    }
};

struct ConvCase {
    int16_t min, trim, max;
    bool reversed;
    bool angle;
    // The scaled value at full deflection: an angle runs from -high to high about the trim, a
    // range from 0 to high starting at the minimum.
    uint16_t high;
    float scaled;
    uint16_t pwm;
};

// googletest finds this by argument type and uses it to describe a failing row, so it must stay in
// the namespace of ConvCase.
void PrintTo(const ConvCase &c, std::ostream *os)
{
    *os << c.min << "/" << c.trim << "/" << c.max << (c.reversed ? " rev" : "") << (c.angle ? " angle " : " range ")
        << c.high << " value " << c.scaled;
}

class Conversion : public ServoTest, public testing::WithParamInterface<ConvCase> {};

TEST_P(Conversion, ScaledValueToWidth)
{
    const ConvCase c = GetParam();
    SRV_Channel &s = ch(0);
    s.set_output_min(uint16_t(c.min));
    s.set_trim(uint16_t(c.trim));
    s.set_output_max(uint16_t(c.max));
    s.set_reversed(c.reversed);
    if (c.angle) {
        s.set_angle(int16_t(c.high));
    } else {
        s.set_range(c.high);
    }
    // Asks for the conversion alone; nothing is written to the driver.
    EXPECT_EQ(s.pwm_from_scaled_value(c.scaled), c.pwm);
}

// For an angle, 2250 / 4500 of the 400 us above trim gives 1700, and reversal flips the sign, so
// -2250 gives the same. Values past the end are clamped: 9000 gives 1900. With the trim at 1600,
// half deflection is 200 us upwards but 300 us downwards. A reversed range counts down from the
// maximum: 1900 - 250 / 1000 x 800 = 1700. A high of 0 must not divide: it gives the trim for an
// angle and the minimum for a range.
INSTANTIATE_TEST_SUITE_P(
    Table, Conversion,
    testing::Values(ConvCase{1100, 1500, 1900, true, true, 4500, 4500.0f, 1100},
                    ConvCase{1100, 1500, 1900, true, true, 4500, -2250.0f, 1700},
                    ConvCase{1100, 1500, 1900, false, true, 4500, 2250.0f, 1700},
                    ConvCase{1100, 1500, 1900, false, true, 4500, -4500.0f, 1100},
                    ConvCase{1100, 1500, 1900, false, true, 4500, 9000.0f, 1900},
                    // An off-centre trim scales each side to its own limit.
                    ConvCase{1000, 1600, 2000, false, true, 1000, 500.0f, 1800},
                    ConvCase{1000, 1600, 2000, false, true, 1000, -500.0f, 1300},
                    ConvCase{1100, 1500, 1900, false, true, 0, 3000.0f, 1500},
                    ConvCase{1100, 1500, 1900, false, false, 1000, 500.0f, 1500},
                    ConvCase{1100, 1500, 1900, false, false, 1000, 2000.0f, 1900},
                    ConvCase{1100, 1500, 1900, false, false, 1000, -5.0f, 1100},
                    ConvCase{1100, 1500, 1900, true, false, 1000, 250.0f, 1700},
                    ConvCase{1100, 1500, 1900, false, false, 0, 500.0f, 1100},
                    // MIN >= MAX: always MIN.
                    ConvCase{1500, 1500, 1500, false, false, 1000, 700.0f, 1500},
                    ConvCase{1900, 1500, 1100, false, false, 1000, 700.0f, 1900}));

TEST_F(ServoTest, PanAndTiltScaledOutputsReachTheDriver)
{
    assign(0, F::k_tracker_yaw);
    assign(1, F::k_tracker_pitch);
    ch(1).set_reversed(true);
    // Full deflection is set for the function after it has been assigned, so it reaches the
    // channel that carries it.
    SRV_Channels::set_angle(F::k_tracker_yaw, 18000);
    SRV_Channels::set_angle(F::k_tracker_pitch, 9000);
    SRV_Channels::set_output_scaled(F::k_tracker_yaw, 9000.0f);
    SRV_Channels::set_output_scaled(F::k_tracker_pitch, -4500.0f);
    // The order matters: calc_pwm turns the scaled values into widths, and output_ch_all then
    // hands those to the driver. Yaw is at +1/2 and pitch at -1/2 but reversed, so both come to
    // 1500 + 200.
    SRV_Channels::calc_pwm();
    SRV_Channels::output_ch_all();
    EXPECT_EQ(rc_test::rcout().width[0], 1700);
    EXPECT_EQ(rc_test::rcout().width[1], 1700);
    uint16_t pwm = 0;
    SRV_Channels::set_output_scaled(F::k_tracker_yaw, -18000.0f);
    // There is no calc_pwm in between, so this call must work out the width from the new scaled
    // value itself.
    ASSERT_TRUE(SRV_Channels::get_output_pwm(F::k_tracker_yaw, pwm));
    EXPECT_EQ(pwm, 1100);

    // Limits: minimum and maximum swap on a reversed channel.
    SRV_Channels::set_output_limit(F::k_tracker_pitch, SRV_Channel::Limit::MIN);
    EXPECT_EQ(ch(1).get_output_pwm(), 1900);
    SRV_Channels::set_output_limit(F::k_tracker_pitch, SRV_Channel::Limit::TRIM);
    EXPECT_EQ(ch(1).get_output_pwm(), 1500);
    SRV_Channels::set_output_limit(F::k_tracker_pitch, SRV_Channel::Limit::ZERO_PWM);
    EXPECT_EQ(ch(1).get_output_pwm(), 0);
    // A width set directly is kept by calc_pwm until the scaled value is set again.
    SRV_Channels::calc_pwm();
    EXPECT_EQ(ch(1).get_output_pwm(), 0);
    SRV_Channels::set_output_scaled(F::k_tracker_pitch, 0.0f);
    SRV_Channels::calc_pwm();
    EXPECT_EQ(ch(1).get_output_pwm(), 1500);
}

TEST_F(ServoTest, SetOutputPwmOnlyForAssignedFunctions)
{
    assign(0, F::k_tracker_yaw);
    // No channel carries this function, so the call reports failure and the driver sees no write.
    EXPECT_FALSE(SRV_Channels::set_output_pwm(F::k_tracker_pitch, 1234));
    EXPECT_EQ(rc_test::rcout().written_mask, 0u);
    // Setting a width by function goes straight through to the driver, without output_ch_all.
    EXPECT_TRUE(SRV_Channels::set_output_pwm(F::k_tracker_yaw, 1234));
    EXPECT_EQ(rc_test::rcout().written_mask, 0x1u);
    EXPECT_EQ(rc_test::rcout().width[0], 1234);

    // The channel's own setter takes a width beyond the limits. It is constrain_pwm that brings
    // 2500 back to the maximum of 1900.
    ch(0).set_output_pwm(2500);
    SRV_Channels::constrain_pwm(F::k_tracker_yaw);
    EXPECT_EQ(ch(0).get_output_pwm(), 1900);

    // Starts at a number that no channel has, so the check below shows that the search really
    // wrote its result.
    uint8_t chan = 99;
    EXPECT_TRUE(SRV_Channels::find_channel(F::k_tracker_yaw, chan));
    EXPECT_EQ(chan, 0);
    EXPECT_EQ(SRV_Channels::get_output_channel_mask(F::k_tracker_yaw), 0x1u);
    // Once the map is rebuilt, a channel with the number 300 is listed under 200. Channel 5 is bit
    // 0x20.
    ch(5).set_function(300);
    SRV_Channels::update_aux_servo_function();
    EXPECT_EQ(SRV_Channels::get_output_channel_mask(F(200)), 0x20u);
    // Index 16 is one past the last channel and is answered with k_none.
    EXPECT_EQ(SRV_Channels::channel_function(16), F::k_none);
}

TEST_F(ServoTest, DefaultFunctionOnAnUnsetChannelIsAssigned)
{
    SRV_Channels::update_aux_servo_function();
    EXPECT_FALSE(SRV_Channels::function_assigned(F::k_tracker_yaw));
    // The default applies because SetUp left channel 0 at function 0. No update call follows, so
    // the map must be refreshed inside this one.
    SRV_Channels::set_default_function(0, F::k_tracker_yaw);
    EXPECT_EQ(SRV_Channels::channel_function(0), F::k_tracker_yaw);
    EXPECT_TRUE(SRV_Channels::function_assigned(F::k_tracker_yaw));
    EXPECT_EQ(SRV_Channels::get_output_channel_mask(F::k_tracker_yaw), 0x1u);
}

TEST_F(ServoTest, EmergencyStopZeroesMotorFunctionsOnly)
{
    std::vector<uint8_t> events;
    // The logger's lambda captures nothing and can reach the local list only through a static
    // pointer, which is set anew on each run.
    static std::vector<uint8_t> *log;
    log = &events;
    SRV_Channels::set_event_logger([](uint8_t e) { log->push_back(e); });
    assign(2, 70);  // throttle: a range of 100
    assign(0, F::k_tracker_yaw);
    SRV_Channels::set_angle(F::k_tracker_yaw, 4500);
    SRV_Channels::set_output_scaled(F(70), 100.0f);
    SRV_Channels::set_output_scaled(F::k_tracker_yaw, 4500.0f);
    SRV_Channels::set_emergency_stop(true);
    // The second call changes nothing and must not be logged: the list at the end holds one event
    // for the stop and one for its release.
    SRV_Channels::set_emergency_stop(true);
    SRV_Channels::calc_pwm();
    // The motor function falls to its minimum, as for a scaled value of 0, while yaw keeps full
    // deflection.
    EXPECT_EQ(ch(2).get_output_pwm(), 1100);
    EXPECT_EQ(ch(0).get_output_pwm(), 1900);
    SRV_Channels::set_emergency_stop(false);
    SRV_Channels::calc_pwm();
    // The scaled value of 100 was kept during the stop, so the output returns without being set
    // again.
    EXPECT_EQ(ch(2).get_output_pwm(), 1900);
    // The list dies with this test, so the logger must be removed before a later test can call it.
    SRV_Channels::set_event_logger(nullptr);
    EXPECT_EQ(events, (std::vector<uint8_t>{54, 55}));
}

TEST_F(ServoTest, PassThroughOfRCInput)
{
    rc_test::test_channel(0).set_radio_in(1600);
    assign(3, 51);   // RC input 1
    assign(4, 140);  // RC input 1, scaled
    assign(5, 141);  // RC input 2, scaled
    // A manual channel follows the RC input with its own index, here 6.
    assign(6, F::k_manual);
    rc_test::test_channel(6).set_radio_in(1250);
    // Bit 0 stands for RC input 1, so of the two scaled channels only channel 4 falls back to its
    // trim.
    set_param("SERVO_RC_FS_MSK", 1);
    // Differs from the usual 1500 so that the trim can be told apart from a centred output.
    ch(4).set_trim(1450);
    SRV_Channels::output_ch_all();
    EXPECT_EQ(rc_test::rcout().width[3], 1600);
    // No valid RC input: trim where the failsafe mask asks, else the last width.
    EXPECT_EQ(rc_test::rcout().width[4], 1450);
    EXPECT_EQ(rc_test::rcout().width[5], 0);
    EXPECT_EQ(rc_test::rcout().width[6], 1250);
    SRV_Channels::set_disabled_passthrough(true);
    SRV_Channels::output_ch_all();
    // With pass-through disabled the channel goes to its trim, although the input is still at
    // 1600.
    EXPECT_EQ(rc_test::rcout().width[3], 1500);

    // Manual: the limit also becomes the RC channel's raw input.
    SRV_Channels::set_output_limit(F::k_manual, SRV_Channel::Limit::MAX);
    EXPECT_EQ(rc_test::test_channel(6).get_radio_in(), 1900);
}

TEST_F(ServoTest, EnableAuxServosSetsRateEnablesAndOutputsFixedFunctions)
{
    set_param("SERVO_RATE", 100);
    assign(0, F::k_min);
    assign(1, F::k_trim);
    assign(2, F::k_max);
    assign(3, 200);
    // The fixed functions reach the driver within this call, so no calc_pwm or output_ch_all
    // follows.
    SRV_Channels::enable_aux_servos();
    EXPECT_EQ(rc_test::rcout().default_rate, 100);
    EXPECT_EQ(rc_test::rcout().width[0], 1100);
    EXPECT_EQ(rc_test::rcout().width[1], 1500);
    EXPECT_EQ(rc_test::rcout().width[2], 1900);
    // Of the sixteen outputs only channel 3, which has function 200, stays off: 0xFFFF without bit
    // 0x8.
    EXPECT_EQ(rc_test::rcout().enabled_mask, 0xFFF7u);
    // The output type is set up once per function.
    assign(7, 4);
    EXPECT_TRUE(ch(7).is_angle_type());
    EXPECT_EQ(ch(7).high_out(), 4500);
}

TEST_F(ServoTest, DigitalOutputsTakeEscLimitsAndDisableTheirGroupMates)
{
    rc_test::rcout().disabled_for_digital = 0x6;
    SRV_Channels::set_digital_outputs(0x1, 0x0);
    SRV_Channels::set_digital_outputs(0x8, 0x8);
    EXPECT_EQ(SRV_Channels::get_disabled_mask(), 0x6u);
    EXPECT_EQ(ch(0).get_output_min(), 1000);
    EXPECT_EQ(ch(0).get_output_max(), 2000);
    // Channel 0 is only in the first mask and has its trim at the minimum. Channel 3 is in both
    // masks and has it in the middle, at 1500.
    EXPECT_EQ(ch(0).get_trim(), 1000);
    EXPECT_EQ(ch(3).get_trim(), 1500);
    assign(1, F::k_tracker_yaw);
    SRV_Channels::set_output_pwm(F::k_tracker_yaw, 1300);
    // The function is assigned to a disabled channel, so its width must not reach the driver.
    EXPECT_EQ(rc_test::rcout().written_mask & 0x2u, 0u);
}

TEST_F(ServoTest, ParameterNames)
{
    EXPECT_TRUE(ZV_Param::var_info_valid());
    zv_var_type type = ZV_PARAM_NONE;
    EXPECT_NE(ZV_Param::find("SERVO16_FUNCTION", &type), nullptr);
    EXPECT_EQ(type, ZV_PARAM_INT16);
    float v = 0.0f;
    ASSERT_TRUE(ZV_Param::get("SERVO_SBUS_RATE", v));
    EXPECT_EQ(v, 50.0f);
    ASSERT_TRUE(ZV_Param::get("SERVO3_TRIM", v));
    EXPECT_EQ(v, 1500.0f);
    ASSERT_TRUE(ZV_Param::get("SERVO_GPIO_MASK", v));
    // The mask has one bit per channel counted from 0, so 4 selects channel 2.
    set_param("SERVO_GPIO_MASK", 4);
    EXPECT_TRUE(SRV_Channels::is_GPIO(2));
    EXPECT_FALSE(SRV_Channels::is_GPIO(1));
    // The function alone also makes a channel a GPIO, although its mask bit is clear.
    ch(1).set_function(F::k_GPIO);
    EXPECT_TRUE(SRV_Channels::is_GPIO(1));
}

class SBusValue : public testing::TestWithParam<std::pair<uint16_t, uint16_t>> {};

TEST_P(SBusValue, WidthToElevenBits)
{
    // The value is (width - 875) x 1.6 + 1, rounded down: 1500 gives 1001, and 2153 gives 2045.8,
    // so 2045. The ends are held at 1 and 2047, the most that eleven bits can hold; 2156 would
    // otherwise give 2050.
    EXPECT_EQ(ZV_SBusOut::sbus_value(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Table, SBusValue,
                         testing::Values(std::make_pair(uint16_t(0), uint16_t(1)),
                                         std::make_pair(uint16_t(875), uint16_t(1)),
                                         std::make_pair(uint16_t(1500), uint16_t(1001)),
                                         std::make_pair(uint16_t(1875), uint16_t(1601)),
                                         std::make_pair(uint16_t(2153), uint16_t(2045)),
                                         std::make_pair(uint16_t(2156), uint16_t(2047))));

class SBusInterval : public testing::TestWithParam<std::pair<int16_t, uint32_t>> {};

TEST_P(SBusInterval, RateToFrameSpacing)
{
    // At 50 and 100 Hz the spacing is 500 us shorter than the period. A caller that comes once per
    // millisecond then sends on the full 20 or 10 ms.
    EXPECT_EQ(ZV_SBusOut::frame_interval_us(GetParam().first), GetParam().second);
}

// A rate of 0 or below has no spacing of its own: the default rate stands in.
INSTANTIATE_TEST_SUITE_P(Table, SBusInterval,
                         testing::Values(std::make_pair(int16_t(50), uint32_t(19500)),
                                         std::make_pair(int16_t(100), uint32_t(9500)),
                                         std::make_pair(int16_t(300), uint32_t(3700)),
                                         std::make_pair(int16_t(0), uint32_t(19500)),
                                         std::make_pair(int16_t(-20), uint32_t(19500))));

// Decodes channel i of a frame.
uint16_t frame_channel(const uint8_t *frame, uint8_t i)
{
    // Channel i starts at bit 11 x i after the header byte. Channel 1 starts at bit 11, which is
    // bit 3 of frame[2]. Channel 15 ends at bit 175, in frame[22], so i must stay below 16.
    uint16_t v = 0;
    for (uint8_t b = 0; b < 11; b++) {
        const uint32_t bit = uint32_t(i) * 11u + b;
        if ((frame[1 + bit / 8] >> (bit % 8)) & 1u) {
            v |= uint16_t(1u << b);
        }
    }
    return v;
}

TEST(SBusFrame, SixteenChannelsLeastSignificantBitFirst)
{
    uint16_t pwm[16];
    for (uint8_t i = 0; i < 16; i++) {
        // Each channel gets its own width, from 900 to 2100, so that swapped or shifted channels
        // show up.
        pwm[i] = uint16_t(900 + 80 * i);
    }
    uint8_t frame[ZV_SBusOut::FRAME_BYTES];
    ZV_SBusOut::format_frame(pwm, frame);
    // An SBUS frame opens with 0x0F. The 22 data bytes are followed by a flags byte and an end
    // byte, both 0 here.
    EXPECT_EQ(frame[0], 0x0F);
    EXPECT_EQ(frame[23], 0);
    EXPECT_EQ(frame[24], 0);
    for (uint8_t i = 0; i < 16; i++) {
        EXPECT_EQ(frame_channel(frame, i), ZV_SBusOut::sbus_value(pwm[i])) << "channel " << int(i);
    }
    // Channel 1 = 1 (900 -> 41): its low byte is the first data byte.
    EXPECT_EQ(frame[1], uint8_t(ZV_SBusOut::sbus_value(900) & 0xFF));
}

// Keeps one entry per write call with its time, so the tests can count frames only as long as each
// frame is sent in a single write. It reports every byte as accepted.
class RecordingPort : public Empty::UARTDriver {
public:
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint64_t> times_us;
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        frames.emplace_back(buffer, buffer + size);
        times_us.push_back(board_test::now_us());
        return size;
    }
};

class TestSBus : public ZV_SBusOut {
public:
    TestSBus(ZV_HAL::UARTDriver *port, int16_t rate)
    {
        // Fills the inherited members directly, so update() can send without any serial port
        // set-up. The port must outlive this object.
        _port = port;
        _rate.set(rate);
    }
};

class SBusRate : public ServoTest, public testing::WithParamInterface<std::pair<int16_t, uint32_t>> {};

TEST_P(SBusRate, FramesOfTheServoWidthsAtTheRate)
{
    const int16_t rate = GetParam().first;
    const uint32_t spacing_us = GetParam().second;
    assign(0, F::k_tracker_yaw);
    // 1875 us is 1601 in the frame. The other channels still have the width 0 from SetUp, which is
    // sent as 1.
    SRV_Channels::set_output_pwm(F::k_tracker_yaw, 1875);
    RecordingPort port;
    TestSBus sbus(&port, rate);
    board_test::run([&] {
        // There are 201 updates, at 0 to 200 ms, so the last due frame is still included.
        for (int i = 0; i <= 200; i++) {
            sbus.update();
            zk::sleep_us(1000);
        }
    });
    ASSERT_GE(port.frames.size(), 2u);
    // That makes 10 frames at 20 ms and 50 at 4 ms. A frame on the very first update would add one
    // more, so sending starts only after an interval has passed.
    EXPECT_EQ(port.frames.size(), 200u / (spacing_us / 1000u));
    for (size_t i = 1; i < port.times_us.size(); i++) {
        // Time moves in lock-step with the sleeps, so the spacing can be compared exactly.
        EXPECT_EQ(port.times_us[i] - port.times_us[i - 1], spacing_us);
    }
    ASSERT_EQ(port.frames[0].size(), size_t(ZV_SBusOut::FRAME_BYTES));
    EXPECT_EQ(frame_channel(port.frames[0].data(), 0), 1601);
    EXPECT_EQ(frame_channel(port.frames[0].data(), 1), 1);
}

// Sent at the first 1 ms step past the interval.
INSTANTIATE_TEST_SUITE_P(Table, SBusRate,
                         testing::Values(std::make_pair(int16_t(50), uint32_t(20000)),
                                         std::make_pair(int16_t(300), uint32_t(4000)),
                                         std::make_pair(int16_t(0), uint32_t(20000))));

} // namespace
