// The board's run loop, once per process (the board is set up only once): a watchdog reset
// in a first kernel run, then hal.run with the watchdog option off.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/Scheduler.h"
#include "platform/board/board_options.h"
#include "platform/board/system.h"
#include "platform/board/watchdog.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/watchdog.h"

namespace {

uint32_t watchdog_on()
{
    return ChibiOS::BOARD_OPTION_WATCHDOG;
}

uint32_t nothing_on()
{
    return 0;
}

void call(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

int lockstep_run(std::function<void()> &body, uint64_t duration_us = 0)
{
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    config.duration_us = duration_us;
    return zk::host::run(config, call, &body, 7168, ChibiOS::PRIO_MAIN);
}

struct Observed {
    zk::prio_t setup_prio = 0;
    bool was_watchdog_reset = false;
    ZV_HAL::Util::PersistentData restored{};
    bool armed_field_after_arming = true;
    zk::prio_t loop_prio = 0;
    std::string loop_name;
    bool watchdog_running = true;
    std::vector<uint64_t> pass_starts;
    ZV_HAL::Util::PersistentData in_registers{};
};

// Passes 0..9 wait boosted, 10..19 plainly; then the record is changed and left for the
// monitor, which must not save it with the option off.
struct TestCallbacks : ZV_HAL::HAL::Callbacks {
    Observed &o;
    unsigned pass = 0;
    explicit TestCallbacks(Observed &obs) : o(obs) {}

    void setup() override
    {
        ChibiOS::set_board_options_source(nothing_on);
        o.setup_prio = zk::priority(zk::self());
        o.was_watchdog_reset = hal.util->was_watchdog_reset();
        o.restored = hal.util->last_persistent_data;
        hal.util->set_soft_armed(true);
        hal.util->set_soft_armed(false);
        hal.util->set_soft_armed(true);
        o.armed_field_after_arming = hal.util->persistent_data.armed;
    }

    void loop() override
    {
        o.pass_starts.push_back(zk::now_us64());
        if (pass == 0) {
            o.loop_name = zk::name(zk::self());
            o.watchdog_running = mcu::watchdog::is_running();
        }
        if (pass < 10) {
            hal.scheduler->delay_microseconds_boost(1000);
            hal.scheduler->boost_end();
            o.loop_prio = zk::priority(zk::self());
        } else if (pass < 20) {
            hal.scheduler->delay_microseconds(1000);
        } else {
            hal.util->persistent_data.waypoint_num = 99;
            zk::sleep_us(300000);
            stm32_watchdog_load_record(o.in_registers);
            zk::host::stop(0);
            zk::sleep_us(1000000);
        }
        pass++;
    }
};

TEST(Run, AfterAWatchdogResetTheRecordIsRestoredEvenWithTheWatchdogOff)
{
    char name[] = "/tmp/zv-board-run-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    std::string error;
    ASSERT_TRUE(mcu::sim::init(dir, error)) << error;

    // A run with the watchdog on: two faults, then no more pats.
    std::function<void()> first = [] {
        ChibiOS::set_board_options_source(watchdog_on);
        ZV_HAL::Util::PersistentData &pd = hal.util->persistent_data;
        pd.waypoint_num = 42;
        stm32_watchdog_init();
        save_fault_watchdog(123, 3, 0xDEAD, 0x11);
        save_fault_watchdog(191, 6, 0xBEEF, 0x22);
        zk::sleep_us(3000000);
    };
    ASSERT_EQ(lockstep_run(first), mcu::sim::STOP_RESET);

    // The next start: RAM is gone, the backup registers are not.
    hal.util->persistent_data = ZV_HAL::Util::PersistentData{};
    ASSERT_TRUE(mcu::sim::init(dir, error)) << error;
    Observed o;
    TestCallbacks callbacks(o);
    std::function<void()> second = [&] { hal.run(0, nullptr, &callbacks); };
    EXPECT_EQ(lockstep_run(second, 10000000), 0);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(o.setup_prio, ChibiOS::PRIO_STARTUP);
    ASSERT_TRUE(o.was_watchdog_reset);
    EXPECT_EQ(o.restored.waypoint_num, 42);
    // The first fault of the run is the one kept.
    EXPECT_EQ(o.restored.fault_line, 123);
    EXPECT_EQ(o.restored.fault_type, 3);
    EXPECT_EQ(o.restored.fault_addr, 0xDEADu);
    EXPECT_EQ(o.restored.fault_lr, 0x11u);
    EXPECT_EQ(std::string(o.restored.thread_name4, 4), "main");
    EXPECT_EQ(o.restored.fault_thd_prio, ChibiOS::PRIO_MAIN);
    EXPECT_FALSE(o.armed_field_after_arming) << "arming after a watchdog reset changed the record";

    EXPECT_FALSE(o.watchdog_running);
    EXPECT_EQ(o.loop_name, "Vanemast");
    EXPECT_EQ(o.loop_prio, ChibiOS::PRIO_MAIN);
    EXPECT_NE(ZV::internalerror().errors() & uint32_t(ZV_InternalError::error_t::watchdog_rst), 0u);

    // A boosted wait stands for the pass's sleep; a plain one gets 50 us more.
    ASSERT_GE(o.pass_starts.size(), 21u);
    for (unsigned k = 1; k < 10; k++) {
        EXPECT_NEAR(double(o.pass_starts[k] - o.pass_starts[k - 1]), 1000.0, 2.0) << k;
    }
    for (unsigned k = 12; k < 21; k++) {
        EXPECT_NEAR(double(o.pass_starts[k] - o.pass_starts[k - 1]), 1050.0, 2.0) << k;
    }
    EXPECT_EQ(o.in_registers.waypoint_num, 42) << "the monitor saved the record with the option off";
}

} // namespace
