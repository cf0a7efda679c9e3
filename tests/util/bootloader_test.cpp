// The boot-loader update onto flash page 0 of the simulated chip.
#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>
#include <vector>

#include "core/filesystem/ZV_ROMFS.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/Util.h"
#include "platform/mcu/flash.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/board/board_test_support.h"

namespace {

// Filled by send_status_text() at the end of the file. It is shared by the tests, so SetUp()
// empties it.
std::vector<std::string> texts;

// The chip's flash sectors as the hardware interface's pages; writes can be made to fail.
class ChipFlash : public ZV_HAL::Flash {
public:
    // How many of the coming writes fail. Each failure uses one up, so a value of 2 lets the third
    // attempt through.
    unsigned failing_writes = 0;
    unsigned writes = 0;

    uint32_t getpageaddr(uint32_t page) override { return mcu::flash::sector_address(page); }
    uint32_t getpagesize(uint32_t page) override { return mcu::flash::sector_size(page); }
    uint32_t getnumpages(void) override { return mcu::flash::SECTOR_COUNT; }
    bool erasepage(uint32_t page) override
    {
        mcu::flash::unlock();
        // The result is held until the flash is locked again, so a failed erase does not leave it
        // open.
        const bool ok = mcu::flash::erase_sector(page) == mcu::flash::Status::OK;
        mcu::flash::lock();
        return ok;
    }
    bool write(uint32_t addr, const void *buf, uint32_t count) override
    {
        // Counted before the forced failure, so the number covers failed attempts as well as good
        // ones.
        writes++;
        if (failing_writes > 0) {
            failing_writes--;
            return false;
        }
        const uint8_t *b = static_cast<const uint8_t *>(buf);
        mcu::flash::unlock();
        // Flash is programmed in whole words, so a length that is not a multiple of 4 is refused
        // before anything is written.
        bool ok = count % 4 == 0;
        // Stops at the first word that fails. Bytes are joined low byte first, which keeps their
        // order in memory: 01 08 0F 16 becomes 0x160F0801.
        for (uint32_t i = 0; ok && i < count; i += 4) {
            const uint32_t w = uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 |
                               uint32_t(b[i + 3]) << 24;
            ok = mcu::flash::program_word(addr + i, w) == mcu::flash::Status::OK;
        }
        mcu::flash::lock();
        return ok;
    }
    // Only notes the request, since erasepage() and write() unlock for themselves. Tests read the
    // flag afterwards to see that the updater released it.
    void keep_unlocked(bool set) override { unlocked = set; }
    // Never claims a page is erased, so an updater that asks gets no reason to skip the erase.
    bool ispageerased(uint32_t page) override { return false; }
    bool unlocked = false;
};

class Bootloader : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        texts.clear();
        hal.util->set_soft_armed(false);
        for (size_t i = 0; i < image.size(); i++) {
            // Steps of 7 run through all 256 byte values before repeating, so shifted or swapped
            // data does not match by accident.
            image[i] = uint8_t(i * 7 + 1);
        }
    }
    void TearDown() override { hal.util->set_soft_armed(false); }

    ChibiOS::Util::FlashBootloader update(const std::vector<uint8_t> &img)
    {
        // Starts as a failure, so the success the tests look for must come from the call. The
        // update runs inside board_test::run(), like the other board code here.
        ChibiOS::Util::FlashBootloader result = ChibiOS::Util::FLASH_BOOTLOADER_FAIL;
        board_test::run([&] {
            result = static_cast<ChibiOS::Util *>(hal.util)->flash_bootloader_image(flash, img.data(),
                                                                                   uint32_t(img.size()));
        });
        return result;
    }

    static std::vector<uint8_t> page0(size_t n)
    {
        std::vector<uint8_t> out(n);
        EXPECT_TRUE(mcu::flash::read(mcu::flash::BASE, out.data(), n));
        return out;
    }

    // SetUp() does not reset this object, so a test that runs several cases must set its counters
    // itself.
    ChipFlash flash;
    std::vector<uint8_t> image = std::vector<uint8_t>(1000);
};

