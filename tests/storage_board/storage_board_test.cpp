// The board's storage on the simulated chip: opening on blank and on written pages, the
// range rules, erasing, and what repeated flash failures do.
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "platform/mcu/flash.h"
#include "tests/storage_board/storage_board_support.h"

using storage_test::Board;
using storage_test::drain;
using storage_test::power_up;
using storage_test::PowerUp;
using storage_test::StateDir;

namespace {

// Both addresses are read only to look at the first word of each page. They lie 0x4000 apart, so
// page 2 starts 16 KB after page 1.
constexpr uint32_t PAGE1 = 0x08004000;
constexpr uint32_t PAGE2 = 0x08008000;

// Reads through the chip's own flash driver rather than through the storage object, so a test sees
// what is really programmed and not the RAM image.
uint32_t flash_word(uint32_t address)
{
    uint32_t v = 0;
    mcu::flash::read(address, &v, sizeof(v));
    return v;
}

// Copies the RAM image, so later writes do not change a result already taken. The storage must
// already be open: before the first access get_storage_ptr returns false, which fails the
// expectation here and leaves an empty vector.
std::vector<uint8_t> ram_image(ChibiOS::Storage &storage)
{
    void *p = nullptr;
    size_t n = 0;
    EXPECT_TRUE(storage.get_storage_ptr(p, n));
    EXPECT_EQ(n, size_t(HAL_STORAGE_SIZE));
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Opens the image and returns it as flash gives it back.
std::vector<uint8_t> image_after_power_up(const std::string &dir)
{
    std::vector<uint8_t> image;
    power_up(dir, [&](Board &b) {
        uint8_t byte;
        // Storage opens on first use, so one byte is read before ram_image asks for the pointer.
        b.storage.read_block(&byte, 0, 1);
        image = ram_image(b.storage);
    });
    return image;
}

} // namespace

TEST(BoardStorage, BlankChipOpensOnFirstUseWithAnEmptyImage)
{
    StateDir dir;
    // Nothing has touched the storage yet, so it must report closed and unhealthy and hand out no
    // pointer. The order matters, since the read_block below opens it.
    power_up(dir.path, [&](Board &b) {
        void *p;
        size_t n;
        EXPECT_FALSE(b.storage.is_open());
        EXPECT_FALSE(b.storage.healthy());
        EXPECT_FALSE(b.storage.get_storage_ptr(p, n));

        uint8_t buf[16];
        // A non-zero fill shows that the zeros found afterwards were put there by read_block.
        memset(buf, 0xAA, sizeof(buf));
        b.storage.read_block(buf, 100, sizeof(buf));
        EXPECT_TRUE(b.storage.is_open());
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), std::vector<uint8_t>(16, 0));
        EXPECT_EQ(ram_image(b.storage), std::vector<uint8_t>(HAL_STORAGE_SIZE, 0));
        EXPECT_TRUE(b.storage.healthy());
        // Page 1 in use, page 2 available.
        EXPECT_EQ(flash_word(PAGE1), 0x51685BFEu);
        EXPECT_EQ(flash_word(PAGE2), 0x51685BFFu);
    });
}

// Enough writes to switch pages and fold them: the next start-up finds the same image.
TEST(BoardStorage, WrittenImageComesBackAtTheNextStart)
{
    // One folder serves both power-ups, which is how the flash contents reach the second.
    StateDir dir;
    std::vector<uint8_t> expected(HAL_STORAGE_SIZE, 0);
    std::mt19937 rng(7);
    const PowerUp first = power_up(dir.path, [&](Board &b) {
        for (int i = 0; i < 3000; i++) {
            const uint16_t n = uint16_t(1 + rng() % 24);
            // The modulus keeps offset plus length inside the image: with n = 24 the largest
            // offset is HAL_STORAGE_SIZE - 24, so the last byte can be hit but not passed.
            const uint16_t ofs = uint16_t(rng() % (HAL_STORAGE_SIZE - n + 1));
            std::vector<uint8_t> v(n);
            for (uint8_t &x : v) {
                x = uint8_t(rng());
            }
            b.storage.write_block(ofs, v.data(), n);
            memcpy(&expected[ofs], v.data(), n);
            // A pause after every fourth write gives the storage thread a 1 ms tick, so flash
            // writing runs interleaved with new changes, several of which can be waiting at once.
            if (i % 4 == 0) {
                zk::sleep_us(1000);
            }
        }
        // Compared before draining: the RAM image must show each write at once, whether or not it
        // has reached flash.
        EXPECT_EQ(ram_image(b.storage), expected);
        EXPECT_TRUE(drain(b.storage));
        // Healthy again once the writer has seen nothing left to write.
        zk::sleep_us(2000);
        EXPECT_TRUE(b.storage.healthy());
    });
    EXPECT_EQ(first.nor_faults, 0u);
    EXPECT_EQ(image_after_power_up(dir.path), expected);
}

