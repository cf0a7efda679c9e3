// The board configuration's start-up and safety rules on the board in lock-step kernel time.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/frame/ZV_BoardConfig.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/watchdog.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/frame/frame_params.h"
#include "tests/frame/frame_support.h"

using frame_test::config_under_test;
using frame_test::get_param;
using frame_test::run;
using frame_test::set_param;

namespace {

// Gives each test a newly initialised simulator, RAM storage and its own ZV_BoardConfig.
// config_under_test must point at that object before a BRD_ parameter is set or read, since the
// parameter tree reaches it through the pointer.
class BoardConfigTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        frame_test::install_ram_storage();
        config.reset(new ZV_BoardConfig());
        config_under_test = config.get();
        ZV_BoardConfig::set_sdcard_mount(nullptr);
    }
    void TearDown() override
    {
        // The mount hook is static and outlives the config object, so it is cleared here as well
        // as in SetUp.
        ZV_BoardConfig::set_sdcard_mount(nullptr);
        config_under_test = nullptr;
        config.reset();
    }

    std::unique_ptr<ZV_BoardConfig> config;
};

TEST_F(BoardConfigTest, SafetyButtonActsOnlyOnAOneSecondHoldAndByTheOptions)
{
    struct Case {
        uint8_t count;
        bool safety_on;
        uint16_t options;
        bool armed;
        bool toggles;
    };
    // Only a count of 10 toggles; 9 and 11 do not. Option value 2 refuses the press while safety
    // is on, and value 1 refuses it while safety is off. When armed, 3 is refused and 7 accepted.
    const Case cases[] = {
        {9, true, 3, false, false},   {11, true, 3, false, false}, {10, true, 3, false, true},
        {10, false, 3, false, true},  {10, true, 2, false, false}, {10, false, 1, false, false},
        {10, true, 3, true, false},   {10, false, 7, true, true},
    };
    run([&] {
        for (const Case &c : cases) {
            set_param("BRD_SAFETYOPTION", c.options);
            if (c.safety_on) {
                hal.rcout->force_safety_on();
            } else {
                hal.rcout->force_safety_off();
            }
            hal.util->set_soft_armed(c.armed);
            EXPECT_EQ(config->safety_button_handle_pressed(c.count), c.toggles)
                << "count " << unsigned(c.count) << " safety " << (c.safety_on ? "on" : "off") << " options "
                << c.options << (c.armed ? " armed" : "");
            // The same press, asked through the static entry point, must get the same answer as
            // the direct call.
            EXPECT_EQ(ZV_BoardConfig::safety_press_source(c.count), c.toggles);
        }
        // The last case leaves the unit armed, and that state is held in hal, not in the fixture's
        // config.
        hal.util->set_soft_armed(false);
    });
}

TEST_F(BoardConfigTest, SdCardMountIsRetriedUpToSlowdownSevenAndTheWorkingValueKept)
{
    struct Case {
        int8_t slowdown;
        // Attempt that mounts (0: none does).
        int mounts_at;
        int attempts;
        int8_t slowdown_after;
    };
    // Static, so that the mount lambda can use them without a capture.
    static int attempts;
    static int mounts_at;
    // The count is raised before the comparison, so the first attempt is 1 and a mounts_at of 0
    // never matches.
    ZV_BoardConfig::set_sdcard_mount([] { return ++attempts == mounts_at; });
    // Starting at 5 with no success, 5, 6 and 7 are tried and 5 is kept. Starting at 0 and
    // mounting on the third try, 2 is stored. A start of 10 is already above 7 and gets one
    // attempt.
    for (const Case &c : {Case{5, 0, 3, 5}, Case{5, 1, 1, 5}, Case{0, 3, 3, 2}, Case{10, 0, 1, 10}, Case{10, 1, 1, 10}}) {
        attempts = 0;
        mounts_at = c.mounts_at;
        set_param("BRD_SD_SLOWDOWN", c.slowdown);
        run([&] { config->init(); });
        EXPECT_EQ(attempts, c.attempts) << "slowdown " << int(c.slowdown) << " mounts at " << c.mounts_at;
        EXPECT_EQ(get_param("BRD_SD_SLOWDOWN"), c.slowdown_after)
            << "slowdown " << int(c.slowdown) << " mounts at " << c.mounts_at;
    }
}

