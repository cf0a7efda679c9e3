// The card model through the board's SPI bus, the MMC layer and the SD glue, in lock-step
// kernel time: start-up, block transfers, and the card's faults.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lib/fat/fat.h"
#include "platform/board/mmc_spi.h"
#include "platform/board/sdcard.h"
#include "tests/fs/support/board_fs.h"
#include "tests/fs/support/fat_helpers.h"

using namespace fs_test;

namespace {

// Tests count this whole line in the captured console, so the hits equal the mounts reported; a
// mount printed with another slowdown would not match.
const char *const MOUNTED = "Successfully mounted SDCard (slowdown=0)\n";

class SdCard : public CardFixture {};

TEST(MmcCrc, CommandAndDataChecksums)
{
    struct Case {
        std::vector<uint8_t> bytes;
        // The bare 7-bit value. The last byte of a command is this value shifted left with the end
        // bit set: 0x4A * 2 + 1 = 0x95 and 0x43 * 2 + 1 = 0x87.
        uint8_t crc7;
    };
    // The two commands a card checks in SPI mode: their full last bytes are 0x95 and 0x87.
    const Case cases[] = {
        {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x4A},
        {{0x48, 0x00, 0x00, 0x01, 0xAA}, 0x43},
        {{0x51, 0x00, 0x00, 0x00, 0x00}, 0x2A},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ChibiOS::MMCDriver::crc7(c.bytes.data(), c.bytes.size()), c.crc7);
    }
    // One full block of ones. A block of zeros would prove little, because a CRC that starts at
    // zero stays zero over it.
    std::vector<uint8_t> ff(512, 0xFF);
    EXPECT_EQ(ChibiOS::MMCDriver::crc16(ff.data(), ff.size()), 0x7FA1);
}

// One row of the parameterized test: the size the card model is opened with, and whether a card of
// that size must count as high capacity.
struct CardKind {
    const char *name;
    uint64_t size;
    bool high_capacity;
};

class SdCardKinds : public CardFixture, public testing::WithParamInterface<CardKind> {
protected:
    // The size goes through the base constructor because CardFixture::SetUp opens the card with
    // it, before the test body can run.
    SdCardKinds() : CardFixture(GetParam().size) {}
};

// googletest finds this overload through the namespace of CardKind and prints the name in failure
// messages instead of the raw bytes.
void PrintTo(const CardKind &k, std::ostream *os)
{
    *os << k.name;
}

TEST_P(SdCardKinds, MountsWritesAndReadsBack)
{
    // This can be asked before run() because SetUp has already opened the card; no bus traffic is
    // needed for it.
    EXPECT_EQ(card.high_capacity(), GetParam().high_capacity);
    run([&] {
        ASSERT_TRUE(sdcard_init());
        EXPECT_TRUE(ChibiOS::sdcard_running());
        // The card's geometry reaches the FAT library as its sector count.
        fat_lba_t sectors = 0;
        EXPECT_EQ(disk_ioctl(0, DISK_IOCTL_SECTOR_COUNT, &sectors), DISK_RES_OK);
        EXPECT_EQ(sectors, card.blocks());
        EXPECT_EQ(ChibiOS::sdcard_mmc().block_addressed(), GetParam().high_capacity);

        const std::vector<uint8_t> data = pattern(20000, 3);
        ASSERT_EQ(write_file("/first file on the card.bin", data), FR_OK);
        // Transfers run at the card's high speed: 25 MHz asked, 21 MHz given on SPI3.
        EXPECT_EQ(mcu::sim::spi_stats(mcu::spi::Bus::SPI3).last_clock_hz, 21000000u);
        EXPECT_EQ(mcu::sim::spi_stats(mcu::spi::Bus::SPI3).last_mode, 0);

        // Started again with a fresh device object, the file is still there.
        ASSERT_TRUE(sdcard_init());
        std::vector<uint8_t> back;
        // The name is given in capitals although the file was written in small letters, so this
        // also checks that the lookup ignores case.
        ASSERT_EQ(read_file("/FIRST FILE ON THE CARD.BIN", back), FR_OK);
        EXPECT_EQ(back, data);
    });
    // One line for each of the two sdcard_init calls above; a start-up that mounted twice would
    // raise the count.
    EXPECT_EQ(count_of(console.text, MOUNTED), 2u) << console.text;
    // 20000 bytes need 40 blocks of 512 (39 full ones and 32 bytes over), so a count above 40
    // means directory and table blocks reached the card as well.
    EXPECT_GT(card.blocks_written(), 40u);
}