TEST(BoardStorage, RangesOutsideTheImageAreIgnoredWithoutOpeningIt)
{
    // The limits are tried from both sides. 15359 + 2 ends one byte past the 15360-byte image,
    // 15358 + 2 ends exactly on it, and 65535 + 1 would wrap to 0 if it were summed in 16 bits.
    struct Case {
        uint32_t offset;
        size_t n;
        bool accepted;
    } cases[] = {
        {15359, 2, false}, {0, 15361, false}, {65535, 1, false}, {15358, 2, true}, {0, 15360, true},
    };
    for (const Case &c : cases) {
        // A new folder for each case gives a closed storage and an all-zero image, on which both
        // is_open and pending depend.
        StateDir dir;
        power_up(dir.path, [&](Board &b) {
            std::vector<uint8_t> buf(c.n, 0xAA);
            b.storage.read_block(buf.data(), uint16_t(c.offset), c.n);
            EXPECT_EQ(b.storage.is_open(), c.accepted) << c.offset << "+" << c.n;
            EXPECT_EQ(buf[0], c.accepted ? 0 : 0xAA);
            // An accepted read has just filled the buffer with zeros. Writing those back over a
            // zero image would change nothing and leave nothing pending, so the buffer is refilled
            // first.
            std::fill(buf.begin(), buf.end(), 0xAA);
            b.storage.write_block(uint16_t(c.offset), buf.data(), c.n);
            EXPECT_EQ(b.storage.pending(), c.accepted) << c.offset << "+" << c.n;
        });
    }
}

TEST(BoardStorage, RewritingUnchangedBytesWritesNothing)
{
    StateDir dir;
    power_up(dir.path, [&](Board &b) {
        const uint8_t v[3] = {1, 2, 3}; // image bytes 14..16: lines 1 and 2
        b.storage.write_block(14, v, sizeof(v));
        EXPECT_TRUE(b.storage.pending());
        EXPECT_TRUE(drain(b.storage));
        // Taken after the drain, so the operations of the first write are already counted and any
        // increase comes from the second.
        const uint32_t ops = mcu::sim::flash_operation_count();
        b.storage.write_block(14, v, sizeof(v));
        EXPECT_FALSE(b.storage.pending());
        // Ten ticks of the storage thread, enough for a needless write to show up in the count.
        zk::sleep_us(10000);
        EXPECT_EQ(mcu::sim::flash_operation_count(), ops);
    });
    std::vector<uint8_t> image = image_after_power_up(dir.path);
    EXPECT_EQ(image[14], 1);
    EXPECT_EQ(image[16], 3);
}

