// The board's I2C devices against register-level chip models on the simulated buses:
// transfers, retries, the bus clock, and clearing a bus a chip holds down.
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "platform/board/GPIO.h"
#include "platform/board/I2CDevice.h"
#include "sim/chips/TestChip.h"
#include "sim/chips/board_wiring.h"
#include "tests/bus/bus_test_support.h"

using bus_test::now_us;
using bus_test::run;
using ChibiOS::I2CDevice;
using zavik::chips::TestChip;

namespace {

// Runs the board's I2C devices against simulated chips and judges each transfer by its result and
// by the simulator's counters for that bus. The fixture wires the pads and a chip at 0x1E on bus
// 0, which the simulator knows as I2C1; bus 1 is its I2C2. Test bodies then hand a lambda to run,
// which gets a device from the manager, takes the bus semaphore and transfers, leaving results in
// captured locals that are checked after run returns. Simulator counters keep running within a
// test, so cases in a loop compare differences.
const mcu::gpio::Line PB6 = mcu::gpio::line('B', 6);
const mcu::gpio::Line PB7 = mcu::gpio::line('B', 7);
const mcu::gpio::Line PB10 = mcu::gpio::line('B', 10);
const mcu::gpio::Line PB11 = mcu::gpio::line('B', 11);

uint8_t alt_config_1()
{
    return 1;
}

uint8_t alt_config_0()
{
    return 0;
}

struct TimeoutCase {
    uint32_t clock;
    uint32_t len;
    uint32_t device_ms;
    uint32_t ms;
};

class I2CTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(I2CTimeout, CoversTheBytesTwiceOverOrTheDeviceTimeout)
{
    const TimeoutCase c = GetParam();
    EXPECT_EQ(I2CDevice::transfer_timeout_ms(c.clock, c.len, c.device_ms), c.ms);
}

// The rows fit 1 ms plus twice the whole milliseconds the bytes take at 8 bits each, or the
// device's own timeout if that is longer. 100 bytes at 100 kHz take 8 ms, so 2 x 8 + 1 = 17; at
// 400 kHz they take 2 ms, so 5 gives way to the device's 20. Seven bytes take less than 1 ms,
// which counts as 0 and leaves 1.
INSTANTIATE_TEST_SUITE_P(Table, I2CTimeout,
                         testing::Values(TimeoutCase{100000, 7, 0, 1}, TimeoutCase{100000, 7, 4, 4},
                                         TimeoutCase{100000, 100, 4, 17}, TimeoutCase{400000, 100, 20, 20},
                                         TimeoutCase{50000, 1000, 4, 321}));

class I2CDeviceTest : public bus_test::BoardFixture {
protected:
    ChibiOS::I2CDeviceManager mgr;
    TestChip compass;

    void SetUp() override
    {
        // The base fixture is set up first, and the chip goes on the bus last, once pads and pin
        // configuration are in place. A failed attach ends the test here, before its body can
        // misread a missing chip as a driver error.
        BoardFixture::SetUp();
        zavik::chips::pull_up_board_i2c_pads();
        ChibiOS::GPIO::set_alt_config_source(alt_config_0);
        ChibiOS::GPIO gpio;
        gpio.setup_alt_config();
        ASSERT_TRUE(zavik::chips::attach_board_i2c(compass, 0, 0x1E));
    }