const CardKind card_kinds[] = {
    {"StandardCapacity", 64ull * 1024 * 1024, false},
    {"HighCapacity", 4ull * 1024 * 1024 * 1024, true},
};

// The generated name becomes part of the test's name, so it must be unique and hold just letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, SdCardKinds, testing::ValuesIn(card_kinds),
                         [](const testing::TestParamInfo<CardKind> &info) { return std::string(info.param.name); });

// Follows one card from an empty slot to a running mount without restarting the kernel: a failed
// start must leave the disk functions refusing work, yet not spoil the later retry.
TEST_F(SdCard, AbsentCardFailsUntilItIsThere)
{
    card.set_present(false);
    run([&] {
        EXPECT_FALSE(sdcard_init());
        EXPECT_FALSE(ChibiOS::sdcard_running());
        EXPECT_EQ(disk_status(0), DISK_STA_NOINIT);
        uint8_t buf[512];
        EXPECT_EQ(disk_read(0, buf, 0, 1), DISK_RES_NOTRDY);
        card.set_present(true);
        // The retry brings the card up and makes the system's directory.
        EXPECT_TRUE(sdcard_retry());
        FAT_FileInfo fi;
        ASSERT_EQ(f_stat("/ZVK", &fi), FR_OK);
        EXPECT_TRUE(fi.fattrib & FAT_ATTR_DIRECTORY);
        // A retry while the card runs touches nothing.
        const uint32_t commands = card.commands();
        EXPECT_TRUE(sdcard_retry());
        EXPECT_EQ(card.commands(), commands);
    });
    // The failed start must print no mount line and the second retry must not mount again, which
    // leaves the single line from the first retry.
    EXPECT_EQ(count_of(console.text, MOUNTED), 1u) << console.text;
}

TEST_F(SdCard, ThirdConnectAttemptMountsOnce)
{
    // With two connects ignored the call still succeeds, and with three it fails, so the pair of
    // runs pins the number of attempts inside one sdcard_init at three.
    card.ignore_connects(2);
    run([&] { EXPECT_TRUE(sdcard_init()); });
    EXPECT_EQ(count_of(console.text, MOUNTED), 1u) << console.text;
    card.ignore_connects(3);
    // The first run's mount line has to go, or the comparison with an empty text below could not
    // show that a failed start prints nothing.
    console.text.clear();
    run([&] { EXPECT_FALSE(sdcard_init()); });
    EXPECT_EQ(console.text, "");
    EXPECT_FALSE(ChibiOS::sdcard_running());
}

TEST_F(SdCard, WriteProtectedCardReadsButRefusesWrites)
{
    run([&] {
        ASSERT_TRUE(sdcard_init());
        ASSERT_EQ(write_file("/kept.txt", pattern(700, 1)), FR_OK);
        // Protection is set after the mount and the first write, so the file exists to be read and
        // the later failures can come from nothing but the protection.
        card.set_write_protected(true);
        const uint64_t written = card.blocks_written();
        std::vector<uint8_t> back;
        ASSERT_EQ(read_file("/kept.txt", back), FR_OK);
        EXPECT_EQ(back, pattern(700, 1));
        // The FAT library passes the refusal on as a general disk error, since the card turns the
        // write down during the transfer.
        EXPECT_EQ(write_file("/refused.txt", pattern(10, 2)), FR_DISK_ERR);
        uint8_t block[512] = {};
        // The same refusal one layer lower, past the FAT library, with a single block written
        // straight to sector 100.
        EXPECT_EQ(disk_write(0, block, 100, 1), DISK_RES_ERROR);
        EXPECT_EQ(card.blocks_written(), written);
    });
}

