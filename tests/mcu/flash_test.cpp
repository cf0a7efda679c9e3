/*
 * Checks the flash model: sector layout, programming that can only clear bits, operation times,
 * and the image file across restarts and power cuts. Programming and erasing are done inside a
 * lock-step run, as they take kernel time, while reading back also works between runs. Every
 * power_up leaves the flash locked, so a run has to unlock before it changes anything.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/mcu/flash.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/mcu/mcu_test_support.h"

namespace flash = mcu::flash;
using flash::Status;

namespace {

// A refused read fails the test and yields 0, so a 0 from here counts only if no read failure is
// reported with it.
uint32_t word_at(uint32_t address)
{
    uint32_t v = 0;
    EXPECT_TRUE(flash::read(address, &v, sizeof(v)));
    return v;
}

// The sector must exist: a number past the last has size 0, so the loop would not run and the
// answer would be true.
bool sector_erased(unsigned sector)
{
    const uint8_t *p = flash::pointer(flash::sector_address(sector));
    for (uint32_t i = 0; i < flash::sector_size(sector); i++) {
        if (p[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

} // namespace

// The layout is four sectors of 16 KB, one of 64 KB and seven of 128 KB, 1 MB in all. The table
// takes both ends of each size group, and sector 12 as the first that does not exist.
TEST(Flash, SectorMap)
{
    struct Case {
        unsigned sector;
        uint32_t address;
        uint32_t size;
    } cases[] = {
        {0, 0x08000000, 16384},  {1, 0x08004000, 16384},   {2, 0x08008000, 16384},
        {3, 0x0800C000, 16384},  {4, 0x08010000, 65536},   {5, 0x08020000, 131072},
        {11, 0x080E0000, 131072}, {12, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(flash::sector_address(c.sector), c.address) << c.sector;
        EXPECT_EQ(flash::sector_size(c.sector), c.size) << c.sector;
        // Sector 12 has no first or last byte to look up; address + size - 1 would wrap round to
        // 0xFFFFFFFF.
        if (c.size != 0) {
            EXPECT_EQ(flash::sector_of(c.address), int(c.sector));
            EXPECT_EQ(flash::sector_of(c.address + c.size - 1), int(c.sector));
        }
    }
    EXPECT_EQ(flash::sector_address(11) + flash::sector_size(11), flash::BASE + flash::SIZE);
    EXPECT_EQ(flash::sector_of(flash::BASE - 1), -1);
    EXPECT_EQ(flash::sector_of(flash::BASE + flash::SIZE), -1);
}

// Programming only clears bits; setting one is a counted fault that still clears the rest.
TEST(Flash, NorRules)
{
    mcu_test::StateDir dir;
    mcu_test::power_up(dir.path);
    const uint32_t a = flash::sector_address(1);
    mcu_test::run([&] {
        EXPECT_TRUE(sector_erased(1));
        EXPECT_TRUE(flash::is_locked());
        // Both operations must be refused before unlock(); the sector is still erased when the
        // first real write follows.
        EXPECT_EQ(flash::program_word(a, 0), Status::LOCKED);
        EXPECT_EQ(flash::erase_sector(1), Status::LOCKED);
        flash::unlock();

        EXPECT_EQ(flash::program_word(a, 0x12345678), Status::OK);
        EXPECT_EQ(word_at(a), 0x12345678u);
        EXPECT_EQ(flash::pointer(a)[0], 0x78); // little-endian in memory
        // Every bit set in the new value is already set in 0x12345678, so no erase is needed.
        EXPECT_EQ(flash::program_word(a, 0x02040608), Status::OK); // clears bits only
        EXPECT_EQ(word_at(a), 0x02040608u);
        EXPECT_EQ(mcu::sim::flash_fault_count(), 0u);

        // The high nibbles are all 0 in the stored word and cannot be set again. The result is the
        // AND of old and new, here 0.
        EXPECT_EQ(flash::program_word(a, 0xF0F0F0F0), Status::PROGRAM_FAULT);
        EXPECT_EQ(word_at(a), 0x02040608u & 0xF0F0F0F0u);
        EXPECT_EQ(mcu::sim::flash_fault_count(), 1u);

        // Offset 6 is the upper half of the little-endian word at offset 4, so the lower half
        // stays 0xFFFF.
        EXPECT_EQ(flash::program_halfword(a + 6, 0xBEEF), Status::OK);
        EXPECT_EQ(word_at(a + 4), 0xBEEFFFFFu);

        // In order: a word off its 4-byte boundary, a halfword at an odd address, a word below the
        // flash, a word that would run past the end, and a halfword just after the end.
        struct Bad {
            uint32_t address;
            bool word;
        } bad[] = {
            {a + 2, true}, {a + 1, false}, {flash::BASE - 4, true},
            {flash::BASE + flash::SIZE - 2, true}, {flash::BASE + flash::SIZE, false},
        };
        for (const Bad &b : bad) {
            Status s = b.word ? flash::program_word(b.address, 0) : flash::program_halfword(b.address, 0);
            EXPECT_EQ(s, Status::BAD_ADDRESS) << std::hex << b.address;
        }
        EXPECT_EQ(flash::erase_sector(12), Status::BAD_ADDRESS);

        EXPECT_EQ(flash::erase_sector(1), Status::OK);
        EXPECT_TRUE(sector_erased(1));
        EXPECT_EQ(flash::program_word(a, 0xF0F0F0F0), Status::OK);
        // Still the one fault from before: refused addresses are not counted, and an erase does
        // not reset the count.
        EXPECT_EQ(mcu::sim::flash_fault_count(), 1u);
        EXPECT_EQ(flash::pointer(flash::BASE + flash::SIZE), nullptr);
        uint8_t two[2];
        // The first byte is inside the flash and the second is not; the whole read is refused.
        EXPECT_FALSE(flash::read(flash::BASE + flash::SIZE - 1, two, 2));
    });
}

TEST(Flash, OperationsTakeModelledTime)
{
    mcu_test::power_up("");
    mcu_test::run([&] {
        flash::unlock();
        struct Case {
            unsigned sector;
            uint64_t us;
        } cases[] = {{1, 250000}, {4, 550000}, {11, 1000000}};
        // Erase time depends on the sector size: 250 ms for 16 KB, 550 ms for 64 KB and 1 s for
        // 128 KB.
        for (const Case &c : cases) {
            uint64_t t0 = zk::now_us64();
            EXPECT_EQ(flash::erase_sector(c.sector), Status::OK);
            EXPECT_NEAR(double(zk::now_us64() - t0), double(c.us), 2.0) << c.sector;
        }
        uint64_t t0 = zk::now_us64();
        // 100 words in 1600 us is 16 us per word. Sector 1 was erased by the first case above, so
        // these writes go to blank words.
        for (uint32_t i = 0; i < 100; i++) {
            flash::program_word(flash::sector_address(1) + 4 * i, i);
        }
        EXPECT_NEAR(double(zk::now_us64() - t0), 1600.0, 20.0);
    });
}

TEST(Flash, ImagePersistsAcrossPowerUps)
{
    mcu_test::StateDir dir;
    mcu_test::power_up(dir.path);
    mcu_test::run([&] {
        flash::unlock();
        flash::program_word(flash::sector_address(2), 0xCAFEF00D);
        // The very last word of the flash, the same address as BASE + SIZE - 4 below, so the image
        // is checked up to its end.
        flash::program_word(flash::sector_address(11) + flash::sector_size(11) - 4, 0x0);
    });
    mcu_test::power_up(dir.path);
    EXPECT_EQ(word_at(flash::sector_address(2)), 0xCAFEF00Du);
    EXPECT_EQ(word_at(flash::BASE + flash::SIZE - 4), 0u);
    // The run above unlocked the flash; the contents are kept but the unlocking is not.
    EXPECT_TRUE(flash::is_locked());

    // A file of the wrong size is refused, not erased.
    mcu_test::StateDir other;
    // The temporary stream closes at the end of this statement, so the 17 bytes are on disk before
    // init() looks at them.
    std::ofstream(other.path + "/flash.bin") << "not a flash image";
    std::string error;
    // Called directly, because power_up() would turn the expected refusal into a test failure.
    EXPECT_FALSE(mcu::sim::init(other.path, error));
    EXPECT_NE(error.find("has 17 bytes, expected 1048576"), std::string::npos) << error;
    mcu_test::power_up("");
}

// Power dies at the third operation: the first two are in the file, the third is in it only
// when it completed; the next start is a power-on.
TEST(Flash, PowerCutLeavesTheFileAsItWas)
{
    for (bool completes : {false, true}) {
        mcu_test::StateDir dir;
        mcu_test::power_up(dir.path);
        const uint32_t a = flash::sector_address(1);
        // The 2 is the number of operations that still go through; completes decides whether the
        // one after them reaches the file.
        mcu::sim::set_flash_power_cut(2, completes);
        int code = mcu_test::run([&] {
            flash::unlock();
            EXPECT_EQ(flash::program_word(a, 1), Status::OK);
            EXPECT_EQ(flash::program_word(a + 4, 2), Status::OK);
            // The caller gets HALTED in both cases, even when the word was written; only the next
            // start tells them apart.
            EXPECT_EQ(flash::program_word(a + 8, 3), Status::HALTED);
            // This erase must have no effect, or the words checked after the restart would be
            // gone.
            EXPECT_EQ(flash::erase_sector(1), Status::HALTED);
            // The body runs on through the halted calls but does not come back from this sleep, so
            // the failure below is not reached.
            zk::sleep_us(1000);
            ADD_FAILURE() << "ran on after the power cut";
        });
        EXPECT_EQ(code, mcu::sim::STOP_POWER_CUT);
        mcu_test::power_up(dir.path);
        EXPECT_EQ(word_at(a), 1u);
        EXPECT_EQ(word_at(a + 4), 2u);
        EXPECT_EQ(word_at(a + 8), completes ? 3u : 0xFFFFFFFFu) << completes;
        EXPECT_NE(mcu::chip::reset_flags() & mcu::chip::RESET_FLAG_POWER_ON, 0u);
    }
    mcu_test::power_up("");
}