// What was there before the erase is gone at once, also what had not reached flash yet, and
// RAM and flash agree from then on.
TEST(BoardStorage, EraseEmptiesRamAndFlashAlike)
{
    StateDir dir;
    std::vector<uint8_t> after;
    power_up(dir.path, [&](Board &b) {
        std::vector<uint8_t> old(600, 0x5C);
        b.storage.write_block(1000, old.data(), old.size());
        EXPECT_TRUE(drain(b.storage));
        const uint8_t unsaved[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        // No sleep follows this write, so these bytes are still waiting for flash when erase is
        // called, while the 600 bytes above are already there.
        b.storage.write_block(8000, unsaved, sizeof(unsaved));

        EXPECT_TRUE(b.storage.erase());
        EXPECT_FALSE(b.storage.pending());
        EXPECT_EQ(ram_image(b.storage), std::vector<uint8_t>(HAL_STORAGE_SIZE, 0));
        // Leaves about fifty ticks in which a leftover change from before the erase could still be
        // written.
        zk::sleep_us(50000);
        EXPECT_EQ(flash_word(PAGE1), 0x51685BFEu);

        const uint8_t fresh[4] = {4, 3, 2, 1};
        b.storage.write_block(20, fresh, sizeof(fresh));
        EXPECT_TRUE(drain(b.storage));
        after = ram_image(b.storage);
    });
    EXPECT_EQ(after[20], 4);
    // Comparing whole images also covers the old ranges at 1000 and 8000, which must stay zero
    // after the restart.
    EXPECT_EQ(image_after_power_up(dir.path), after);
}

// Lines that cannot be written make the storage unhealthy after 2 s and re-initialise the
// pages at most every 5 s, never while armed; once writes work again nothing is lost.
TEST(BoardStorage, RepeatedFlashFailuresReinitialiseSparingly)
{
    StateDir dir;
    power_up(dir.path, [&](Board &b) {
        const uint8_t one = 1;
        // This byte reaches flash before the failures begin, so it shows that re-initialising the
        // pages keeps data saved earlier. The byte at 20 is written during the failures and lives
        // only in RAM until writes work again.
        b.storage.write_block(10, &one, 1);
        EXPECT_TRUE(drain(b.storage));
        b.flaky.fail_writes = true;
        hal.util->set_soft_armed(true);
        const unsigned erases = b.flaky.erases;
        const uint8_t two = 2;
        b.storage.write_block(20, &two, 1);
        // The two sleeps stand on either side of the 2 s limit: 1.5 s of failure is still healthy,
        // 2.5 s is not.
        zk::sleep_us(1500000);
        EXPECT_TRUE(b.storage.healthy());
        zk::sleep_us(1000000);
        EXPECT_FALSE(b.storage.healthy());
        // Brings the failure to 12.5 s, well past the 5 s spacing, so only the armed state can be
        // holding the erases back.
        zk::sleep_us(10000000);
        EXPECT_EQ(b.flaky.erases, erases) << "re-initialised while armed";

        hal.util->set_soft_armed(false);
        zk::sleep_us(12000000);
        // Each re-initialisation erases both pages; three fit in 12 s at most.
        const unsigned reinit_erases = b.flaky.erases - erases;
        EXPECT_GE(reinit_erases, 2u);
        EXPECT_LE(reinit_erases, 6u);
        EXPECT_EQ(reinit_erases % 2, 0u);

        b.flaky.fail_writes = false;
        // Longer than the 5 s spacing, so a re-initialisation that is still due can take place
        // before the drain.
        zk::sleep_us(6000000);
        EXPECT_TRUE(drain(b.storage));
        EXPECT_TRUE(b.storage.healthy());
    });
    std::vector<uint8_t> image = image_after_power_up(dir.path);
    EXPECT_EQ(image[10], 1);
    EXPECT_EQ(image[20], 2);
}

// Covers the number that follows the stored counter text. A line ending is accepted, 99 wraps to
// 0, and missing, empty, negative, too large or malformed text starts again at 0.
TEST(BoardStorage, BackupNumbersRotateThroughAHundred)
{
    struct Case {
        const char *counter;
        uint8_t next;
    } cases[] = {
        {"12\r\n", 13}, {"0", 1}, {"98\r\n", 99}, {"99\r\n", 0}, {nullptr, 0},
        {"", 0},        {"-4", 0}, {"100", 0},     {"7x", 0},     {"123456789", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ChibiOS::Storage::next_backup_number(c.counter), c.next) << (c.counter ? c.counter : "(none)");
    }
    char name[40];
    EXPECT_TRUE(ChibiOS::Storage::backup_file_name(name, sizeof(name), 7));
    EXPECT_STREQ(name, "/ZVK/STRG_BAK/STRG7.bak");
    EXPECT_TRUE(ChibiOS::Storage::backup_file_name(name, sizeof(name), 0));
    EXPECT_STREQ(name, "/ZVK/STRG_BAK/STRG0.bak");
    // The name takes 23 characters and a terminator, so a 10-byte buffer must be refused.
    EXPECT_FALSE(ChibiOS::Storage::backup_file_name(name, 10, 7));
}