    void TearDown() override
    {
        // The selected configuration is not held in a GPIO object, since temporaries set it, so it
        // would outlast the test. Configuration 0 is applied again before the source is taken
        // away, because one test here leaves configuration 1 selected.
        ChibiOS::GPIO::set_alt_config_source(alt_config_0);
        ChibiOS::GPIO().setup_alt_config();
        ChibiOS::GPIO::set_alt_config_source(nullptr);
    }
};

TEST_F(I2CDeviceTest, DevicesExistOnTwoBuses)
{
    EXPECT_FALSE(mgr.get_device(2, 0x1E));
    // Nothing is attached by this fixture at 0x0C on bus 1: getting a device does not need a chip
    // that answers.
    ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> dev = mgr.get_device(1, 0x0C);
    ASSERT_TRUE(dev);
    EXPECT_STREQ(static_cast<I2CDevice *>(dev.get())->name(), "I2C:1:0C");
    EXPECT_EQ(dev->get_bus_id(), ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_I2C, 1, 0x0C, 0));
    EXPECT_EQ(static_cast<I2CDevice *>(dev.get())->retries(), I2CDevice::DEFAULT_RETRIES);
    // Bit n stands for bus n: 3 is buses 0 and 1, of which bus 0 counts as internal (1) and bus 1
    // as external (2).
    EXPECT_EQ(mgr.get_bus_mask(), 3u);
    EXPECT_EQ(mgr.get_bus_mask_internal(), 1u);
    EXPECT_EQ(mgr.get_bus_mask_external(), 2u);
}

TEST_F(I2CDeviceTest, RegistersOfTheChipAreReadAndWritten)
{
    uint8_t whoami = 0;
    uint8_t block[3] = {};
    bool wrote = false;
    uint32_t transfers_before = 0, transfers_after = 0;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> dev = mgr.get_device(0, 0x1E);
        WITH_SEMAPHORE(dev->get_semaphore());
        transfers_before = hal.util->persistent_data.i2c_count;
        EXPECT_TRUE(dev->read_registers(TestChip::REG_WHOAMI, &whoami, 1));
        // The first byte sets the register pointer and the three after it land in consecutive
        // registers, which the split read below fetches back in one go.
        const uint8_t burst[] = {TestChip::REG_CONFIG_FIRST, 1, 2, 3};
        wrote = dev->transfer(burst, sizeof(burst), nullptr, 0);
        // Switched on after the first read, so the count comes to 1 for that read, 1 for the burst
        // and 2 for the split read.
        dev->set_split_transfers(true);
        EXPECT_TRUE(dev->read_registers(TestChip::REG_CONFIG_FIRST, block, sizeof(block)));
        transfers_after = hal.util->persistent_data.i2c_count;
    });
    EXPECT_EQ(whoami, TestChip::WHOAMI);
    EXPECT_TRUE(wrote);
    const uint8_t expected[] = {1, 2, 3};
    EXPECT_EQ(memcmp(block, expected, sizeof(block)), 0);
    // The split read is a write of the pointer and a read on its own.
    EXPECT_EQ(transfers_after - transfers_before, 4u);
    EXPECT_EQ(mcu::sim::i2c_stats(mcu::i2c::Bus::I2C1).last_clock_hz, 100000u);
    EXPECT_EQ(mcu::sim::dma_conflicts(), 0u);
}

TEST_F(I2CDeviceTest, AnAbsentAddressFailsAfterEveryRetry)
{
    struct Case {
        int retries;  // -1 keeps the default
        uint32_t attempts;
    };
    // n retries mean n + 1 attempts, each ending in one NAK. The default case expects 3 attempts,
    // which is 2 retries.
    for (const Case c : {Case{-1, 3}, Case{0, 1}, Case{5, 6}}) {
        bool ok = true;
        uint32_t naks_before = 0;
        run([&] {
            ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> dev = mgr.get_device(0, 0x77);
            // set_retries takes an unsigned byte, so passing -1 on would ask for 255 retries
            // instead of keeping the default.
            if (c.retries >= 0) {
                dev->set_retries(uint8_t(c.retries));
            }
            naks_before = mcu::sim::i2c_stats(mcu::i2c::Bus::I2C1).naks;
            WITH_SEMAPHORE(dev->get_semaphore());
            uint8_t v;
            ok = dev->read_registers(0x00, &v, 1);
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(mcu::sim::i2c_stats(mcu::i2c::Bus::I2C1).naks - naks_before, c.attempts) << "retries " << c.retries;
    }
}

TEST_F(I2CDeviceTest, ATransferWithoutTheBusSemaphoreIsRefused)
{
    bool ok = true;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> dev = mgr.get_device(0, 0x1E);
        uint8_t v;
        ok = dev->read_registers(TestChip::REG_WHOAMI, &v, 1);
    });
    EXPECT_FALSE(ok);
    // The refusal comes before the bus is touched: not even a failed transfer is counted.
    EXPECT_EQ(mcu::sim::i2c_stats(mcu::i2c::Bus::I2C1).transfers, 0u);
}

