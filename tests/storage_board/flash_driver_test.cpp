// The internal flash driver on the simulated chip.
#include <string.h>

#include "platform/board/flash_driver.h"
#include "platform/mcu/flash.h"
#include "tests/storage_board/storage_board_support.h"

using storage_test::Board;
using storage_test::power_up;

namespace {

uint32_t flash_word(uint32_t address)
{
    uint32_t v = 0;
    mcu::flash::read(address, &v, sizeof(v));
    return v;
}

} // namespace

TEST(FlashDriver, PageMap)
{
    struct Case {
        uint32_t page;
        uint32_t address;
        uint32_t size;
    } cases[] = {
        {0, 0x08000000, 16384},   {1, 0x08004000, 16384},   {2, 0x08008000, 16384}, {3, 0x0800C000, 16384},
        {4, 0x08010000, 65536},   {5, 0x08020000, 131072},  {11, 0x080E0000, 131072}, {12, 0, 0},
    };
    ChibiOS::Flash flash;
    power_up("", [&](Board &) {
        EXPECT_EQ(flash.getnumpages(), 12u);
        for (const Case &c : cases) {
            EXPECT_EQ(flash.getpageaddr(c.page), c.address) << c.page;
            EXPECT_EQ(flash.getpagesize(c.page), c.size) << c.page;
        }
        EXPECT_FALSE(flash.ispageerased(12));
        EXPECT_FALSE(flash.erasepage(12));
    });
}

// Words where the address allows, half-words for the rest; whatever cannot be programmed
// safely is refused before the controller is touched.
TEST(FlashDriver, WritesWordsThenHalfWordsAndRefusesBadRanges)
{
    struct Case {
        uint32_t address;
        uint32_t count;
        bool ok;
        uint32_t operations;
    } cases[] = {
        {0x08004000, 6, true, 2},    // one word, one half-word
        {0x08004012, 6, true, 3},    // not word-aligned: three half-words
        {0x08004020, 8, true, 2},
        {0x080FFFFC, 4, true, 1},    // the last word of the flash
        {0x08004031, 2, false, 0},   // odd address
        {0x08004040, 5, false, 0},   // odd count
        {0x07FFFFFC, 4, false, 0},   // below the flash
        {0x07FFFFFE, 4, false, 0},   // starts below, ends inside
        {0x080FFFFC, 8, false, 0},   // runs past the end
        {0xFFFFFFFE, 4, false, 0},   // wraps around
    };
    ChibiOS::Flash flash;
    power_up("", [&](Board &) {
        const uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        for (const Case &c : cases) {
            const uint32_t ops = mcu::sim::flash_operation_count();
            EXPECT_EQ(flash.write(c.address, data, c.count), c.ok) << std::hex << c.address << "+" << c.count;
            EXPECT_EQ(mcu::sim::flash_operation_count() - ops, c.operations) << std::hex << c.address;
            if (c.ok) {
                uint8_t back[8] = {};
                mcu::flash::read(c.address, back, c.count);
                EXPECT_EQ(memcmp(back, data, c.count), 0) << std::hex << c.address;
            }
        }
        EXPECT_EQ(flash_word(0x08004004) >> 16, 0xFFFFu); // beyond the 6 bytes
        EXPECT_TRUE(mcu::flash::is_locked());
        EXPECT_EQ(mcu::sim::flash_fault_count(), 0u);
    });
}

// Programming cannot set a bit again: the read-back shows it and the write fails.
TEST(FlashDriver, WriteOverProgrammedBitsFails)
{
    ChibiOS::Flash flash;
    power_up("", [&](Board &) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_TRUE(flash.write(0x08008000, zero, 4));
        EXPECT_FALSE(flash.write(0x08008000, ones, 4));
        EXPECT_FALSE(flash.write(0x08008002, ones, 2));
        EXPECT_EQ(flash_word(0x08008000), 0u);
        EXPECT_EQ(mcu::sim::flash_fault_count(), 2u);
        EXPECT_TRUE(mcu::flash::is_locked());
    });
}

// An erase leaves the page blank and counts as recent for 3 s after it ends; the kernel is
// locked throughout, so no other thread runs in between.
TEST(FlashDriver, EraseBlanksThePageAndIsRecentForThreeSeconds)
{
    ChibiOS::Flash flash;
    power_up("", [&](Board &) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        ASSERT_TRUE(flash.write(0x08004100, zero, 4));
        EXPECT_FALSE(flash.ispageerased(1));
        EXPECT_TRUE(flash.ispageerased(2));

        bool ran = false;
        uint64_t ran_at = 0;
        std::function<void()> other = [&] {
            zk::sleep_us(1000);
            ran = true;
            ran_at = zk::now_us64();
        };
        zk::thread_create("other", 16 * 1024, ChibiOS::PRIO_MAIN + 1, storage_test::call_function, &other);
        const uint64_t t0 = zk::now_us64();
        EXPECT_TRUE(flash.erasepage(1));
        const uint64_t t1 = zk::now_us64();
        EXPECT_GE(t1 - t0, uint64_t(mcu::sim::FLASH_ERASE_US_16K));
        EXPECT_TRUE(ran);
        EXPECT_GE(ran_at, t0 + mcu::sim::FLASH_ERASE_US_16K);
        EXPECT_TRUE(flash.ispageerased(1));
        EXPECT_TRUE(mcu::flash::is_locked());

        EXPECT_TRUE(flash.recent_erase());
        zk::sleep_us(2900000);
        EXPECT_TRUE(flash.recent_erase());
        zk::sleep_us(200000);
        EXPECT_FALSE(flash.recent_erase());
    });
}

TEST(FlashDriver, KeepUnlockedHoldsTheControllerOpen)
{
    ChibiOS::Flash flash;
    power_up("", [&](Board &) {
        const uint8_t zero[2] = {0, 0};
        flash.keep_unlocked(true);
        EXPECT_FALSE(mcu::flash::is_locked());
        EXPECT_TRUE(flash.write(0x08004200, zero, 2));
        EXPECT_FALSE(mcu::flash::is_locked());
        flash.keep_unlocked(false);
        EXPECT_TRUE(mcu::flash::is_locked());
        EXPECT_TRUE(flash.write(0x08004204, zero, 2));
        EXPECT_TRUE(mcu::flash::is_locked());
    });
}
