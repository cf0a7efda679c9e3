/*
 * Checks what the simulated chip keeps and loses over resets: reset flags, backup registers, the
 * watchdog and the unique id. A test powers the chip up on a state folder, runs firmware code in
 * lock-step, then powers up again on the same folder to see what the next start finds. How the run
 * ended matters: after a reset the next power_up is a start from that reset, otherwise it is a
 * power-on.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mcu/backup.h"
#include "platform/mcu/chip.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/watchdog.h"
#include "tests/mcu/mcu_test_support.h"

namespace chip = mcu::chip;
namespace backup = mcu::backup;

namespace {

constexpr uint32_t POWER_ON = chip::RESET_FLAG_POWER_ON | chip::RESET_FLAG_BROWNOUT | chip::RESET_FLAG_PIN;

// The hook takes only the flags and has no context argument, so it leaves its findings in statics.
// They outlive a run, and the test must zero count before each case.
struct ResetSeen {
    static uint32_t flags;
    static uint64_t at_us;
    static int count;
    static void hook(uint32_t f)
    {
        flags = f;
        at_us = zk::now_us64();
        count++;
        // Ends the run with the code that a reset without a hook also gives.
        zk::host::stop(mcu::sim::STOP_RESET);
    }
};
uint32_t ResetSeen::flags = 0;
uint64_t ResetSeen::at_us = 0;
int ResetSeen::count = 0;

} // namespace

// Backup registers and reset flags survive a software reset; a power-on clears both.
TEST(Chip, BackupRegistersSurviveResetNotPowerOff)
{
    mcu_test::StateDir dir;
    mcu_test::power_up(dir.path);
    EXPECT_EQ(chip::reset_flags(), POWER_ON);
    int code = mcu_test::run([&] {
        for (unsigned i = 0; i < backup::REGISTER_COUNT; i++) {
            EXPECT_EQ(backup::read(i), 0u);
            // Each register gets its own value, such as 0xB0000003 in register 3, so a mix-up
            // between registers shows.
            backup::write(i, 0xB0000000u + i);
        }
        // The write is dropped: after the reset this index reads 0 and the valid registers are
        // unchanged.
        backup::write(backup::REGISTER_COUNT, 1); // no such register
        // Without this the power-on flags would still be set after the reset, since flags add up.
        chip::clear_reset_flags();
        chip::system_reset();
    });
    EXPECT_EQ(code, mcu::sim::STOP_RESET);

    mcu_test::power_up(dir.path);
    EXPECT_EQ(chip::reset_flags(), chip::RESET_FLAG_SOFTWARE | chip::RESET_FLAG_PIN);
    for (unsigned i = 0; i < backup::REGISTER_COUNT; i++) {
        EXPECT_EQ(backup::read(i), 0xB0000000u + i) << i;
    }
    EXPECT_EQ(backup::read(backup::REGISTER_COUNT), 0u);

    // Flags add up until cleared: a second reset keeps the software flag.
    code = mcu_test::run([&] { chip::system_reset(); });
    EXPECT_EQ(code, mcu::sim::STOP_RESET);
    mcu_test::power_up(dir.path);
    EXPECT_EQ(chip::reset_flags(), chip::RESET_FLAG_SOFTWARE | chip::RESET_FLAG_PIN);

    // The run ends without a reset: the next start is a power-on.
    mcu_test::power_up(dir.path);
    EXPECT_EQ(chip::reset_flags(), POWER_ON);
    EXPECT_EQ(backup::read(0), 0u);
}

// The expected values fit (reload + 1) * (4 << prescaler) ticks of 31.25 us: for {2, 4095} that is
// 4096 * 16 * 31.25 = 2,048,000 us. Prescaler 7 gives the same as 6, so the divider stops at 256.
TEST(Chip, WatchdogTimeouts)
{
    struct Case {
        uint8_t prescaler;
        uint16_t reload;
        uint32_t us;
    } cases[] = {
        {2, 4095, 2048000}, {0, 0, 125}, {0, 4095, 512000}, {6, 4095, 32768000}, {7, 4095, 32768000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mcu::watchdog::timeout_us(c.prescaler, c.reload), c.us) << int(c.prescaler) << " " << c.reload;
    }
}

// Patting keeps the unit up; the first gap longer than the timeout resets it, with the
// watchdog as the cause, the timeout after the last pat.
TEST(Chip, WatchdogResetsWhenNotPatted)
{
    constexpr uint64_t NEVER = 1000000000000ull;
    // The timeout is 2.048 s, so patting every 2.0 s just holds it off and every 2.1 s is just too
    // late.
    struct Case {
        uint32_t pat_every_us;
        uint64_t stop_patting_at_us;
        bool resets;
    } cases[] = {
        {1000000, NEVER, false},
        {2000000, NEVER, false},
        {100000, 3000000, true},
        {2100000, NEVER, true},
    };
    mcu::sim::set_reset_hook(ResetSeen::hook);
    for (const Case &c : cases) {
        mcu_test::StateDir dir;
        mcu_test::power_up(dir.path);
        ResetSeen::count = 0;
        // Kept outside the body, because a reset ends the run in the middle of a sleep and the
        // value is needed afterwards.
        uint64_t last_pat = 0;
        int code = mcu_test::run(
            [&] {
                chip::clear_reset_flags();
                mcu::watchdog::start(2, 4095);
                last_pat = zk::now_us64();
                const uint64_t start = last_pat;
                EXPECT_TRUE(mcu::watchdog::is_running());
                // Sleeps only if the next pat still falls within the limit. With 100,000 and
                // 3,000,000 the last pat comes at 3.0 s, and the reset about 2.048 s later, well
                // inside the 10 s run.
                while (zk::now_us64() - start + c.pat_every_us <= c.stop_patting_at_us) {
                    zk::sleep_us(c.pat_every_us);
                    mcu::watchdog::pat();
                    last_pat = zk::now_us64();
                }
                // Longer than the run itself, so the body never returns by itself: either the
                // watchdog or the 10 s limit ends it.
                zk::sleep_us(20000000);
            },
            10000000);
        EXPECT_EQ(ResetSeen::count, c.resets ? 1 : 0) << c.pat_every_us;
        EXPECT_EQ(code, c.resets ? mcu::sim::STOP_RESET : 0);
        if (!c.resets) {
            continue;
        }
        // In the 2.1 s case no pat ever happens, so last_pat is still the time of the start.
        EXPECT_NEAR(double(ResetSeen::at_us - last_pat), 2048000.0, 2.0);
        EXPECT_EQ(ResetSeen::flags, chip::RESET_FLAG_WATCHDOG | chip::RESET_FLAG_PIN);
        mcu_test::power_up(dir.path);
        EXPECT_EQ(chip::reset_flags(), chip::RESET_FLAG_WATCHDOG | chip::RESET_FLAG_PIN);
        // The reset leaves the watchdog off; firmware has to start it again.
        EXPECT_FALSE(mcu::watchdog::is_running());
    }
    // The hook is global to the simulator and would otherwise stay in place for later tests.
    mcu::sim::set_reset_hook(nullptr);
}

// The id comes from a fixed seed the first time and is then kept in the state folder.
TEST(Chip, UniqueIdIsFixedAndKept)
{
    mcu_test::StateDir a, b;
    uint8_t first[chip::UNIQUE_ID_BYTES], again[chip::UNIQUE_ID_BYTES];
    mcu_test::power_up(a.path);
    chip::unique_id(first);
    EXPECT_NE(std::memcmp(first, std::string(12, '\0').data(), 12), 0);

    const uint8_t mine[chip::UNIQUE_ID_BYTES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    mcu::sim::set_unique_id(mine);
    mcu_test::power_up(a.path);
    chip::unique_id(again);
    EXPECT_EQ(std::memcmp(again, mine, sizeof(mine)), 0);

    // A fresh folder gives the first id again, so the id set above stayed with folder a.
    mcu_test::power_up(b.path);
    chip::unique_id(again);
    EXPECT_EQ(std::memcmp(again, first, sizeof(first)), 0);
    mcu_test::power_up("");
}