TEST_F(SdCard, CardThatDiesFailsItsTransfers)
{
    run([&] {
        ASSERT_TRUE(sdcard_init());
        ASSERT_EQ(write_file("/big.bin", pattern(64 * 1024, 1)), FR_OK);
        uint8_t buf[4 * 512];
        ASSERT_EQ(disk_read(0, buf, 0, 4), DISK_RES_OK);
        // The same four-block read succeeded one line earlier, so its failure now comes from the
        // fault.
        card.fail_after(2);
        EXPECT_EQ(disk_read(0, buf, 0, 4), DISK_RES_ERROR);
        std::vector<uint8_t> back;
        EXPECT_EQ(read_file("/big.bin", back), FR_DISK_ERR);
        // Nothing brings it back but the card itself.
        EXPECT_FALSE(sdcard_init());
        card.clear_faults();
        EXPECT_TRUE(sdcard_init());
        // The whole file is compared after the recovery, so a failed read or a failed start that
        // damaged the card's contents would show here.
        ASSERT_EQ(read_file("/big.bin", back), FR_OK);
        EXPECT_EQ(back, pattern(64 * 1024, 1));
    });
}

TEST_F(SdCard, DiskFunctionsKeepToDriveZero)
{
    run([&] {
        uint8_t buf[512];
        // Stopped: nothing is ready.
        EXPECT_EQ(disk_read(0, buf, 0, 1), DISK_RES_NOTRDY);
        EXPECT_EQ(disk_write(0, buf, 0, 1), DISK_RES_NOTRDY);
        fat_lba_t sectors = 0;
        // With the card stopped, ioctl answers with an error, whereas read and write answer that
        // the drive is not ready.
        EXPECT_EQ(disk_ioctl(0, DISK_IOCTL_SECTOR_COUNT, &sectors), DISK_RES_ERROR);
        ASSERT_TRUE(sdcard_init());
        const uint32_t commands = card.commands();
        struct Case {
            uint8_t result;
            uint8_t got;
        };
        uint32_t block_size = 0;
        uint16_t sector_size = 0;
        // The calls run while this array is built, in the order written. The command count is
        // taken before it and compared after the loop, which shows that none of them, not even the
        // sync on drive 0, sent the card a command.
        const Case cases[] = {
            {DISK_RES_PARERR, disk_read(1, buf, 0, 1)},
            {DISK_RES_PARERR, disk_write(1, buf, 0, 1)},
            {DISK_RES_PARERR, disk_ioctl(1, DISK_IOCTL_SYNC, nullptr)},
            {DISK_STA_NOINIT, disk_status(1)},
            {DISK_STA_NOINIT, disk_initialize(1)},
            {DISK_RES_PARERR, disk_ioctl(0, DISK_IOCTL_BLOCK_SIZE, &block_size)},
            {DISK_RES_PARERR, disk_ioctl(0, DISK_IOCTL_SECTOR_SIZE, &sector_size)},
            {DISK_RES_OK, disk_ioctl(0, DISK_IOCTL_SYNC, nullptr)},
            {0, disk_status(0)},
        };
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            EXPECT_EQ(cases[i].got, cases[i].result) << "case " << i;
        }
        EXPECT_EQ(card.commands(), commands);
        // Blocks past the end of the card are refused.
        EXPECT_EQ(disk_read(0, buf, card.blocks(), 1), DISK_RES_ERROR);
        sdcard_stop();
        EXPECT_EQ(disk_status(0), DISK_STA_NOINIT);
        EXPECT_EQ(disk_read(0, buf, 0, 1), DISK_RES_NOTRDY);
    });
}

} // namespace