TEST_F(BoardConfigTest, SafetyAtStartUpFollowsTheDefault)
{
    for (int deflt : {1, 0}) {
        set_param("BRD_SAFETY_DEFLT", float(deflt));
        uint64_t took_us = 0;
        run([&] {
            // Safety starts on in both rounds, so a reading of SAFETY_ARMED, which means safety
            // off, can only come from init_safety.
            hal.rcout->force_safety_on();
            const uint64_t t0 = frame_test::now_us();
            config->init_safety();
            took_us = frame_test::now_us() - t0;
            EXPECT_EQ(hal.util->safety_switch_state(),
                      deflt != 0 ? ZV_HAL::Util::SAFETY_DISARMED : ZV_HAL::Util::SAFETY_ARMED)
                << "BRD_SAFETY_DEFLT " << deflt;
        });
        // Safety reads off at once: no wait for the switch.
        EXPECT_LT(took_us, 1000u);
    }
}

// After a watchdog reset the unit comes back as it was: quickly when it was armed, and with
// safety off when it had been switched off.
TEST(BoardConfigAfterWatchdog, BootDelayAndSafetyFollowTheRunBeforeTheReset)
{
    struct Case {
        bool watchdog_reset;
        bool was_armed;
        uint32_t delay_ms;
    };
    // The short 200 ms delay needs both a watchdog reset and an armed state before it; either one
    // alone leaves the full 1000 ms.
    for (const Case &c : {Case{false, true, 1000}, Case{true, true, 200}, Case{true, false, 1000}}) {
        frame_test::in_child([&] {
            char name[] = "/tmp/zv-frame-wdg-XXXXXX";
            ASSERT_NE(mkdtemp(name), nullptr);
            // Both simulator starts use this directory, which is how the second one learns of the
            // reset.
            const std::string dir = name;
            std::string error;
            ASSERT_TRUE(mcu::sim::init(dir, error)) << error;
            if (c.watchdog_reset) {
                // Starts the watchdog and then sleeps for 3 s without feeding it, so the run ends
                // in a reset.
                std::function<void()> hang = [] {
                    stm32_watchdog_init();
                    zk::sleep_us(3000000);
                };
                ASSERT_EQ(run(hang), mcu::sim::STOP_RESET);
                ASSERT_TRUE(mcu::sim::init(dir, error)) << error;
            }
            frame_test::install_ram_storage();
            stm32_watchdog_save_reason();
            ASSERT_EQ(hal.util->was_watchdog_reset(), c.watchdog_reset);
            // Written by hand in place of what an earlier run would have saved. The safety state
            // is SAFETY_ARMED in every case, so only the reset flag can make the outcomes differ.
            hal.util->last_persistent_data.armed = c.was_armed;
            hal.util->last_persistent_data.safety_state = ZV_HAL::Util::SAFETY_ARMED;

            ZV_BoardConfig config;
            config_under_test = &config;
            set_param("BRD_BOOT_DELAY", 1000);
            uint64_t took_us = 0;
            run([&] {
                const uint64_t t0 = frame_test::now_us();
                config.init();
                took_us = frame_test::now_us() - t0;
                // Forced on first, so that safety being off afterwards shows it was restored from
                // the saved state.
                hal.rcout->force_safety_on();
                config.init_safety();
                EXPECT_EQ(hal.util->safety_switch_state(), c.watchdog_reset ? ZV_HAL::Util::SAFETY_ARMED
                                                                             : ZV_HAL::Util::SAFETY_DISARMED);
            });
            EXPECT_GE(took_us, c.delay_ms * 1000u);
            // Allows 20 ms on top of the delay: the 200 ms case must take from 200,000 to under
            // 220,000 µs.
            EXPECT_LT(took_us, c.delay_ms * 1000u + 20000u);
            // The config is a local object, so the pointer is cleared before it goes out of scope.
            config_under_test = nullptr;
            std::filesystem::remove_all(dir);
        });
    }
}

} // namespace
