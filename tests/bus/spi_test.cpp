// The board's SPI devices against register-level chip models on the simulated buses.
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "platform/board/SPIDevice.h"
#include "sim/chips/TestChip.h"
#include "sim/chips/board_wiring.h"
#include "tests/bus/bus_test_support.h"

using bus_test::now_us;
using bus_test::run;
using ChibiOS::SPIDevice;
using zavik::chips::TestChip;

namespace {

// Checks the board's SPI devices from their clock and timeout arithmetic up to whole transfers
// with simulated chips. Tables cover the static calculations, while the fixture attaches two chips
// and the tests get devices by name from a manager. Inside run, a test takes the bus semaphore and
// then transfers; chip select, clock, byte counts and aborts are read back from the simulator, and
// register contents from the chip model. The semaphore belongs to the bus, so devices on one bus
// share it, and transfers or chip select requests without it fail.
struct FlagCase {
    uint8_t bus_number;
    uint32_t freq;
    uint16_t n;  // prescaler steps
};

class SPIPrescaler : public testing::TestWithParam<FlagCase> {};

TEST_P(SPIPrescaler, NeverAboveTheRequestBeforeTheLastStep)
{
    const FlagCase c = GetParam();
    // The step sits from bit 3 of the flag upwards, so step 3 is expected as 24.
    EXPECT_EQ(SPIDevice::derive_freq_flag_bus(c.bus_number, c.freq), c.n * 8);
}

// Step 0 halves the bus's input clock and each further step halves it again. On bus 1 the steps
// give 42, 21, 10.5 and 5.25 MHz, so a 10 MHz request passes over 10.5 and takes step 3. Buses 2
// and 3 start at 21 MHz. A request for 1 kHz ends at step 7 with about 164 kHz, which is above the
// request because no slower step exists.
INSTANTIATE_TEST_SUITE_P(Table, SPIPrescaler,
                         testing::Values(FlagCase{1, 10000000, 3},   // bmi270: 5.25 MHz
                                         FlagCase{2, 16000000, 1},   // icm42688 high: 10.5 MHz
                                         FlagCase{2, 2000000, 4},    // icm42688 low: 1.3125 MHz
                                         FlagCase{3, 400000, 6},     // sdcard low: 328,125 Hz
                                         FlagCase{3, 25000000, 0},   // sdcard high: 21 MHz
                                         FlagCase{3, 1000, 7},       // as slow as it goes
                                         FlagCase{9, 84000000, 0})); // no table row: 84 MHz

struct TimeoutCase {
    uint32_t len;
    uint32_t us;
};

class SPITimeout : public testing::TestWithParam<TimeoutCase> {};

// A 16-bit count would wrap from 1,423 bytes on and give a long transfer almost no time.
TEST_P(SPITimeout, GrowsWithTheLengthWithoutWrapping)
{
    EXPECT_EQ(SPIDevice::transfer_timeout_us(GetParam().len), GetParam().us);
}

// The rows fit 20,000 us plus 32 us per byte: 7 bytes give 20,224. For the largest length that sum
// would wrap in 32 bits to 19,968, so the result is held at 0xFFFFFFFE instead.
INSTANTIATE_TEST_SUITE_P(Table, SPITimeout,
                         testing::Values(TimeoutCase{0, 20000}, TimeoutCase{7, 20224}, TimeoutCase{1422, 65504},
                                         TimeoutCase{1423, 65536}, TimeoutCase{0xFFFFFFFFu, 0xFFFFFFFEu}));

class SPIDeviceTest : public bus_test::BoardFixture {
protected:
    ChibiOS::SPIDeviceManager mgr;
    TestChip bmi270;
    TestChip icm42688;

    void SetUp() override
    {
        BoardFixture::SetUp();
        ASSERT_TRUE(zavik::chips::attach_board_spi(bmi270, "bmi270"));
        ASSERT_TRUE(zavik::chips::attach_board_spi(icm42688, "icm42688"));
        // The chip wiring refuses this name, although the device manager does hand out a device
        // for it.
        EXPECT_FALSE(zavik::chips::attach_board_spi(bmi270, "lps22h"));
    }
};

TEST_F(SPIDeviceTest, DevicesComeFromTheTableByName)
{
    run([&] {
        EXPECT_FALSE(mgr.get_device("bmi271"));
        // A null name gives an empty pointer, just as an unknown one does.
        EXPECT_FALSE(mgr.get_device(nullptr));
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> sd = mgr.get_device("sdcard");
        ASSERT_TRUE(sd);
        // The name counts buses from 0 and the bus id from 1: index 2 here and bus 3 in the id
        // below are the same bus.
        EXPECT_STREQ(static_cast<SPIDevice *>(sd.get())->name(), "SPI:sdcard:2:1");
        EXPECT_EQ(sd->get_bus_id(), ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_SPI, 3, 1, 0));
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> a = mgr.get_device("lps22h");
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> b = mgr.get_device("lps22h");
        // Each call makes a new device object, even for the same name. What they share is the bus,
        // seen in the semaphore that lps22h and bmi270 have in common and sdcard does not.
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(a->get_semaphore(), mgr.get_device("bmi270")->get_semaphore());
        EXPECT_NE(a->get_semaphore(), sd->get_semaphore());
    });
}

