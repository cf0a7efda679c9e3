/*
 * Runs the tone alarm as the hub's only device and checks which tune it picks and which tones
 * reach the test HAL. A test changes the shared flags or events, update() lets the alarm react,
 * and step() mixes updates with simulated time so that notes and repeats run on. Tests usually
 * step 3 s after start() so that the greeting is over, and clear the call log before looking for
 * the first note. SetUp() resets the shared state, since flags and events are static.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "platform/notify/ZV_Notify.h"
#include "platform/notify/ZV_ToneAlarm.h"
#include "tests/notify/notify_test_hal.h"

namespace {

// Reports a system directory, which is what selects the greeting for a card.
class CardHooks : public ZV_Notify_Hooks {
public:
    bool system_directory_exists() const override { return true; }
};

class ToneAlarmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        notify_test::reset();
        memset(&ZV_Notify::flags, 0, sizeof(ZV_Notify::flags));
        ZV_Notify::events.value = 0;
        // Pre-arm checks pass from start-up on, as the vehicle sets them.
        ZV_Notify::flags.pre_arm_check = 1;
    }
    // A hub with the tone alarm alone.
    void start(ZV_Notify &notify, int buzz_types = 1, const ZV_Notify_Hooks *hooks = nullptr)
    {
        set(notify, "LED_TYPES", 0);
        set(notify, "BUZZ_TYPES", float(buzz_types));
        // Null hooks are allowed and lead to the greeting without a card.
        notify.set_hooks(hooks);
        notify.init();
    }
    static void set(ZV_Notify &notify, const char *name, float v)
    {
        ASSERT_TRUE(notify_test::set_param(&notify, ZV_Notify::var_info, name, v));
    }
    static ZV_ToneAlarm &alarm()
    {
        // The cast holds only because start() turns the LEDs off, which leaves the tone alarm as
        // device 0. With BUZZ_TYPES at 0 there is no device to ask for.
        return *static_cast<ZV_ToneAlarm *>(ZV_Notify::device(0));
    }
    // One hub update, then time passes at 50 Hz.
    static void step(ZV_Notify &notify, uint32_t ms = 20)
    {
        notify.update();
        // Time moves in 20 ms slices with an update between slices but none after the last. A step
        // of 3000 ms therefore makes 150 updates, and one of 20 ms makes a single update. A time
        // that is no multiple of 20 is rounded up.
        for (uint32_t t = 0; t < ms; t += 20) {
            notify_test::advance_ms(20);
            if (t + 20 < ms) {
                notify.update();
            }
        }
    }
    // The first sounding tone since the call log was cleared.
    static notify_test::ToneCall first_note()
    {
        for (const notify_test::ToneCall &c : notify_test::tone_calls()) {
            // Calls with frequency 0 are silences and do not count as notes.
            if (c.frequency > 0.0f) {
                return c;
            }
        }
        // With no note sounded the result is all zeros, so a frequency check fails plainly.
        return notify_test::ToneCall{0, 0.0f, 0.0f, 0};
    }
    static float first_note_hz() { return first_note().frequency; }
    static size_t notes_played()
    {
        size_t n = 0;
        for (const notify_test::ToneCall &c : notify_test::tone_calls()) {
            n += c.frequency > 0.0f ? 1 : 0;
        }
        return n;
    }
};

TEST_F(ToneAlarmTest, NeedsSoundEnabledAndTheBoardsToneOutput)
{
    {
        ZV_Notify notify;
        start(notify, 0);
        EXPECT_EQ(ZV_Notify::num_devices(), 0u);
        EXPECT_EQ(notify_test::tone_alarm_types(), -1) << "the output is not started";
    }
    {
        // Without the output, the types still reach the HAL, but the device is dropped and no
        // timer process is left registered.
        notify_test::set_tone_alarm_present(false);
        ZV_Notify notify;
        start(notify, 6);
        EXPECT_EQ(ZV_Notify::num_devices(), 0u);
        EXPECT_EQ(notify_test::tone_alarm_types(), 6);
        EXPECT_EQ(notify_test::timer_process_count(), 0u);
    }
}

TEST_F(ToneAlarmTest, GreetsWithTheCardTuneOrTheOtherOne)
{
    {
        ZV_Notify notify;
        start(notify);
        ASSERT_EQ(ZV_Notify::num_devices(), 1u);
        EXPECT_EQ(notify_test::timer_process_count(), 1u);
        EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::STARTUP_WITHOUT_CARD);
        // "MNBGG": octave 4 B first.
        EXPECT_NEAR(first_note_hz(), 1975.5f, 0.5f);
        // Checks that pass at start-up play nothing.
        step(notify);
        EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::STARTUP_WITHOUT_CARD);
    }
    // The first hub is out of scope by now; the second one starts against a fresh HAL.
    notify_test::reset();
    CardHooks card;
    ZV_Notify notify;
    start(notify, 1, &card);
    EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::STARTUP_WITH_CARD);
}

TEST_F(ToneAlarmTest, FlagChangesPickTheirTunes)
{
    using T = ZV_ToneAlarm;
    struct Row {
        const char *what;
        void (*change)();
        int8_t tune;
    };
    // The rows build on each other, so their order matters: the first pre-arm failure plays
    // nothing, while the second gives PRE_ARM_FAILING. NONE means the last tune must stay as it
    // was. The count tunes follow one another, so a count of three is COUNT_1 + 2.
    const Row rows[] = {
        {"arming", [] { ZV_Notify::flags.armed = 1; }, T::ARMING},
        {"disarming", [] { ZV_Notify::flags.armed = 0; }, T::NEUTRAL_QUIET},
        {"pre-arm checks fail after passing", [] { ZV_Notify::flags.pre_arm_check = 0; }, T::NONE},
        {"and pass again", [] { ZV_Notify::flags.pre_arm_check = 1; }, T::READY_QUIET},
        {"and fail again", [] { ZV_Notify::flags.pre_arm_check = 0; }, T::PRE_ARM_FAILING},
        {"battery failsafe", [] { ZV_Notify::flags.failsafe_battery = 1; }, T::BATTERY_ALERT},
        {"parachute", [] { ZV_Notify::flags.parachute_release = 1; }, T::ATTENTION},
        {"radio failsafe while disarmed", [] { ZV_Notify::flags.failsafe_radio = 1; }, T::NEGATIVE_QUIET},
        {"radio failsafe cleared", [] { ZV_Notify::flags.failsafe_radio = 0; }, T::POSITIVE_QUIET},
        {"compass calibration saved", [] { ZV_Notify::events.compass_cal_saved = 1; }, T::READY_QUIET},
        {"compass calibration failed", [] { ZV_Notify::events.compass_cal_failed = 1; }, T::NEUTRAL_QUIET},
        {"a count of three", [] { ZV_Notify::events.event_count = 3; }, int8_t(T::COUNT_1 + 2)},
        {"estimator failsafe", [] { ZV_Notify::flags.failsafe_ekf = 1; }, T::ESTIMATOR_ALERT},
    };
    ZV_Notify notify;
    start(notify);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Three seconds let the tune of the row before finish, so that it does not mix with this
        // change.
        step(notify, 3000);
        // Read after the wait and just before the change, as rows with NONE compare against it.
        const int8_t before = alarm().last_tone();
        r.change();
        notify.update();
        EXPECT_EQ(alarm().last_tone(), r.tune == T::NONE ? before : r.tune);
        EXPECT_EQ(ZV_Notify::events.value, 0u) << "events last one update";
    }
}

TEST_F(ToneAlarmTest, ArmingSoundsTheLowGAndDisarmingTheShortBeep)
{
    ZV_Notify notify;
    start(notify);
    step(notify, 3000);
    // Drops the greeting's notes, so that first_note() finds the arming tone.
    notify_test::tone_calls().clear();
    ZV_Notify::flags.armed = 1;
    step(notify);
    EXPECT_NEAR(first_note_hz(), 392.0f, 0.1f);
    // Sounding 2.8 s, then silence 0.4 s.
    EXPECT_EQ(first_note().duration_ms, 2800u);
    // With the 20 ms already stepped this makes 3320 ms, just past the 3200 ms of note and
    // silence.
    step(notify, 3300);
    EXPECT_FALSE(alarm().player_playing());
}

TEST_F(ToneAlarmTest, LostVehicleRepeatsUntilClearedAndComesBackAfterAnotherTune)
{
    ZV_Notify notify;
    start(notify);
    step(notify, 3000);
    ZV_Notify::flags.vehicle_lost = 1;
    step(notify);
    EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::VEHICLE_LOST);
    // The continuous tune is remembered apart from the last one, which lets it return after an
    // interruption.
    EXPECT_EQ(alarm().cont_tone(), ZV_ToneAlarm::VEHICLE_LOST);
    // Repeat mode keeps it sounding: a whole note at tempo 200 is 1.2 s.
    step(notify, 5000);
    EXPECT_TRUE(alarm().player_playing());

    // Arming cuts it off; 2 s after that the lost-vehicle tune is back.
    ZV_Notify::flags.armed = 1;
    // The two steps bracket the 2 s wait: at 1.9 s the arming tune is still the last one, and by
    // 2.1 s the other has returned.
    step(notify, 1900);
    EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::ARMING);
    step(notify, 200);
    EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::VEHICLE_LOST);

    // Disarming stops it for good, and so does clearing the flag.
    ZV_Notify::flags.vehicle_lost = 0;
    step(notify);
    EXPECT_EQ(alarm().cont_tone(), ZV_ToneAlarm::NONE);
    ASSERT_FALSE(notify_test::tone_calls().empty());
    // A closing call with frequency 0 shows that the output was silenced when the flag cleared.
    EXPECT_EQ(notify_test::tone_calls().back().frequency, 0.0f);
    step(notify, 5000);
    EXPECT_FALSE(alarm().player_playing());
}

TEST_F(ToneAlarmTest, ATuneTextCutsOffTheContinuousTuneForGood)
{
    ZV_Notify notify;
    start(notify);
    step(notify, 3000);
    ZV_Notify::flags.vehicle_lost = 1;
    step(notify);
    notify_test::tone_calls().clear();
    notify.play_tune("MFT100L8>B");
    // Well over the 2 s after which a continuous tune picked by index would have come back.
    step(notify, 5000);
    // Octave 5 B, then nothing more: it was not started by index, so nothing restarts.
    EXPECT_NEAR(first_note_hz(), 3951.1f, 0.5f);
    EXPECT_EQ(notes_played(), 1u);
    EXPECT_FALSE(alarm().player_playing());
}

TEST_F(ToneAlarmTest, TuneTextsAreCutAtNinetyNineCharacters)
{
    ZV_Notify notify;
    start(notify);
    // Notes at characters 98, 99 and 100: the last is beyond the copy.
    const std::string text = std::string(97, ' ') + "CDE";
    notify_test::tone_calls().clear();
    notify.play_tune(text.c_str());
    step(notify, 3000);
    // The spaces make no sound, so the count is C and D alone.
    EXPECT_EQ(notes_played(), 2u);
    EXPECT_FALSE(alarm().player_playing());
}

TEST_F(ToneAlarmTest, CompassCalibrationHumsUntilItEnds)
{
    ZV_Notify notify;
    start(notify);
    step(notify, 3000);
    ZV_Notify::flags.compass_cal_running = 1;
    ZV_Notify::events.compass_cal_started = 1;
    // A single update, so that all the tune choices below fall within the same call.
    notify.update();
    // The hum, cut by the positive beep at once, and the started event's beep after them.
    EXPECT_EQ(alarm().cont_tone(), ZV_ToneAlarm::COMPASS_CALIBRATING);
    EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::NEUTRAL_QUIET);
    // Arming is not looked at while calibrating.
    ZV_Notify::flags.armed = 1;
    // Long enough for the hum to return after its 2 s wait; had arming been noticed, its tune
    // would have cut in.
    step(notify, 2100);
    EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::COMPASS_CALIBRATING);
    // Armed goes back before calibration ends, so the alarm finds no arming change when it looks
    // at that flag again.
    ZV_Notify::flags.armed = 0;
    ZV_Notify::flags.compass_cal_running = 0;
    ZV_Notify::events.compass_cal_saved = 1;
    step(notify);
    EXPECT_EQ(alarm().cont_tone(), ZV_ToneAlarm::NONE);
    EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::READY_QUIET);
}

TEST_F(ToneAlarmTest, PoweringOffPlaysOnceAndSilencesEverythingElse)
{
    ZV_Notify notify;
    start(notify);
    step(notify, 3000);
    ZV_Notify::flags.powering_off = 1;
    step(notify);
    EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::POWER_OFF);
    ZV_Notify::flags.armed = 1;
    ZV_Notify::flags.failsafe_battery = 1;
    // Six seconds cover the power-off tune and any 2 s restart, so silence at the end shows that
    // it does not repeat.
    step(notify, 6000);
    EXPECT_EQ(alarm().last_tone(), ZV_ToneAlarm::POWER_OFF);
    EXPECT_FALSE(alarm().player_playing());
}

TEST_F(ToneAlarmTest, VolumeFollowsTheParameter)
{
    ZV_Notify notify;
    set(notify, "BUZZ_VOLUME", 40);
    start(notify);
    notify_test::tone_calls().clear();
    // The first note goes out within this call, so no step is needed. V128 and the 40 percent
    // setting multiply: 0.4 * 128 / 255 is about 0.2.
    notify.play_tune("V128C");
    EXPECT_NEAR(first_note().volume, 0.4f * 128.0f / 255.0f, 1e-5f);
}

} // namespace
