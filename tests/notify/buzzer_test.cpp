/*
 * Checks when the buzzer driver is fitted, which pin level it treats as silent, and when its
 * patterns start. Settings are written to a hub before init, which picks the devices; update is
 * then called every 20 ms of simulated time. run turns the buzzer's state into a string with one
 * character per 100 ms, and steps writes a 32-bit pattern in the same form, so timing is checked
 * by comparing strings. Flags and events are static members shared by all hubs, so they are
 * cleared before each test.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/GPIO.h"

#include "platform/notify/Buzzer.h"
#include "platform/notify/ZV_Notify.h"
#include "tests/notify/notify_test_hal.h"

namespace {

constexpr uint8_t PIN = 7;

class BuzzerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        notify_test::reset();
        // The tone alarm, which the same setting enables, is not fitted here.
        notify_test::set_tone_alarm_present(false);
        memset(&ZV_Notify::flags, 0, sizeof(ZV_Notify::flags));
        ZV_Notify::events.value = 0;
    }
    // With the LEDs off and no tone alarm, the buzzer is the only device and takes index 0, where
    // run expects it. Call this before init.
    void enable(ZV_Notify &notify, int on_level = 1)
    {
        set(notify, "LED_TYPES", 0);
        set(notify, "BUZZ_TYPES", 1);
        set(notify, "BUZZ_PIN", PIN);
        set(notify, "BUZZ_ON_LVL", float(on_level));
    }
    static void set(ZV_Notify &notify, const char *name, float v)
    {
        ASSERT_TRUE(notify_test::set_param(&notify, ZV_Notify::var_info, name, v));
    }
    // Runs the hub at 50 Hz for ms and returns the buzzer's on/off state per 100 ms step,
    // sampled in the middle of each step ('#' on, '.' off).
    static std::string run(ZV_Notify &notify, uint32_t ms)
    {
        std::string trace;
        for (uint32_t t = 0; t < ms; t += 20) {
            notify.update();
            // True once per 100 ms, provided the clock stands on a multiple of 20 ms; 3200 ms then
            // gives 32 characters.
            if ((notify_test::now_ms() % 100) == 40) {
                trace += static_cast<Buzzer *>(ZV_Notify::device(0))->is_on() ? '#' : '.';
            }
            notify_test::advance_ms(20);
        }
        return trace;
    }
    // Bit 31 comes first: 0xA0000000 gives "#.#" followed by 29 dots.
    static std::string steps(uint32_t pattern)
    {
        std::string s;
        for (int bit = 31; bit >= 0; bit--) {
            s += (pattern >> bit) & 1U ? '#' : '.';
        }
        return s;
    }
};

TEST_F(BuzzerTest, NeedsSoundEnabledAndAPin)
{
    struct Row {
        int types, pin;
        bool kept;
    };
    // Pins 0 and -1 both mean no buzzer. The last row has types 6, without the lowest bit, and is
    // still kept.
    const Row rows[] = {{0, 7, false}, {1, 0, false}, {1, -1, false}, {1, 7, true}, {6, 3, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "types " << r.types << " pin " << r.pin);
        ZV_Notify notify;
        set(notify, "LED_TYPES", 0);
        set(notify, "BUZZ_TYPES", float(r.types));
        set(notify, "BUZZ_PIN", float(r.pin));
        notify.init();
        EXPECT_EQ(ZV_Notify::num_devices(), r.kept ? 1u : 0u);
    }
}

TEST_F(BuzzerTest, PinStartsSilentAtEitherLevel)
{
    for (int level : {1, 0}) {
        // Clears the pin record between the two levels, so that the writes checked below come from
        // this hub.
        notify_test::reset();
        notify_test::set_tone_alarm_present(false);
        ZV_Notify notify;
        enable(notify, level);
        notify.init();
        EXPECT_EQ(notify_test::pin_mode(PIN), HAL_GPIO_OUTPUT);
        ASSERT_FALSE(notify_test::pin_writes(PIN).empty());
        // Silent is the opposite of the sounding level: 0 when the buzzer sounds on 1, and 1 when
        // it sounds on 0.
        EXPECT_EQ(notify_test::pin_writes(PIN).back().second, level ? 0 : 1);
        // A single beep drives the sounding level.
        ZV_Notify::events.event_0 = 1;
        notify.update();
        EXPECT_EQ(notify_test::pin_writes(PIN).back().second, level);
    }
}

TEST_F(BuzzerTest, PlaysPatternsMostSignificantStepFirst)
{
    ZV_Notify notify;
    enable(notify);
    notify.init();
    // Nothing starts inside the hold time after start-up.
    ZV_Notify::flags.gyro_calibrated = 1;
    EXPECT_EQ(run(notify, 3300), std::string(33, '.'));
    // Gyro calibrated, then 3.2 s of pattern.
    EXPECT_EQ(run(notify, 3200), steps(Buzzer::PATTERN_GYRO_CALIBRATED));
    // Arming within the hold time waits for it to pass.
    ZV_Notify::flags.armed = 1;
    // The previous pattern started at 3.3 s and ended at 6.5 s. The next may start 3.3 s after
    // that start, at 6.6 s, so one silent step comes first.
    EXPECT_EQ(run(notify, 100), ".");
    EXPECT_EQ(run(notify, 3200), steps(Buzzer::PATTERN_ARMED));
}

TEST_F(BuzzerTest, LostVehicleRepeatsEveryHoldTime)
{
    ZV_Notify notify;
    enable(notify);
    notify.init();
    ZV_Notify::flags.vehicle_lost = 1;
    run(notify, 3300);
    // The 32 pattern steps take 3.2 s and the hold time adds one silent step, giving a period of
    // 3.3 s. The flag stays set, so the same trace must come twice.
    const std::string once = steps(Buzzer::PATTERN_VEHICLE_LOST) + ".";
    EXPECT_EQ(run(notify, 3300), once);
    EXPECT_EQ(run(notify, 3300), once);
}

} // namespace