TEST_F(SPIDeviceTest, RegistersOfTheChipAreReadAndWrittenAtTheDeviceClock)
{
    uint8_t whoami = 0;
    uint8_t block[6] = {};
    bool wrote = false;
    uint64_t took_us = 0;
    mcu::sim::SpiStats before{}, after{};
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("bmi270");
        // Reads send the register address with this bit set. Without it the chip would not see the
        // access as a read.
        dev->set_read_flag(0x80);
        WITH_SEMAPHORE(dev->get_semaphore());
        EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &whoami, 1));
        // The first and last registers of the block read below. The zeros expected between them
        // show that the burst steps through the addresses and puts each byte in its place.
        wrote = dev->write_register(0x20, 0x11) && dev->write_register(0x25, 0x66);
        // Taken after the earlier accesses, so the differences cover the block read alone: one
        // transfer of 1 + 6 bytes.
        before = mcu::sim::spi_stats(mcu::spi::Bus::SPI1);
        const uint64_t t0 = now_us();
        // One send byte and six receive bytes in separate buffers: one exchange of seven.
        EXPECT_TRUE(dev->read_registers(0x20, block, sizeof(block)));
        took_us = now_us() - t0;
        after = mcu::sim::spi_stats(mcu::spi::Bus::SPI1);
    });
    EXPECT_EQ(whoami, TestChip::WHOAMI);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(bmi270.peek(0x20), 0x11);
    const uint8_t expected[6] = {0x11, 0, 0, 0, 0, 0x66};
    EXPECT_EQ(memcmp(block, expected, sizeof(block)), 0);
    EXPECT_EQ(after.transfers - before.transfers, 1u);
    EXPECT_EQ(after.bytes - before.bytes, 7u);
    EXPECT_EQ(after.last_clock_hz, 5250000u);
    EXPECT_EQ(after.last_mode, 3);
    // 56 clocks at 5.25 MHz.
    EXPECT_GE(took_us, 11u);
    // 56 / 5.25 is 10.7 us on the wire. The upper bound leaves less than 10 us for everything
    // around the exchange.
    EXPECT_LT(took_us, 20u);
    // A high level means that the chip is deselected once the transfer is over.
    EXPECT_TRUE(mcu::sim::pad_level(mcu::gpio::line('B', 4)));
}

TEST_F(SPIDeviceTest, SpeedAndSlowdownPickTheClockOfTheNextAcquisition)
{
    std::vector<uint32_t> clocks;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("icm42688");
        WITH_SEMAPHORE(dev->get_semaphore());
        uint8_t v;
        auto clock_of_a_read = [&] {
            dev->read_registers(TestChip::REG_WHOAMI, &v, 1);
            clocks.push_back(mcu::sim::spi_stats(mcu::spi::Bus::SPI2).last_clock_hz);
        };
        clock_of_a_read();
        dev->set_speed(ZV_HAL::Device::SPEED_HIGH);
        clock_of_a_read();
        // A slowdown does not act by itself: the next read still runs at 10.5 MHz. The set_speed
        // after it works the clock out again, one prescaler step lower, at 5.25 MHz.
        dev->set_slowdown(1);
        clock_of_a_read();
        dev->set_speed(ZV_HAL::Device::SPEED_HIGH);
        clock_of_a_read();
    });
    const std::vector<uint32_t> expected = {1312500, 10500000, 10500000, 5250000};
    EXPECT_EQ(clocks, expected);
}

TEST_F(SPIDeviceTest, TransfersNeedTheBusSemaphore)
{
    bool without = true, acquire_without = true;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("bmi270");
        uint8_t v;
        without = dev->read_registers(TestChip::REG_WHOAMI, &v, 1);
        // Holding chip select would block the other chips on the bus, so it needs the semaphore as
        // much as a transfer does.
        acquire_without = dev->set_chip_select(true);
    });
    EXPECT_FALSE(without);
    EXPECT_FALSE(acquire_without);
    EXPECT_EQ(bmi270.register_reads(), 0u);
}

TEST_F(SPIDeviceTest, ChipSelectIsHeldAcrossTransfersOnlyWhileAcquired)
{
    std::vector<bool> results;
    std::vector<bool> cs_levels;
    const mcu::gpio::Line cs = mcu::gpio::line('B', 4);
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("bmi270");
        dev->set_read_flag(0x80);
        WITH_SEMAPHORE(dev->get_semaphore());
        results.push_back(dev->set_chip_select(false));  // not acquired
        results.push_back(dev->set_chip_select(true));
        // Acquiring again succeeds but does not nest. The one release further down raises the
        // line, and a second release fails because nothing is held any more.
        results.push_back(dev->set_chip_select(true));   // once only
        cs_levels.push_back(mcu::sim::pad_level(cs));
        uint8_t v = 0;
        // Two transfers under one selection make one burst for the chip.
        const uint8_t reg = TestChip::REG_WHOAMI | 0x80;
        results.push_back(dev->transfer(&reg, 1, nullptr, 0));
        // The value arrives only if the chip still knows the register address from the transfer
        // before, which it would forget if chip select rose in between.
        results.push_back(dev->transfer(nullptr, 0, &v, 1));
        results.push_back(v == TestChip::WHOAMI);
        cs_levels.push_back(mcu::sim::pad_level(cs));
        results.push_back(dev->set_chip_select(false));
        cs_levels.push_back(mcu::sim::pad_level(cs));
        results.push_back(dev->set_chip_select(false));
    });
    const std::vector<bool> expected_results = {false, true, true, true, true, true, true, false};
    const std::vector<bool> expected_cs = {false, false, true};
    EXPECT_EQ(results, expected_results);
    EXPECT_EQ(cs_levels, expected_cs);
}

