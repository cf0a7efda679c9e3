// The stall monitor: a main loop stuck on a mutex another thread keeps gets MON records,
// then main_loop_stk, the mutex forced free, a DLCK record and a critical text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "tests/board/board_test_support.h"

using board_test::now_us;
using board_test::run;

namespace {

// Blocks the main thread on a semaphore that a second thread keeps, and collects what the
// scheduler's monitor reports meanwhile. StuckMain::run_for plays one whole run; the tests then
// read the sink, blocked_us and main_owns_after once it has returned. One test holds the mutex for
// 10 s unannounced and expects it to be broken after about 500 ms, the other holds it for 0.7 s
// inside an announced 2 s and expects no report at all.
struct RecordingSink : ChibiOS::MonitorSink {
    std::vector<uint32_t> mon_stalls;
    std::vector<uint64_t> mon_times;
    int wdog = 0;
    struct Dlck {
        uint16_t sem_line;
        std::string owner;
        uint32_t mutex;
    };
    std::vector<Dlck> dlck;
    std::vector<std::pair<uint8_t, std::string>> texts;

    void write_mon(uint64_t time_us, uint32_t stall_ms, const ZV_HAL::Util::PersistentData &pd) override
    {
        mon_stalls.push_back(stall_ms);
        mon_times.push_back(time_us);
    }
    void write_wdog(uint64_t, const ZV_HAL::Util::PersistentData &) override { wdog++; }
    void write_dlck(uint64_t, uint16_t sem_line, const char owner_name[16], uint32_t mutex) override
    {
        // The name is a fixed field of 16 bytes that may lack a terminator when full, so strnlen
        // bounds the copy.
        dlck.push_back({sem_line, std::string(owner_name, strnlen(owner_name, 16)), mutex});
    }
    void send_text(uint8_t severity, const char *text) override { texts.emplace_back(severity, text); }
};

constexpr uint16_t SEM_LINE = 77;

// The main thread blocks on a mutex that "holder" takes and keeps for hold_us.
struct StuckMain {
    ChibiOS::Scheduler sched;
    RecordingSink sink;
    ChibiOS::Semaphore sem;
    uint64_t blocked_us = 0;
    bool main_owns_after = false;

    void run_for(uint32_t hold_us, uint32_t announced_ms)
    {
        std::function<void()> holder = [&] {
            sem.take_blocking();
            zk::sleep_us(hold_us);
            // If the monitor forced the mutex free during the sleep, the main thread owns it by
            // now and the holder must not give it.
            if (sem.check_owner()) {
                sem.give();
            }
            zk::sleep_us(100000000);
        };
        run([&] {
            sched.set_monitor_sink(&sink);
            sched.init();
            sched.hal_initialized();
            sched.set_system_initialized();
            board_test::spawn("holder", holder, 100);
            // Lets the holder take the semaphore first; if it were still free, take_blocking below
            // would return at once and nothing would stall.
            zk::sleep_us(1000);
            sched.watchdog_pat();
            if (announced_ms > 0) {
                sched.expect_delay_ms(announced_ms);
            }
            // The DLCK record, its text and the internal error take their line from this field, so
            // it has to be set before the block.
            hal.util->persistent_data.semaphore_line = SEM_LINE;
            const uint64_t t0 = now_us();
            sem.take_blocking();
            blocked_us = now_us() - t0;
            main_owns_after = sem.check_owner();
            hal.util->persistent_data.semaphore_line = 0;
        });
    }
};

TEST(StallMonitor, BreaksADeadlockOnTheMainThreadsMutex)
{
    const uint32_t errors_before = ZV::internalerror().count();
    StuckMain s;
    s.run_for(10000000, 0);

    EXPECT_TRUE(s.main_owns_after);
    EXPECT_GE(s.blocked_us, 500000u);
    // The 500 ms limit may be crossed just after a monitor pass and be noticed 100 ms later; 10 ms
    // more is slack.
    EXPECT_LT(s.blocked_us, 610000u);

    // One MON per monitor pass from 200 ms of stall on, the last in the pass that breaks it.
    ASSERT_EQ(s.sink.mon_stalls.size(), 4u);
    // A first stall of 230 ms, for example, is followed by 330, 430 and 530: four records, the
    // last one past the limit.
    EXPECT_GE(s.sink.mon_stalls[0], 200u);
    EXPECT_LT(s.sink.mon_stalls[0], 300u);
    for (size_t i = 1; i < s.sink.mon_stalls.size(); i++) {
        EXPECT_NEAR(double(s.sink.mon_times[i] - s.sink.mon_times[i - 1]), 100000.0, 500.0);
    }
    EXPECT_GE(s.sink.mon_stalls.back(), 500u);

    ASSERT_EQ(s.sink.dlck.size(), 1u);
    EXPECT_EQ(s.sink.dlck[0].sem_line, SEM_LINE);
    EXPECT_EQ(s.sink.dlck[0].owner, "holder");
    EXPECT_EQ(s.sink.dlck[0].mutex, uint32_t(uintptr_t(&s.sem.mutex())));

    ASSERT_EQ(s.sink.texts.size(), 1u);
    EXPECT_EQ(s.sink.texts[0].first, 2) << "critical";
    EXPECT_EQ(s.sink.texts[0].second.rfind("CRITICAL Deadlock 77 holder 0x", 0), 0u) << s.sink.texts[0].second;

    const uint32_t main_loop_stk = uint32_t(ZV_InternalError::error_t::main_loop_stk);
    EXPECT_NE(ZV::internalerror().errors() & main_loop_stk, 0u);
    EXPECT_EQ(ZV::internalerror().last_error_line(), SEM_LINE);
    EXPECT_GT(ZV::internalerror().count(), errors_before);
}

TEST(StallMonitor, LeavesAnAnnouncedDelayAlone)
{
    StuckMain s;
    s.run_for(700000, 2000);

    // The hold began up to 1 ms before the clock was read, so slightly less than 700 ms is normal.
    EXPECT_GE(s.blocked_us, 690000u) << "the mutex was forced during an expected delay";
    EXPECT_TRUE(s.sink.dlck.empty());
    EXPECT_TRUE(s.sink.texts.empty());
    // The timer thread pats for the announced stretch, so there is no stall to record.
    EXPECT_TRUE(s.sink.mon_stalls.empty());
}

} // namespace
