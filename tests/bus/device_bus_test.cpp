// The bus thread and its periodic callbacks, and checked registers repaired through a bus,
// in lock-step kernel time on the simulated SPI bus with a register-level chip model.
#include <set>

#include "core/hal/ZV_HAL.h"
#include "platform/board/SPIDevice.h"
#include "sim/chips/TestChip.h"
#include "tests/bus/bus_test_support.h"

using bus_test::now_us;
using bus_test::run;
using zavik::chips::TestChip;

namespace {

const mcu::gpio::Line BMI270_CS = mcu::gpio::line('B', 4);

struct Callback {
    ZV_HAL::Device *dev = nullptr;
    ZV_HAL::Device::PeriodicHandle handle = nullptr;
    uint32_t busy_us = 0;      // time each call takes
    int adjust_on_run = 0;     // re-period itself to adjust_to_us on this run
    uint32_t adjust_to_us = 0;
    bool adjust_result = false;

    std::vector<uint64_t> starts;
    std::set<std::string> threads;
    std::set<zk::prio_t> priorities;
    bool ran_without_semaphore = false;

    void tick()
    {
        starts.push_back(now_us());
        threads.insert(zk::name(zk::self()));
        priorities.insert(zk::priority(zk::self()));
        if (!static_cast<ChibiOS::Semaphore *>(dev->get_semaphore())->check_owner()) {
            ran_without_semaphore = true;
        }
        if (int(starts.size()) == adjust_on_run) {
            adjust_result = dev->adjust_periodic_callback(handle, adjust_to_us);
        }
        if (busy_us > 0) {
            zk::host::consume_us(busy_us);
        }
    }

    ZV_HAL::Device::PeriodicCb functor() { return FUNCTOR_BIND(this, &Callback::tick, void); }

    std::vector<uint64_t> gaps() const
    {
        std::vector<uint64_t> g;
        for (size_t i = 1; i < starts.size(); i++) {
            g.push_back(starts[i] - starts[i - 1]);
        }
        return g;
    }
};

void expect_gaps(const std::vector<uint64_t> &gaps, size_t from, size_t to, uint64_t expected)
{
    for (size_t i = from; i < to && i < gaps.size(); i++) {
        EXPECT_NEAR(double(gaps[i]), double(expected), 3.0) << "gap " << i;
    }
}

class DeviceBusTest : public bus_test::BoardFixture {};

TEST_F(DeviceBusTest, CallbacksRunAtTheirRatesInTheBusThreadUnderTheBusSemaphore)
{
    ChibiOS::SPIDeviceManager mgr;
    Callback fast, slow;
    bool adjust_from_main = true;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("bmi270");
        ASSERT_TRUE(dev);
        fast.dev = slow.dev = dev.get();
        fast.adjust_on_run = 10;
        fast.adjust_to_us = 2000;
        fast.handle = dev->register_periodic_callback(1000, fast.functor());
        slow.handle = dev->register_periodic_callback(2500, slow.functor());
        ASSERT_NE(fast.handle, nullptr);
        adjust_from_main = dev->adjust_periodic_callback(slow.handle, 500);
        zk::sleep_us(80000);
    });

    EXPECT_FALSE(adjust_from_main);
    EXPECT_TRUE(fast.adjust_result);
    EXPECT_EQ(fast.threads, std::set<std::string>{"SPI1"});
    EXPECT_EQ(fast.priorities, std::set<zk::prio_t>{ChibiOS::PRIO_SPI});
    EXPECT_FALSE(fast.ran_without_semaphore);
    EXPECT_FALSE(slow.ran_without_semaphore);

    // The thread outranks the main thread, so it started before the first node was in and
    // looked again after its longest sleep; the periods missed until then are not made up.
    ASSERT_GE(fast.starts.size(), 15u);
    EXPECT_NEAR(double(fast.starts[0]), double(ChibiOS::DeviceBus::MAX_SLEEP_US), 3.0);
    EXPECT_NEAR(double(slow.starts[0]), double(ChibiOS::DeviceBus::MAX_SLEEP_US), 3.0);
    // 1 ms for ten runs, then 2 ms from the adjustment on; 2.5 ms throughout.
    EXPECT_EQ(fast.starts.size(), 20u);
    expect_gaps(fast.gaps(), 0, 9, 1000);
    expect_gaps(fast.gaps(), 9, fast.gaps().size(), 2000);
    EXPECT_NEAR(double(slow.starts.size()), 12.5, 1.0);
    expect_gaps(slow.gaps(), 0, slow.gaps().size(), 2500);
}

// Due again at once after a long run: the thread sleeps the shortest time, and the due time
// has moved on in whole periods, so the missed ones are never made up.
TEST_F(DeviceBusTest, ACallbackLongerThanItsPeriodRunsOncePerPassWithoutCatchingUp)
{
    ChibiOS::SPIDeviceManager mgr;
    Callback slowpoke;
    slowpoke.busy_us = 3500;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("bmi270");
        slowpoke.dev = dev.get();
        dev->register_periodic_callback(1000, slowpoke.functor());
        zk::sleep_us(70000);
    });
    ASSERT_GE(slowpoke.starts.size(), 4u);
    expect_gaps(slowpoke.gaps(), 0, slowpoke.gaps().size(), 3500 + ChibiOS::DeviceBus::MIN_SLEEP_US);
}

TEST_F(DeviceBusTest, ACheckedRegisterTheChipLostIsWrittenBack)
{
    ChibiOS::SPIDeviceManager mgr;
    TestChip chip;
    ASSERT_TRUE(chip.attach_spi(mcu::spi::Bus::SPI1, BMI270_CS));
    struct Check {
        bool ok;
        uint8_t failed_reg;
    };
    std::vector<Check> checks;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> dev = mgr.get_device("bmi270");
        dev->set_read_flag(0x80);
        WITH_SEMAPHORE(dev->get_semaphore());
        ASSERT_TRUE(dev->setup_checked_registers(2, 1));
        ASSERT_TRUE(dev->write_register(0x21, 0x44, true));
        ASSERT_TRUE(dev->write_register(0x22, 0x55, true));
        auto check = [&] {
            ZV_HAL::Device::checkreg fail{};
            const bool ok = dev->check_next_register(fail);
            checks.push_back({ok, ok ? uint8_t(0) : fail.regnum});
        };
        check();  // 0x21 holds
        chip.reset();
        check();  // 0x22 lost: rewritten
        check();  // 0x22 holds again
        check();  // 0x21 lost: rewritten
        check();  // 0x22
    });
    ASSERT_EQ(checks.size(), 5u);
    const bool expected_ok[] = {true, false, true, false, true};
    const uint8_t expected_reg[] = {0, 0x22, 0, 0x21, 0};
    for (size_t i = 0; i < checks.size(); i++) {
        EXPECT_EQ(checks[i].ok, expected_ok[i]) << "check " << i;
        EXPECT_EQ(checks[i].failed_reg, expected_reg[i]) << "check " << i;
    }
    EXPECT_EQ(chip.peek(0x21), 0x44);
    EXPECT_EQ(chip.peek(0x22), 0x55);
}

} // namespace