TEST_F(SPIDeviceTest, ATimeoutFailsTheTransferAndCountsAsAnErrorOutsideAnExpectedDelay)
{
    bus_test::mark_system_initialized();
    // The stall stays on for both reads, so they differ in nothing but the expected delay.
    mcu::sim::set_spi_stalled(mcu::spi::Bus::SPI1, true);
    bool plain = true, in_delay = true;
    uint32_t errors_plain = 0, errors_in_delay = 0;
    uint64_t took_us = 0;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("bmi270");
        WITH_SEMAPHORE(dev->get_semaphore());
        uint8_t v[4];
        uint32_t count = bus_test::internal_error_count();
        const uint64_t t0 = now_us();
        plain = dev->read_registers(0x20, v, sizeof(v));
        took_us = now_us() - t0;
        errors_plain = bus_test::internal_error_count() - count;
        count = bus_test::internal_error_count();
        {
            // The expected delay lasts for the enclosing block, so the braces limit it to this one
            // read.
            EXPECT_DELAY_MS(1000);
            in_delay = dev->read_registers(0x20, v, sizeof(v));
        }
        errors_in_delay = bus_test::internal_error_count() - count;
    });
    EXPECT_FALSE(plain);
    EXPECT_FALSE(in_delay);
    EXPECT_EQ(errors_plain, 1u);
    EXPECT_TRUE(bus_test::has_error(ZV_InternalError::error_t::spi_fail));
    EXPECT_EQ(errors_in_delay, 0u);
    // Five bytes are one address and four data bytes, so the wait is at least 20,000 + 5 x 32 =
    // 20,160 us.
    EXPECT_GE(took_us, SPIDevice::transfer_timeout_us(5));
    // One abort for each of the two reads: a timed-out SPI transfer is not tried again.
    EXPECT_EQ(mcu::sim::spi_stats(mcu::spi::Bus::SPI1).aborts, 2u);
    EXPECT_TRUE(mcu::sim::pad_level(mcu::gpio::line('B', 4)));
}

// Separate send and receive parts go through the bus's scratch buffer, which is bounded.
TEST_F(SPIDeviceTest, SplitTransfersBeyondTheScratchBufferAreRefused)
{
    bool fits = false, too_long = true;
    uint32_t transfers = 0;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("bmi270");
        WITH_SEMAPHORE(dev->get_semaphore());
        // Static, so the buffer takes no room on the stack of the thread that runs the body.
        static uint8_t buf[ChibiOS::DeviceBus::SCRATCH_MAX_BYTES];
        const uint8_t reg = 0x80 | TestChip::REG_CONFIG_FIRST;
        // The address byte counts towards the limit: 1 + (SCRATCH_MAX_BYTES - 1) just fits, and
        // one more byte is refused before it reaches the bus.
        fits = dev->transfer(&reg, 1, buf, sizeof(buf) - 1);
        too_long = dev->transfer(&reg, 1, buf, sizeof(buf));
        transfers = mcu::sim::spi_stats(mcu::spi::Bus::SPI1).transfers;
    });
    EXPECT_TRUE(fits);
    EXPECT_FALSE(too_long);
    EXPECT_EQ(transfers, 1u);
}

TEST_F(SPIDeviceTest, ClockPulsesLeaveTheChipDeselected)
{
    bool ok = false;
    mcu::sim::SpiStats stats{};
    TestChip card;
    ASSERT_TRUE(zavik::chips::attach_board_spi(card, "sdcard"));
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("sdcard");
        // Called without taking the semaphore here, unlike the transfers above.
        ok = dev->clock_pulse(10);
        stats = mcu::sim::spi_stats(mcu::spi::Bus::SPI3);
    });
    EXPECT_TRUE(ok);
    // Ten bytes are 80 clocks, enough for the 74 or more that an SD card needs with chip select
    // high before its first command.
    EXPECT_EQ(stats.bytes, 10u);
    EXPECT_EQ(stats.last_clock_hz, 328125u);
    EXPECT_EQ(stats.last_mode, 0);
    // The pulses reach every chip on the bus, so an untouched register count shows that the card
    // was not selected.
    EXPECT_EQ(card.register_reads() + card.register_writes(), 0u);
}

} // namespace