TEST_F(Bootloader, WritesTheImagePaddedWithErasedBytesAndASecondRunFindsItCurrent)
{
    ASSERT_EQ(update(image), ChibiOS::Util::FLASH_BOOTLOADER_OK);
    const std::vector<std::string> first = {"Erasing\n", "Flashing bootloader.bin @08000000\n", "Flash OK\n"};
    EXPECT_EQ(texts, first);
    EXPECT_FALSE(flash.unlocked);
    // 1000 bytes go out as 1024: the image, then 0xFF up to the next 32 bytes.
    const std::vector<uint8_t> got = page0(1100);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin()));
    for (size_t i = image.size(); i < got.size(); i++) {
        ASSERT_EQ(got[i], 0xFF) << i;
    }

    texts.clear();
    // Taken after the first update, so an equal count later means the second run neither erased
    // nor programmed.
    const uint32_t ops = mcu::sim::flash_operation_count();
    EXPECT_EQ(update(image), ChibiOS::Util::FLASH_BOOTLOADER_NO_CHANGE);
    EXPECT_EQ(texts, std::vector<std::string>{"Bootloader up-to-date\n"});
    EXPECT_EQ(mcu::sim::flash_operation_count(), ops) << "no flash touched";
}

TEST_F(Bootloader, AFailedWriteIsRetriedOnTheErasedPage)
{
    // One write is made per attempt: two failures need a third write to succeed, and ten failures
    // use up the ten attempts with no eleventh.
    struct Case {
        unsigned failing;
        ChibiOS::Util::FlashBootloader result;
        unsigned writes;
        const char *last_text;
    } cases[] = {
        {2, ChibiOS::Util::FLASH_BOOTLOADER_OK, 3, "Flash OK\n"},
        {10, ChibiOS::Util::FLASH_BOOTLOADER_FAIL, 10, "Flash failed after 10 attempts\n"},
    };
    for (const Case &c : cases) {
        // Called again for a fresh chip and an empty list of texts, as the fixture itself does
        // this only once per test.
        SetUp();
        flash.writes = 0;
        flash.failing_writes = c.failing;
        EXPECT_EQ(update(image), c.result) << c.failing;
        EXPECT_EQ(flash.writes, c.writes) << c.failing;
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.last_text);
        // The first two texts are the erase and flash notices, so the first failure is the third.
        EXPECT_EQ(texts[2], "Flash failed! (attempt=1/10)\n");
        EXPECT_FALSE(flash.unlocked);
    }
}