TEST_F(I2CDeviceTest, ASlowDeviceLowersItsBusClockAndAFastOneDoesNotRaiseIt)
{
    std::vector<uint32_t> clocks;
    run([&] {
        // Both devices sit on bus 0. The 50 kHz request lowers the clock for the whole bus, and
        // the later 400 kHz request leaves it there, so the fast device is also read at 50 kHz.
        ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> slow = mgr.get_device(0, 0x1E, 50000);
        ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> fast = mgr.get_device(0, 0x1E, 400000);
        ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> other_bus = mgr.get_device(1, 0x1E, 400000);
        uint8_t v;
        for (ZV_HAL::I2CDevice *d : {slow.get(), fast.get()}) {
            WITH_SEMAPHORE(d->get_semaphore());
            d->read_registers(TestChip::REG_WHOAMI, &v, 1);
            clocks.push_back(mcu::sim::i2c_stats(mcu::i2c::Bus::I2C1).last_clock_hz);
        }
        // No transfer is made on bus 1, so its clock is read from the manager's bus record. It
        // stays at 100 kHz although its one device asked for 400 kHz.
        clocks.push_back(mgr.bus(1).busclock);
    });
    const std::vector<uint32_t> expected = {50000, 50000, 100000};
    EXPECT_EQ(clocks, expected);
}

// A chip stuck mid-byte holds SDA low: the timeout is followed by ten clock pulses by hand,
// which free it, and the retry goes through.
TEST_F(I2CDeviceTest, AChipHoldingSdaIsClockedFreeAfterATimeout)
{
    mcu::sim::hold_i2c_sda(mcu::i2c::Bus::I2C1, PB7, PB6, 9);
    bool ok = false;
    uint8_t whoami = 0;
    const uint32_t scl_mode_before = mcu::gpio::alternate(4) | mcu::gpio::OTYPE_OPENDRAIN;
    // Puts SCL into a known mode, because clocking by hand needs the pin taken away from the
    // peripheral. The last check wants this mode back; without it the retry could not drive the
    // clock.
    mcu::gpio::set_mode(PB6, scl_mode_before);
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> dev = mgr.get_device(0, 0x1E);
        WITH_SEMAPHORE(dev->get_semaphore());
        ok = dev->read_registers(TestChip::REG_WHOAMI, &whoami, 1);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(whoami, TestChip::WHOAMI);
    EXPECT_FALSE(mcu::sim::i2c_sda_held(mcu::i2c::Bus::I2C1));
    // One timeout means that the first retry already found the bus free.
    EXPECT_EQ(mcu::sim::i2c_stats(mcu::i2c::Bus::I2C1).timeouts, 1u);
    EXPECT_EQ(mcu::gpio::get_mode(PB6), scl_mode_before);
}

