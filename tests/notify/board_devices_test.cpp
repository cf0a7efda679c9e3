// The notification devices on the simulated board in lock-step kernel time: the LED chip
// drivers on the real I2C buses against the chip models, and the tone alarm on the tone pad.
// The board's buses keep their threads per kernel run: each case runs in a process of its own.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/board/GPIO.h"
#include "platform/notify/ZV_Notify.h"
#include "sim/chips/board_wiring.h"
#include "sim/chips/led/IS31FL3195.h"
#include "sim/chips/led/LP5562.h"
#include "sim/chips/led/PCA9685.h"
#include "sim/chips/led/ToshibaLED.h"
#include "sim/chips/tone/ToneRecorder.h"
#include "tests/bus/bus_test_support.h"

namespace {

using zavik::chips::LedChipModel;
using zavik::chips::LedColour;

// Both I2C buses have pads.
uint8_t alt_config_1()
{
    return 1;
}

class BoardNotifyTest : public bus_test::BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        memset(&ZV_Notify::flags, 0, sizeof(ZV_Notify::flags));
        ZV_Notify::events.value = 0;
        zavik::chips::pull_up_board_i2c_pads();
        ChibiOS::GPIO::set_alt_config_source(alt_config_1);
        ChibiOS::GPIO().setup_alt_config();
    }
    void TearDown() override { ChibiOS::GPIO::set_alt_config_source(nullptr); }

    static void set(ZV_Notify &notify, const char *name, float value)
    {
        for (uint8_t i = 0; ZV_Notify::var_info[i].type != ZV_PARAM_NONE; i++) {
            if (strcmp(ZV_Notify::var_info[i].name, name) == 0) {
                auto *p = reinterpret_cast<ZV_Param *>(reinterpret_cast<uint8_t *>(&notify) +
                                                       ZV_Notify::var_info[i].offset);
                p->set_float(value, zv_var_type(ZV_Notify::var_info[i].type));
                return;
            }
        }
        FAIL() << name;
    }
    // The hub at 50 Hz for ms.
    static void run_for(ZV_Notify &notify, uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 20) {
            notify.update();
            hal.scheduler->delay(20);
        }
    }
};

TEST_F(BoardNotifyTest, EveryAnsweringChipLightsUpToSixDevices)
{
    zavik::chips::ToshibaLED toshiba0, toshiba1;
    zavik::chips::PCA9685 pca;
    zavik::chips::LP5562 lp_external, lp_internal;
    zavik::chips::IS31FL3195 is_external, is_internal;
    ASSERT_TRUE(zavik::chips::attach_board_i2c(toshiba0, 0, 0x55));
    ASSERT_TRUE(zavik::chips::attach_board_i2c(toshiba1, 1, 0x55));
    ASSERT_TRUE(zavik::chips::attach_board_i2c(pca, 1, 0x40));
    ASSERT_TRUE(zavik::chips::attach_board_i2c(lp_external, 1, 0x30));
    ASSERT_TRUE(zavik::chips::attach_board_i2c(lp_internal, 0, 0x30));
    ASSERT_TRUE(zavik::chips::attach_board_i2c(is_external, 1, 0x54));
    ASSERT_TRUE(zavik::chips::attach_board_i2c(is_internal, 0, 0x54));
    // In creation order; the last has no slot left.
    LedChipModel *const lit[] = {&toshiba0, &toshiba1, &pca, &lp_external, &lp_internal, &is_external};

    uint8_t devices = 0;
    ZV_Notify::flags.armed = 1;
    ZV_Notify::flags.gps_status = 3;
    bus_test::run([&] {
        ZV_Notify notify;
        // The default kinds and the PWM driver: seven answer.
        set(notify, "LED_TYPES", 0x1E00F);
        set(notify, "BUZZ_TYPES", 1);
        notify.init();
        devices = ZV_Notify::num_devices();
        run_for(notify, 300);
    });
    EXPECT_EQ(devices, 6u);
    // Armed with a fix: green, at full light on every chip whatever its polarity.
    for (LedChipModel *chip : lit) {
        EXPECT_EQ(chip->colour(), (LedColour{0, 255, 0}));
    }
    EXPECT_EQ(is_internal.register_reads() + is_internal.register_writes(), 0u) << "a seventh is never probed";
    EXPECT_EQ(is_internal.colour(), LedColour());
}

TEST_F(BoardNotifyTest, SilentChipsTakeNoSlotAndTheOthersShowTheSequence)
{
    zavik::chips::ToshibaLED toshiba;
    zavik::chips::IS31FL3195 is31;
    ASSERT_TRUE(zavik::chips::attach_board_i2c(toshiba, 0, 0x55));
    ASSERT_TRUE(zavik::chips::attach_board_i2c(is31, 1, 0x54));
    // Disarmed, checks passed, no fix: blue for half of every second.
    ZV_Notify::flags.pre_arm_check = 1;
    uint8_t devices = 0;
    uint64_t start_us = 0;
    bus_test::run([&] {
        ZV_Notify notify;
        notify.init();
        devices = ZV_Notify::num_devices();
        start_us = bus_test::now_us();
        run_for(notify, 2000);
    });
    EXPECT_EQ(devices, 2u);
    for (LedChipModel *chip : std::vector<LedChipModel *>{&toshiba, &is31}) {
        std::string shown;
        for (uint64_t t = start_us + 1000000; t < start_us + 2000000; t += 100000) {
            shown += chip->colour_at(t + 50000) == (LedColour{0, 0, 255}) ? 'B' : '.';
        }
        // The second starts at a whole second of the clock: step 0 first.
        const uint64_t phase = ((start_us / 100000) % 10);
        std::string expected = "BBBBB.....";
        std::rotate(expected.begin(), expected.begin() + long(phase), expected.end());
        EXPECT_EQ(shown, expected);
    }
}

TEST_F(BoardNotifyTest, TheToneAlarmPlaysItsGreetingOnTheTonePad)
{
    zavik::chips::ToneRecorder tones;
    uint8_t devices = 0;
    uint64_t end_us = 0;
    bus_test::run([&] {
        // The 1 kHz timer thread plays the notes.
        ChibiOS::Scheduler &sched = *static_cast<ChibiOS::Scheduler *>(hal.scheduler);
        sched.init();
        sched.hal_initialized();
        ZV_Notify notify;
        set(notify, "LED_TYPES", 0);
        set(notify, "BUZZ_TYPES", 1);
        notify.init();
        devices = ZV_Notify::num_devices();
        run_for(notify, 2000);
        end_us = bus_test::now_us();
    });
    EXPECT_EQ(devices, 1u);
    // "MNBGG": B, G, G of octave 4, quarter notes at tempo 120 with their gaps.
    const std::vector<zavik::chips::ToneRecorder::Note> notes = tones.notes(end_us);
    ASSERT_EQ(notes.size(), 3u);
    const float expected_hz[] = {1975.5f, 1568.0f, 1568.0f};
    for (size_t i = 0; i < notes.size(); i++) {
        EXPECT_NEAR(notes[i].frequency_hz, expected_hz[i], 1.0f) << i;
        EXPECT_NEAR(double(notes[i].length_us), 437500.0, 2000.0) << i;
    }
    EXPECT_NEAR(double(notes[1].at_us - notes[0].at_us), 500000.0, 3000.0);
    EXPECT_EQ(tones.tones().back().frequency_hz, 0.0f) << "silent at the end";
}

} // namespace