TEST_F(Bootloader, RefusedWithoutTouchingFlashWhenArmedTooLargeOrMissing)
{
    struct Case {
        const char *name;
        bool armed;
        size_t size;
        bool missing;
        ChibiOS::Util::FlashBootloader result;
        const char *text;
    } cases[] = {
        {"armed", true, 1000, false, ChibiOS::Util::FLASH_BOOTLOADER_FAIL,
         "Bootloader update refused while armed\n"},
        // Page 1 onwards holds the parameters.
        {"larger than page 0", false, 16 * 1024 + 1, false, ChibiOS::Util::FLASH_BOOTLOADER_FAIL,
         "Bootloader image of 16385 bytes refused: page 0 holds 16384\n"},
        {"no image in the firmware", false, 0, true, ChibiOS::Util::FLASH_BOOTLOADER_NOT_AVAILABLE,
         "failed to find bootloader.bin\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Must follow SetUp(), which disarms.
        hal.util->set_soft_armed(c.armed);
        const std::vector<uint8_t> img(c.size, 0x42);
        const uint32_t ops = mcu::sim::flash_operation_count();
        // Starts as success, the one value no row expects, so a refusal has to come from the call.
        ChibiOS::Util::FlashBootloader result = ChibiOS::Util::FLASH_BOOTLOADER_OK;
        board_test::run([&] {
            // Called directly because update() passes the vector's own pointer, while the missing
            // case needs a certain null.
            result = static_cast<ChibiOS::Util *>(hal.util)->flash_bootloader_image(
                flash, c.missing ? nullptr : img.data(), uint32_t(img.size()));
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(texts, std::vector<std::string>{c.text});
        EXPECT_EQ(mcu::sim::flash_operation_count(), ops);
    }
    // A read-only table without the image.
    texts.clear();
    hal.util->set_soft_armed(false);
    // The table holds one entry under another name, so the lookup itself fails. It is a local
    // array, so it is taken out of use again before the test ends.
    const ZV_ROMFS::Entry other[] = {{"hwdef.dat", 0, 0, nullptr}};
    ZV_ROMFS::set_table(other, 1);
    board_test::run([&] { EXPECT_EQ(hal.util->flash_bootloader(), ChibiOS::Util::FLASH_BOOTLOADER_NOT_AVAILABLE); });
    ZV_ROMFS::set_table(nullptr, 0);
    EXPECT_EQ(texts, std::vector<std::string>{"failed to find bootloader.bin\n"});
}

TEST_F(Bootloader, TheImageComesFromTheReadOnlyTableAndASecondRunTouchesNothing)
{
    uint32_t size = 0;
    // This local pointer hides the fixture's image. It stays valid until the free at the end, so
    // the comparison with flash has to come before that.
    const uint8_t *image = ZV_ROMFS::find_decompress("bootloader.bin", size);
    ASSERT_NE(image, nullptr);
    ChibiOS::Util::FlashBootloader first = ChibiOS::Util::FLASH_BOOTLOADER_FAIL;
    ChibiOS::Util::FlashBootloader second = ChibiOS::Util::FLASH_BOOTLOADER_FAIL;
    uint32_t ops_between = 0;
    board_test::run([&] {
        first = hal.util->flash_bootloader();
        // Read between the two updates inside one run, so the final check sees only what the
        // second did.
        ops_between = mcu::sim::flash_operation_count();
        second = hal.util->flash_bootloader();
    });
    EXPECT_EQ(first, ChibiOS::Util::FLASH_BOOTLOADER_OK);
    EXPECT_EQ(memcmp(mcu::flash::pointer(mcu::flash::BASE), image, size), 0);
    EXPECT_EQ(second, ChibiOS::Util::FLASH_BOOTLOADER_NO_CHANGE);
    EXPECT_EQ(mcu::sim::flash_operation_count(), ops_between);
    ZV_ROMFS::free(image);
}

TEST_F(Bootloader, AnImageFillingPageZeroExactlyIsTaken)
{
    // Something of the parameters' in page 1, which must stay.
    board_test::run([] {
        mcu::flash::unlock();
        // The first word of page 1 lies directly behind the image, so both a write running over
        // the end and an erase of the wrong page would change it.
        ASSERT_EQ(mcu::flash::program_word(mcu::flash::sector_address(1), 0x12345678u), mcu::flash::Status::OK);
        mcu::flash::lock();
    });
    // 16384 bytes is the largest size that fits, and already a multiple of 32, so no padding is
    // added.
    image.assign(16 * 1024, 0x3C);
    EXPECT_EQ(update(image), ChibiOS::Util::FLASH_BOOTLOADER_OK);
    EXPECT_EQ(page0(16 * 1024), image);
    uint32_t kept = 0;
    ASSERT_TRUE(mcu::flash::read(mcu::flash::sector_address(1), &kept, sizeof(kept)));
    EXPECT_EQ(kept, 0x12345678u);
}

} // namespace

// The texts a ground station would receive.
void ZV_HAL::send_status_text(uint8_t severity, const char *fmt, ...)
{
    // Longer texts are cut to 159 characters and the terminator.
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    ZV_HAL::Util::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // Runs for every text sent in this program, so a message with another severity fails whichever
    // test caused it.
    EXPECT_EQ(severity, 6);
    texts.push_back(buf);
}