// Bus 1 has its pads only under alternate configuration 1.
TEST_F(I2CDeviceTest, ABusWithoutPadsIsNotClearedUnlessTheAlternateConfigurationGivesThem)
{
    TestChip baro;
    ASSERT_TRUE(baro.attach_i2c(mcu::i2c::Bus::I2C2, 0x76));
    for (auto source : {alt_config_0, alt_config_1}) {
        ChibiOS::GPIO::set_alt_config_source(source);
        ChibiOS::GPIO gpio;
        gpio.setup_alt_config();
        // The hold is set up afresh for each configuration, so the second pass does not depend on
        // how the first one left the bus.
        mcu::sim::hold_i2c_sda(mcu::i2c::Bus::I2C2, PB11, PB10, 10);
        const uint32_t timeouts_before = mcu::sim::i2c_stats(mcu::i2c::Bus::I2C2).timeouts;
        bool ok = false;
        run([&] {
            ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> dev = mgr.get_device(1, 0x76);
            WITH_SEMAPHORE(dev->get_semaphore());
            uint8_t v;
            ok = dev->read_registers(TestChip::REG_WHOAMI, &v, 1);
        });
        const uint32_t timeouts = mcu::sim::i2c_stats(mcu::i2c::Bus::I2C2).timeouts - timeouts_before;
        if (source == alt_config_0) {
            EXPECT_FALSE(ok);
            // All three default attempts time out, because nothing frees SDA between them. With
            // pads, the first timeout is followed by clearing and the second attempt succeeds.
            EXPECT_EQ(timeouts, 3u);
            EXPECT_TRUE(mcu::sim::i2c_sda_held(mcu::i2c::Bus::I2C2));
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(timeouts, 1u);
            EXPECT_FALSE(mcu::sim::i2c_sda_held(mcu::i2c::Bus::I2C2));
            // With no line passed in, the SCL of peripheral 2 resolves to PB10. The second lookup
            // shows that a line passed in is not simply handed back when it does not fit the
            // request.
            EXPECT_EQ(ChibiOS::GPIO::resolve_alt_config(mcu::gpio::LINE_NONE, ChibiOS::hwdef::PERIPH_TYPE_I2C_SCL, 2),
                      PB10);
            EXPECT_EQ(ChibiOS::GPIO::resolve_alt_config(PB11, ChibiOS::hwdef::PERIPH_TYPE_I2C_SCL, 1),
                      mcu::gpio::LINE_NONE);
        }
    }
}

TEST_F(I2CDeviceTest, AnInterruptStormFailsAtOnceWithoutRetries)
{
    mcu::sim::set_i2c_interrupt_storm(mcu::i2c::Bus::I2C1, true);
    bool ok = true;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> dev = mgr.get_device(0, 0x1E);
        WITH_SEMAPHORE(dev->get_semaphore());
        uint8_t v;
        ok = dev->read_registers(TestChip::REG_WHOAMI, &v, 1);
    });
    EXPECT_FALSE(ok);
    // The default retries would allow three transfers; a single one shows that the storm ends the
    // call on the first attempt.
    EXPECT_EQ(mcu::sim::i2c_stats(mcu::i2c::Bus::I2C1).transfers, 1u);
    EXPECT_TRUE(bus_test::has_error(ZV_InternalError::error_t::i2c_isr));
}

TEST_F(I2CDeviceTest, BusCallbacksRunInTheI2CThread)
{
    std::string thread;
    zk::prio_t prio = 0;
    // Results go out through pointers to the test's locals, so they can be checked after run has
    // returned and this object is gone.
    struct Reader {
        ZV_HAL::I2CDevice *dev;
        std::string *thread;
        zk::prio_t *prio;
        int runs = 0;
        void tick()
        {
            runs++;
            *thread = zk::name(zk::self());
            *prio = zk::priority(zk::self());
            uint8_t v;
            // No semaphore is taken here, yet the reads reach the chip, as the count of 5 below
            // shows. A transfer without the semaphore is refused, so the bus thread must hold it
            // around the callback.
            dev->read_registers(TestChip::REG_WHOAMI, &v, 1);
        }
    };
    int runs = 0;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> dev = mgr.get_device(0, 0x1E);
        Reader r{dev.get(), &thread, &prio};
        dev->register_periodic_callback(10000, FUNCTOR_BIND(&r, &Reader::tick, void));
        // Calls fall due at 10, 20, 30, 40 and 50 ms. Stopping at 55 ms keeps half a period of
        // distance from both the fifth and the sixth, so the count of 5 does not hang on exact
        // timing.
        zk::sleep_us(55000);
        runs = r.runs;
    });
    EXPECT_EQ(runs, 5);
    EXPECT_EQ(thread, "I2C0");
    EXPECT_EQ(prio, ChibiOS::PRIO_I2C);
    EXPECT_EQ(compass.register_reads(), 5u);
}

} // namespace
