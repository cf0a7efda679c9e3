// RC input channels: scaling with dead zones and reversal, receiver and override input with the
// override time-out in lock-step time, switch positions, auxiliary functions, parameter names.
#include <gtest/gtest.h>

#include <string>

#include "core/hal/ZV_HAL.h"
#include "core/servo/SRV_Channels.h"
#include "tests/board/board_test_support.h"
#include "tests/rc/rc_test_support.h"

using rc_test::channels;
using rc_test::test_channel;

namespace {

class RCTest : public testing::Test {
protected:
    // The channels belong to the test helpers and are shared between tests. Without this reset,
    // limits, options and overrides set by one test would carry over into the next.
    void SetUp() override { rc_test::reset(); }
};

// One set of limits and one pulse, with the result expected from each of the five conversions.
struct ScaleCase {
    int16_t min, trim, max, dz;
    bool reversed;
    uint16_t radio_in;
    int16_t angle;  // high_in 4500
    int16_t range;  // high_in 1000
    float norm_dz;
    float norm_ignore_trim;
    uint8_t percent;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints. Without it a failing row would be shown as raw bytes.
void PrintTo(const ScaleCase &c, std::ostream *os)
{
    *os << c.min << "/" << c.trim << "/" << c.max << " dz " << c.dz << (c.reversed ? " rev" : "") << " in "
        << c.radio_in;
}

// Deriving from RCTest makes its SetUp run before each row, so the rows do not depend on their
// order.
class Scaling : public RCTest, public testing::WithParamInterface<ScaleCase> {};

TEST_P(Scaling, AngleRangeNormalisedAndPercent)
{
    const ScaleCase c = GetParam();
    rc_test::TestChannel &ch = test_channel(0);
    ch.configure(c.min, c.trim, c.max, c.dz, c.reversed);
    ch.set_radio_in(c.radio_in);
    // The same pulse is converted first as an angle and then as a range. Both conversions work
    // from the stored radio_in, so no new input is read in between.
    ch.set_angle(4500);
    EXPECT_EQ(ch.pwm_to_angle(), c.angle);
    ch.set_range(1000);
    EXPECT_EQ(ch.pwm_to_range(), c.range);
    EXPECT_NEAR(ch.norm_input_dz(), c.norm_dz, 1e-5f);
    EXPECT_NEAR(ch.norm_input_ignore_trim(), c.norm_ignore_trim, 1e-5f);
    EXPECT_EQ(ch.percent_input(), c.percent);
}

// In the second row 1300 lies 200 of 400 below TRIM, so the angle is -4500 * 200 / 400 = -2250 and
// the range (1300 - 1100) * 1000 / 800 = 250. With a dead zone of 50, 1550 gives (1550 - 1150) *
// 1000 / 750 = 533, and percent is 450 / 800, cut from 56.25 to 56. The reversed 1100 acts like
// 1900 on 1000 to 2000: 4500 * 400 / 500 = 3600.
INSTANTIATE_TEST_SUITE_P(
    Table, Scaling,
    testing::Values(ScaleCase{1100, 1500, 1900, 0, false, 1900, 4500, 1000, 1.0f, 1.0f, 100},
                    ScaleCase{1100, 1500, 1900, 0, false, 1300, -2250, 250, -0.5f, -0.5f, 25},
                    // Inside the dead zone the angle is 0; the range starts above MIN + DZ.
                    ScaleCase{1100, 1500, 1900, 50, false, 1550, 0, 533, 0.0f, 0.125f, 56},
                    // Out of limits: clamped for the conversions, raw for the normalised forms.
                    ScaleCase{1100, 1500, 1900, 0, false, 2100, 4500, 1000, 1.0f, 1.0f, 100},
                    ScaleCase{1000, 1500, 2000, 0, true, 1100, 3600, 900, 0.8f, 0.8f, 90},
                    // MAX == TRIM + DZ and TRIM - DZ == MIN: no span on that side reads 0.
                    ScaleCase{1100, 1500, 1600, 100, false, 1700, 0, 1000, 0.0f, 1.0f, 100},
                    ScaleCase{1100, 1200, 1900, 100, false, 1000, 0, 0, 0.0f, -1.0f, 0},
                    // MAX <= MIN.
                    ScaleCase{1500, 1500, 1500, 0, false, 1600, 0, 0, 0.0f, 0.0f, 100}));

struct OverrideCase {
    // In seconds. A negative value keeps an override without limit, and 0 gives it no time at all.
    float timeout_s;
    uint32_t check_ms;
    bool active;
};

void PrintTo(const OverrideCase &c, std::ostream *os)
{
    *os << "RC_OVERRIDE_TIME " << c.timeout_s << " at " << c.check_ms << " ms";
}

class OverrideTimeout : public RCTest, public testing::WithParamInterface<OverrideCase> {};

TEST_P(OverrideTimeout, HoldsForTheOverrideTime)
{
    const OverrideCase c = GetParam();
    channels().set_override_time(c.timeout_s);
    bool active = false;
    bool updated = false;
    uint16_t radio_in = 0;
    // The results are copied into locals inside the run and compared after it, when the lambda has
    // finished.
    board_test::run([&] {
        RC_Channels::set_override(2, 1700, 0);
        if (c.check_ms > 0) {
            // The longest row, 1000000 ms, becomes 1000000000 us, which still fits in 32 bits.
            zk::sleep_us(c.check_ms * 1000u);
        }
        active = test_channel(2).has_override();
        // has_override() only asks about the override; the pulse reaches radio_in through this
        // read.
        updated = channels().read_input();
        radio_in = test_channel(2).get_radio_in();
    });
    EXPECT_EQ(active, c.active);
    // The mask has one bit per channel, counted from 0, so channel 2 is 1 << 2 = 0x4. An expired
    // override has to leave the mask too.
    EXPECT_EQ(RC_Channels::get_override_mask(), c.active ? 0x4 : 0x0);
    // No receiver: the channel reads only while the override holds.
    EXPECT_EQ(updated, c.active);
    EXPECT_EQ(radio_in, c.active ? 1700 : 0);
}

// The limit is exclusive: an override of 3 s holds at 2999 ms and is gone at exactly 3000 ms. With
// -1 it still holds after 1000 s, and with 0 it is inactive in the same instant it is set.
INSTANTIATE_TEST_SUITE_P(Table, OverrideTimeout,
                         testing::Values(OverrideCase{3.0f, 2999, true}, OverrideCase{3.0f, 3000, false},
                                         OverrideCase{-1.0f, 1000000, true}, OverrideCase{0.0f, 0, false}));

struct SourceCase {
    // Bit 0x1 makes the channels ignore the receiver and bit 0x2 makes them ignore overrides; with
    // 0x3 no source is left.
    int32_t options;
    bool receiver;
    bool override_set;
    // What read_input() returns: true when at least one source was accepted.
    bool changed;
    uint16_t radio_in;
};

void PrintTo(const SourceCase &c, std::ostream *os)
{
    *os << "options " << c.options << (c.receiver ? " receiver" : "") << (c.override_set ? " override" : "");
}

class InputSource : public RCTest, public testing::WithParamInterface<SourceCase> {};

TEST_P(InputSource, OverrideWinsUnlessIgnored)
{
    const SourceCase c = GetParam();
    channels().set_options(c.options);
    // The pulse is there in each row, with or without a receiver, so a row that expects 0 also
    // shows that a pulse which is not fresh stays out.
    rc_test::rcin().pulses[0] = 1234;
    rc_test::rcin().fresh = c.receiver;
    bool changed = false;
    board_test::run([&] {
        if (c.override_set) {
            RC_Channels::set_override(0, 1700, 0);
        }
        changed = channels().read_input();
    });
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(test_channel(0).get_radio_in(), c.radio_in);
    // An override of 1700 gives 4500 * 200 / 400 = 2250. The receiver's 1234 gives 4500 * -266 /
    // 400, which integer division cuts from -2992.5 to -2992. Rows without input have no control
    // value to compare.
    if (c.changed) {
        // Angle channel of 4500 on the default limits.
        EXPECT_EQ(test_channel(0).get_control_in(), int16_t(4500 * (int32_t(c.radio_in) - 1500) / 400));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InputSource,
                         testing::Values(SourceCase{0, true, true, true, 1700}, SourceCase{0, true, false, true, 1234},
                                         SourceCase{0x2, true, true, true, 1234}, SourceCase{0x1, true, false, false, 0},
                                         SourceCase{0x1, false, true, true, 1700}, SourceCase{0x3, true, true, false, 0},
                                         SourceCase{0, false, false, false, 0}));

TEST_F(RCTest, OverridesRefusedWhileDisabledAndOutOfRangeChannelsIgnored)
{
    board_test::run([&] {
        channels().set_gcs_overrides_enabled(false);
        // While overrides are disabled this call is dropped, not kept for later.
        RC_Channels::set_override(1, 1600, 0);
        EXPECT_FALSE(test_channel(1).has_override());
        channels().set_gcs_overrides_enabled(true);
        // Channels count from 0 to 15, so 16 is the first one out of range. It must not touch a
        // neighbour: the mask shows bit 1 alone, from the call after it.
        RC_Channels::set_override(16, 1600, 0);
        RC_Channels::set_override(1, 1600, 0);
        EXPECT_EQ(RC_Channels::get_override_mask(), 0x2);
        // Disabling acts on overrides already held as well as on new ones.
        channels().set_gcs_overrides_enabled(false);
        EXPECT_EQ(RC_Channels::get_override_mask(), 0x0);
    });
}

// One pulse with the expected switch position; pos means nothing in rows where valid is false.
struct SwitchCase {
    uint16_t pulse;
    bool reversed;
    int32_t options;
    bool valid;
    RC_Channel::AuxSwitchPos pos;
};

void PrintTo(const SwitchCase &c, std::ostream *os)
{
    *os << c.pulse << (c.reversed ? " rev" : "") << " options " << c.options;
}

class ThreePosition : public RCTest, public testing::WithParamInterface<SwitchCase> {};

TEST_P(ThreePosition, ReadsLowMiddleHighOrNothing)
{
    using P = RC_Channel::AuxSwitchPos;
    const SwitchCase c = GetParam();
    channels().set_options(c.options);
    rc_test::TestChannel &ch = test_channel(4);
    ch.configure(1100, 1500, 1900, 0, c.reversed);
    ch.set_radio_in(c.pulse);
    // Starts as MIDDLE so that the check below can see that a failed read leaves the caller's
    // value alone.
    P pos = P::MIDDLE;
    EXPECT_EQ(ch.read_3pos_switch(pos), c.valid);
    EXPECT_EQ(pos, c.valid ? c.pos : P::MIDDLE);
    // This form cannot report failure, so an invalid pulse reads as LOW.
    EXPECT_EQ(ch.get_aux_switch_pos(), c.valid ? c.pos : P::LOW);
}

using AP = RC_Channel::AuxSwitchPos;
// The rows sit on the edges: LOW ends at 1199, MIDDLE runs from 1200 to 1800 and HIGH starts at
// 1801, while 800 and 2250 are no position at all. A reversed channel counts as reversed only with
// option 0x80: 1100 is LOW without it and HIGH with it, and MIDDLE stays MIDDLE.
INSTANTIATE_TEST_SUITE_P(
    Table, ThreePosition,
    testing::Values(SwitchCase{801, false, 0, true, AP::LOW}, SwitchCase{1199, false, 0, true, AP::LOW},
                    SwitchCase{1200, false, 0, true, AP::MIDDLE}, SwitchCase{1800, false, 0, true, AP::MIDDLE},
                    SwitchCase{1801, false, 0, true, AP::HIGH}, SwitchCase{2199, false, 0, true, AP::HIGH},
                    SwitchCase{800, false, 0, false, AP::LOW}, SwitchCase{2250, false, 0, false, AP::LOW},
                    SwitchCase{1100, true, 0, true, AP::LOW}, SwitchCase{1100, true, 0x80, true, AP::HIGH},
                    SwitchCase{1900, true, 0x80, true, AP::LOW}, SwitchCase{1500, true, 0x80, true, AP::MIDDLE}));

class SixPosition : public RCTest, public testing::WithParamInterface<std::pair<uint16_t, int8_t>> {};

TEST_P(SixPosition, CountsOnlyAfter200msStable)
{
    const uint16_t pulse = GetParam().first;
    const int8_t expected = GetParam().second;
    rc_test::TestChannel &ch = test_channel(0);
    int8_t at_start = -1, before = -1, after = -1;
    // Each flag starts as the opposite of what is expected, so a run that ended early could not
    // pass by accident.
    bool read_start = true, read_before = true, read_after = false;
    board_test::run([&] {
        ch.set_radio_in(pulse);
        // This first read starts the wait. Setting the pulse alone would not, as the switch is
        // looked at only when it is read.
        read_start = ch.read_6pos_switch(at_start);
        zk::sleep_us(199000);
        read_before = ch.read_6pos_switch(before);
        // Brings the total to exactly 200 ms, the first moment at which the position counts.
        zk::sleep_us(1000);
        read_after = ch.read_6pos_switch(after);
    });
    EXPECT_FALSE(read_start);
    EXPECT_FALSE(read_before);
    ASSERT_TRUE(read_after);
    EXPECT_EQ(after, expected);
}

// The pairs 1230 and 1231, and 1749 and 1750, mark the edges of the lowest and highest positions;
// 1490 and 1620 fall in positions 2 and 3.
INSTANTIATE_TEST_SUITE_P(Table, SixPosition,
                         testing::Values(std::make_pair(uint16_t(1230), int8_t(0)),
                                         std::make_pair(uint16_t(1231), int8_t(1)),
                                         std::make_pair(uint16_t(1490), int8_t(2)),
                                         std::make_pair(uint16_t(1620), int8_t(3)),
                                         std::make_pair(uint16_t(1749), int8_t(4)),
                                         std::make_pair(uint16_t(1750), int8_t(5))));

// Follows one switch from position 1 to position 5, through an invalid pulse and a bounce. The
// steps build on each other, as the debounce state stays in the channel.
TEST_F(RCTest, SixPositionChangeWaitsForStabilityAndInvalidPulsesChangeNothing)
{
    rc_test::TestChannel &ch = test_channel(0);
    int8_t pos = -1;
    board_test::run([&] {
        ch.set_radio_in(1300);
        ch.read_6pos_switch(pos);
        zk::sleep_us(200000);
        // Position 1 has to be settled before the rest makes sense. A failed ASSERT returns from
        // the lambda only, not from the test, and needs the lambda to return void.
        ASSERT_TRUE(ch.read_6pos_switch(pos));
        ch.set_radio_in(2250);
        EXPECT_FALSE(ch.read_6pos_switch(pos));
        ch.set_radio_in(1800);
        // While the new position waits, the read still succeeds and reports the old one. This
        // differs from the first wait, when there was no settled position to report.
        EXPECT_TRUE(ch.read_6pos_switch(pos));
        EXPECT_EQ(pos, 1);
        zk::sleep_us(100000);
        // A bounce back resets the wait.
        ch.set_radio_in(1300);
        ch.read_6pos_switch(pos);
        ch.set_radio_in(1800);
        // The wait starts again here. The 100 ms spent on 1800 before the bounce do not count; if
        // they did, the read after another 199 ms would already give position 5.
        ch.read_6pos_switch(pos);
        zk::sleep_us(199000);
        ch.read_6pos_switch(pos);
        EXPECT_EQ(pos, 1);
        // 199 ms and this 1 ms make the full 200 ms since the bounce ended.
        zk::sleep_us(1000);
        ch.read_6pos_switch(pos);
        EXPECT_EQ(pos, 5);
    });
}

// Records what the auxiliary functions reach.
struct RecordingHooks : RC_AuxHooks {
    // Each hook appends one piece ending in a semicolon, so a single string comparison checks
    // which hooks ran, their arguments, their order and that nothing else ran.
    std::string calls;
    struct Auxf {
        uint16_t function;
        uint8_t pos, source, result;
    };
    // Kept apart from calls, because a log record is written even when no other hook is reached.
    std::vector<Auxf> records;

    // The first argument is left out of the record, so the tests compare just the function,
    // position, source and result.
    void write_auxf(uint64_t, uint16_t function, uint8_t pos, uint8_t source, uint8_t result) override
    {
        records.push_back({function, pos, source, result});
    }
    // Reports success, so the auxiliary function under test succeeds as well. disarm() does the
    // same.
    bool arm() override
    {
        calls += "arm;";
        return true;
    }
    bool disarm() override
    {
        calls += "disarm;";
        return true;
    }
    void relay_set(uint8_t instance, bool on) override { calls += "relay" + std::to_string(instance) + (on ? "on;" : "off;"); }
    void mission_reset() override { calls += "mission_reset;"; }
    void estimator_source_set(uint8_t set) override { calls += "source" + std::to_string(set) + ";"; }
    // Builds the text from the flags and the delay cut to whole seconds: retry, autosave and 5.0
    // give "compass_cal_retry_save_5;".
    void compass_cal_start(bool retry, bool autosave, float delay_s) override
    {
        calls += std::string("compass_cal") + (retry ? "_retry" : "") + (autosave ? "_save" : "") + "_" +
                 std::to_string(int(delay_s)) + ";";
    }
    void compass_cal_cancel() override { calls += "compass_cancel;"; }
};

// One function number and switch position, with what must come back, be called and be reported.
struct AuxCase {
    uint16_t function;
    RC_Channel::AuxSwitchPos pos;
    bool armed;
    bool result;
    // Compared with RecordingHooks::calls as a whole; an empty string means that no action hook
    // ran.
    const char *calls;
    const char *text;  // "" for none
    // Compared only when a text is expected, so it is 0 in the other rows.
    uint8_t severity;
};

void PrintTo(const AuxCase &c, std::ostream *os)
{
    *os << "function " << c.function << " pos " << int(c.pos) << (c.armed ? " armed" : "");
}

class AuxFunction : public RCTest, public testing::WithParamInterface<AuxCase> {};

TEST_P(AuxFunction, ActsReportsAndLogs)
{
    const AuxCase c = GetParam();
    RecordingHooks hooks;
    channels().set_aux_hooks(&hooks);
    hal.util->set_soft_armed(c.armed);
    const bool result = test_channel(0).run_aux_function(RC_Channel::AUX_FUNC(c.function), c.pos,
                                                         RC_Channel::AuxFuncTriggerSource::MAVLINK);
    // The armed state belongs to the shared hal, so it is put back before the checks. A failed
    // ASSERT below leaves the function at once and would otherwise keep later tests armed.
    hal.util->set_soft_armed(false);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(hooks.calls, c.calls);
    // A row without a text also checks that nothing was sent, so an unexpected message fails it.
    if (c.text[0] != 0) {
        ASSERT_EQ(rc_test::texts().size(), 1u);
        EXPECT_EQ(rc_test::texts()[0].text, c.text);
        EXPECT_EQ(rc_test::texts()[0].severity, c.severity);
    } else {
        EXPECT_TRUE(rc_test::texts().empty());
    }
    // One record is due in each row, including those whose function is unknown, where the result
    // is 0. The ASSERT protects the [0] accesses that follow.
    ASSERT_EQ(hooks.records.size(), 1u);
    EXPECT_EQ(hooks.records[0].function, c.function);
    EXPECT_EQ(hooks.records[0].pos, uint8_t(c.pos));
    EXPECT_EQ(hooks.records[0].source, uint8_t(RC_Channel::AuxFuncTriggerSource::MAVLINK));
    EXPECT_EQ(hooks.records[0].result, c.result ? 1 : 0);
}

// 153 arms on HIGH, disarms on LOW and does nothing in the middle, while 81 acts on HIGH alone. A
// relay in the middle position is switched off. Being armed blocks the start of compass
// calibration but not its cancelling. 9 and 305 are accepted without any action; 15 and 999 are
// unknown and return false. Function 158 returns true although it sends a failure text: the result
// tells whether the function was recognised, not whether its work succeeded.
INSTANTIATE_TEST_SUITE_P(
    Table, AuxFunction,
    testing::Values(AuxCase{153, AP::HIGH, false, true, "arm;", "", 0}, AuxCase{153, AP::LOW, false, true, "disarm;", "", 0},
                    AuxCase{153, AP::MIDDLE, false, true, "", "", 0}, AuxCase{81, AP::HIGH, false, true, "disarm;", "", 0},
                    AuxCase{81, AP::LOW, false, true, "", "", 0}, AuxCase{165, AP::HIGH, false, true, "arm;", "", 0},
                    AuxCase{28, AP::HIGH, false, true, "relay0on;", "", 0},
                    AuxCase{67, AP::MIDDLE, false, true, "relay5off;", "", 0},
                    AuxCase{24, AP::HIGH, false, true, "mission_reset;", "", 0},
                    AuxCase{90, AP::MIDDLE, false, true, "source1;", "", 0},
                    AuxCase{171, AP::HIGH, false, true, "compass_cal_retry_save_5;", "", 0},
                    AuxCase{171, AP::HIGH, true, true, "", "Disarm to allow compass calibration", 5},
                    AuxCase{171, AP::LOW, true, true, "compass_cancel;", "", 0},
                    AuxCase{158, AP::HIGH, false, true, "", "OptFlow Cal: failed sensor not enabled", 2},
                    AuxCase{9, AP::HIGH, false, true, "", "", 0}, AuxCase{305, AP::HIGH, false, true, "", "", 0},
                    AuxCase{15, AP::HIGH, false, false, "", "Invalid channel option (15)", 6},
                    AuxCase{999, AP::HIGH, false, false, "", "Invalid channel option (999)", 6}));

// Two functions drive the same stop flag in opposite directions. The calls form a chain, each
// expectation resting on the state left by the call before.
TEST_F(RCTest, EmergencyStopAndOverrideSwitches)
{
    using F = RC_Channel::AUX_FUNC;
    using S = RC_Channel::AuxFuncTriggerSource;
    RC_Channel &ch = test_channel(0);
    ch.run_aux_function(F::MOTOR_ESTOP, AP::HIGH, S::MAVLINK);
    EXPECT_TRUE(SRV_Channels::get_emergency_stop());
    // The middle position leaves the stop as it was, so it is still set from the call before.
    ch.run_aux_function(F::MOTOR_ESTOP, AP::MIDDLE, S::MAVLINK);
    EXPECT_TRUE(SRV_Channels::get_emergency_stop());
    // For this function the middle position clears the stop and LOW sets it, the reverse of
    // MOTOR_ESTOP.
    ch.run_aux_function(F::ARM_EMERGENCY_STOP, AP::MIDDLE, S::MAVLINK);
    EXPECT_FALSE(SRV_Channels::get_emergency_stop());
    ch.run_aux_function(F::ARM_EMERGENCY_STOP, AP::LOW, S::MAVLINK);
    EXPECT_TRUE(SRV_Channels::get_emergency_stop());
    // Also leaves the static flag cleared for the tests that follow.
    ch.run_aux_function(F::MOTOR_ESTOP, AP::LOW, S::MAVLINK);
    EXPECT_FALSE(SRV_Channels::get_emergency_stop());

    board_test::run([&] {
        // An override is put in place first, so that the empty mask after LOW shows it being
        // dropped.
        RC_Channels::set_override(3, 1600, 0);
        ch.run_aux_function(F::RC_OVERRIDE_ENABLE, AP::LOW, S::MAVLINK);
        EXPECT_FALSE(channels().gcs_overrides_enabled());
        EXPECT_EQ(RC_Channels::get_override_mask(), 0);
        ch.run_aux_function(F::RC_OVERRIDE_ENABLE, AP::HIGH, S::MAVLINK);
        EXPECT_TRUE(channels().gcs_overrides_enabled());
    });
}

TEST_F(RCTest, InitRunsStartFunctionsAndReportsUnknownOptions)
{
    RecordingHooks hooks;
    channels().set_aux_hooks(&hooks);
    test_channel(2).set_option(999);
    // Run at start with its switch position (low here: overrides off).
    test_channel(5).set_option(46);
    // The pulse has to be in place before init(), which reads the switch to decide what to run.
    test_channel(5).set_radio_in(1000);
    // No action at start, whatever the switch says.
    test_channel(6).set_option(153);
    // 1900 reads as HIGH, which would arm if the function ran; the empty calls string below shows
    // that it does not.
    test_channel(6).set_radio_in(1900);
    channels().init();
    // The one message is for the unknown option. It names the parameter counting from 1, so
    // channel index 2 is RC3, and the newline is part of the text.
    ASSERT_EQ(rc_test::texts().size(), 1u);
    EXPECT_EQ(rc_test::texts()[0].text, "Failed to init: RC3_OPTION: 999\n");
    EXPECT_EQ(rc_test::texts()[0].severity, 4);
    EXPECT_EQ(hooks.calls, "");
    // Only function 46 leaves a record: the unknown option and the arming switch are not run, so
    // they are not logged.
    ASSERT_EQ(hooks.records.size(), 1u);
    EXPECT_EQ(hooks.records[0].function, 46);
    EXPECT_EQ(hooks.records[0].source, uint8_t(RC_Channel::AuxFuncTriggerSource::INIT));
    EXPECT_FALSE(channels().gcs_overrides_enabled());
    EXPECT_EQ(test_channel(6).ch(), 6);
}

TEST_F(RCTest, OptionLookups)
{
    using F = RC_Channel::AUX_FUNC;
    // Two channels share one function. The lookup returns the lower channel, and the pair counts
    // as a duplicate.
    test_channel(3).set_option(28);
    test_channel(9).set_option(28);
    EXPECT_EQ(channels().find_channel_for_option(F::RELAY), &test_channel(3));
    EXPECT_TRUE(channels().duplicate_options_exist());
    // Moving channel 9 away ends the clash on 28. The new pair on 300 is not counted as a
    // duplicate, so this option may be shared.
    test_channel(9).set_option(300);
    test_channel(10).set_option(300);
    EXPECT_FALSE(channels().duplicate_options_exist());
    EXPECT_FALSE(channels().flight_mode_channel_conflicts_with_rc_option());
    // The conflict appears once channel 0 has an option, so channel 0 is the flight mode channel
    // here.
    test_channel(0).set_option(9);
    EXPECT_TRUE(channels().flight_mode_channel_conflicts_with_rc_option());
    EXPECT_EQ(RC_Channels::enabled_protocols(), 1u);
    EXPECT_EQ(ZV::rcmap(), nullptr);

    // Two entries longer than the 16 channels, to see what happens to the rest of the buffer.
    uint16_t buf[18];
    // Filled with a value other than 0, so that the 0 found in buf[17] must have been written by
    // the call. The return value counts channels, not buffer entries.
    for (uint16_t &b : buf) {
        b = 0xAAAA;
    }
    test_channel(15).set_radio_in(1234);
    EXPECT_EQ(RC_Channels::get_radio_in(buf, 18), 16);
    EXPECT_EQ(buf[15], 1234);
    EXPECT_EQ(buf[17], 0);
}

TEST(RCParameters, NamesResolveThroughTheTree)
{
    // A root table starts with a scalar.
    static ZV_Int16 format_version;
    // The table and the variable it points to are static, so they stay valid for as long as the
    // static parameter object that is given the table.
    static const ZV_Param::Info root[] = {
        ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
        ZV_ROOT_GROUP("RC", 1, channels(), rc_test::TestRCChannels),
        ZV_ROOT_END,
    };
    static ZV_Param params(root);
    // Puts the channels back to their defaults, which the values read at the end depend on.
    rc_test::reset();
    EXPECT_TRUE(ZV_Param::var_info_valid());
    zv_var_type type = ZV_PARAM_NONE;
    // Comparing addresses shows that the name leads to the live parameter of channel index 2 and
    // not to a copy.
    EXPECT_EQ(ZV_Param::find("RC3_OPTION", &type), &test_channel(2).option_param());
    EXPECT_EQ(type, ZV_PARAM_INT16);
    EXPECT_NE(ZV_Param::find("RC16_REVERSED", &type), nullptr);
    EXPECT_EQ(type, ZV_PARAM_INT8);
    // Settings of the whole set share the RC prefix with the single channels: an underscore
    // follows RC here, a channel number in RC3_OPTION.
    EXPECT_NE(ZV_Param::find("RC_OVERRIDE_TIME", &type), nullptr);
    EXPECT_EQ(type, ZV_PARAM_FLOAT);
    float v = 0.0f;
    // The value is delivered as a float. The ASSERT keeps the comparison from running on the
    // initial 0 when the name is not found.
    ASSERT_TRUE(ZV_Param::get("RC_OPTIONS", v));
    EXPECT_EQ(v, 32.0f);
    ASSERT_TRUE(ZV_Param::get("RC1_MAX", v));
    EXPECT_EQ(v, 1900.0f);
}

} // namespace
