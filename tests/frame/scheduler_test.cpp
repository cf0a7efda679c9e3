// The main-loop scheduler on the board in lock-step kernel time, with tasks that take kernel
// time on purpose.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/ExpandingString.h"
#include "core/frame/ZV_InternalError.h"
#include "core/frame/ZV_Scheduler.h"
#include "core/hal/ZV_HAL.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/frame/frame_params.h"
#include "tests/frame/frame_support.h"

using frame_test::Probe;
using frame_test::run;
using frame_test::sched_under_test;
using frame_test::set_param;

namespace {

class SchedulerTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        fresh_scheduler();
    }
    void TearDown() override
    {
        sched_under_test = nullptr;
        sched_ptr.reset();
    }

    // A scheduler as at a new start-up, with the default loop rate.
    void fresh_scheduler()
    {
        sched_ptr.reset();
        sched_ptr.reset(new ZV_Scheduler());
        sched_under_test = sched_ptr.get();
        set_param("SCHED_LOOP_RATE", 50);
    }

    // Runs init with the two tables, then passes main-loop passes; after_pass sees each.
    void run_passes(std::vector<ZV_Scheduler::Task> vehicle, std::vector<ZV_Scheduler::Task> common,
                    uint32_t passes, const std::function<void(uint32_t)> &after_pass = nullptr)
    {
        vehicle_tasks = std::move(vehicle);
        common_tasks = std::move(common);
        sched().set_common_tasks(common_tasks.data(), uint8_t(common_tasks.size()));
        run([&] {
            sched().init(vehicle_tasks.data(), uint8_t(vehicle_tasks.size()), 0);
            for (uint32_t pass = 1; pass <= passes; pass++) {
                sched().loop();
                if (after_pass) {
                    after_pass(pass);
                }
            }
        });
    }

    std::unique_ptr<ZV_Scheduler> sched_ptr;
    ZV_Scheduler &sched() { return *sched_ptr; }
    std::vector<ZV_Scheduler::Task> vehicle_tasks;
    std::vector<ZV_Scheduler::Task> common_tasks;
};

struct IntervalCase {
    uint16_t loop_rate;
    uint32_t passes;
    // Expected runs of the tasks at 0 (every pass), 50, 10, 1 and 0.02 Hz.
    uint32_t runs[5];
    uint32_t slowest_interval;
};

void PrintTo(const IntervalCase &c, std::ostream *os)
{
    *os << "loop rate " << c.loop_rate;
}

class SchedulerIntervals : public SchedulerTest, public testing::WithParamInterface<IntervalCase> {};

// At 2000 Hz the 0.02 Hz task is due every 100,000 passes, beyond what 16-bit ticks count.
TEST_P(SchedulerIntervals, EachTaskRunsOncePerIntervalOfLoopTicks)
{
    const IntervalCase c = GetParam();
    set_param("SCHED_LOOP_RATE", c.loop_rate);
    Probe probes[5];
    const float rates[5] = {0.0f, 50.0f, 10.0f, 1.0f, 0.02f};
    std::vector<ZV_Scheduler::Task> table;
    for (int i = 0; i < 5; i++) {
        probes[i].name = "rate" + std::to_string(i);
        table.push_back(probes[i].task(rates[i], 50, uint8_t(10 + i)));
    }
    run_passes(table, {}, c.passes);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(probes[i].run_ticks.size(), c.runs[i]) << "task at " << rates[i] << " Hz";
    }
    ASSERT_FALSE(probes[4].run_ticks.empty());
    EXPECT_EQ(probes[4].run_ticks.front(), c.slowest_interval);
}

INSTANTIATE_TEST_SUITE_P(Table, SchedulerIntervals,
                         testing::Values(IntervalCase{50, 5000, {5000, 5000, 1000, 100, 2}, 2500},
                                         IntervalCase{400, 20000, {20000, 2500, 500, 50, 1}, 20000},
                                         IntervalCase{2000, 100000, {100000, 2500, 500, 50, 1}, 100000}));

TEST_F(SchedulerTest, LoopRateIsClampedInto50To2000)
{
    struct Case {
        float stored;
        uint16_t rate;
        uint16_t period_us;
    };
    for (const Case &c : {Case{10, 50, 20000}, Case{400, 400, 2500}, Case{4000, 2000, 500}}) {
        fresh_scheduler();
        set_param("SCHED_LOOP_RATE", c.stored);
        run_passes({}, {}, 0);
        EXPECT_EQ(sched().get_loop_rate_hz(), c.rate) << c.stored;
        EXPECT_EQ(sched().get_loop_period_us(), c.period_us) << c.stored;
    }
}

// Vehicle rows at priorities 5, 41 and 80, common rows at 2 (fast, 1 Hz), 41, 75 and 252:
// merged by priority, and the vehicle's row first on equal priority.
TEST_F(SchedulerTest, TablesAreMergedByPriorityVehicleFirstOnEqual)
{
    const uint32_t errors_before = ZV::internalerror().count();
    std::vector<std::string> order;
    Probe v5{"v5"}, v41{"v41"}, v80{"v80"}, c2{"c2"}, c41{"c41"}, c75{"c75"}, c252{"c252"};
    for (Probe *p : {&v5, &v41, &v80, &c2, &c41, &c75, &c252}) {
        p->order = &order;
    }
    run_passes({v5.task(50, 100, 5), v41.task(50, 100, 41), v80.task(50, 100, 80)},
               {c2.task(1, 100, 2), c41.task(50, 100, 41), c75.task(50, 100, 75), c252.task(50, 100, 252)}, 2);
    const std::vector<std::string> one_pass = {"c2", "v5", "v41", "c41", "c75", "v80", "c252"};
    std::vector<std::string> expected = one_pass;
    expected.insert(expected.end(), one_pass.begin(), one_pass.end());
    EXPECT_EQ(order, expected);
    EXPECT_EQ(ZV::internalerror().count(), errors_before);
}

TEST_F(SchedulerTest, TableOutOfPriorityOrderRecordsFlowOfControl)
{
    Probe a{"a"}, b{"b"};
    run_passes({a.task(50, 100, 20), b.task(50, 100, 10)}, {}, 1);
    EXPECT_NE(ZV::internalerror().errors() & uint32_t(ZV_InternalError::error_t::flow_of_ctrl), 0u);
    EXPECT_EQ(ZV::internalerror().last_error_line(), 152);
}

// After a task that takes 15 ms of the 20 ms period, a 6 ms task does not fit and is passed
// over, while a 1 ms task behind it still runs.
TEST_F(SchedulerTest, TaskWhoseBudgetDoesNotFitIsSkippedButCheaperOneRuns)
{
    Probe hog{"hog", 15000}, big{"big", 10}, small{"small", 10};
    std::vector<uint16_t> small_allowance;
    run_passes({hog.task(50, 15000, 10), big.task(50, 6000, 20), small.task(50, 1000, 30)}, {}, 3,
               [&](uint32_t) { small_allowance.push_back(small.available_at_start); });
    EXPECT_EQ(hog.run_ticks.size(), 3u);
    EXPECT_TRUE(big.run_ticks.empty());
    EXPECT_EQ(small.run_ticks.size(), 3u);
    // A running task sees its own budget, not the time left in the pass.
    for (uint16_t a : small_allowance) {
        EXPECT_GT(a, 990);
        EXPECT_LE(a, 1000);
    }
}

// An every-pass task that cannot fit for four passes in a row makes the loop grant 100 µs
// more per late pass; quiet passes take it back 50 µs per 51.
TEST_F(SchedulerTest, LateTaskRaisesExtraBudgetWhichDecaysWhenQuiet)
{
    Probe hog{"hog", 10000}, late{"late", 10};
    std::vector<uint32_t> extra;
    uint32_t first_run_pass = 0;
    run_passes({hog.task(50, 100, 10), late.task(50, 15000, 20)}, {}, 60, [&](uint32_t pass) {
        extra.push_back(sched().get_extra_loop_us());
        if (first_run_pass == 0 && !late.run_ticks.empty()) {
            first_run_pass = pass;
        }
        if (pass == 4) {
            hog.consume_us = 0;
        }
    });
    const std::vector<uint32_t> first(extra.begin(), extra.begin() + 5);
    EXPECT_EQ(first, (std::vector<uint32_t>{0, 0, 0, 100, 200}));
    EXPECT_EQ(first_run_pass, 5u);
    // Passes 6..55 are quiet; the 51st quiet pass (56) gives 50 µs back.
    EXPECT_EQ(extra[54], 200u);
    EXPECT_EQ(extra[55], 150u);
}

// The extra budget is spent: with it a task fits that the bare period left no room for.
TEST_F(SchedulerTest, ExtraBudgetLetsAStarvedTaskRun)
{
    Probe hog{"hog", 10000}, late{"late", 10};
    run_passes({hog.task(50, 100, 10), late.task(50, 12000, 20)}, {}, 40);
    ASSERT_FALSE(late.run_ticks.empty());
    // 10 ms left plus 100 µs per late pass: it fits once about 2 ms have been granted.
    EXPECT_GE(late.run_ticks.front(), 20u);
    EXPECT_LE(late.run_ticks.front(), 26u);
}

// Another thread that takes the scheduler semaphore gets it only between passes, never while
// a task runs.
TEST_F(SchedulerTest, SemaphoreIsHeldForTheWholePassExceptTheWait)
{
    bool in_task = false;
    struct Busy {
        bool *flag;
        void run()
        {
            *flag = true;
            zk::host::consume_us(4000);
            *flag = false;
        }
    } busy{&in_task};
    std::vector<ZV_Scheduler::Task> table = {
        {FUNCTOR_BIND(&busy, &Busy::run, void), "busy", 50, 5000, 10},
        {FUNCTOR_BIND(&busy, &Busy::run, void), "busy2", 50, 5000, 20},
    };
    int taken = 0;
    int taken_in_task = 0;
    bool stop = false;
    std::function<void()> other = [&] {
        while (!stop) {
            zk::sleep_us(3000);
            sched().get_semaphore().take_blocking();
            taken++;
            if (in_task) {
                taken_in_task++;
            }
            sched().get_semaphore().give();
        }
    };
    vehicle_tasks = table;
    run([&] {
        sched().init(vehicle_tasks.data(), uint8_t(vehicle_tasks.size()), 0);
        zk::thread_create("other", 16 * 1024, ChibiOS::PRIO_MAIN + 1, frame_test::call_function, &other);
        for (int pass = 0; pass < 50; pass++) {
            sched().loop();
        }
        stop = true;
    });
    EXPECT_GT(taken, 10);
    EXPECT_EQ(taken_in_task, 0);
}

// Without an IMU each pass sleeps a whole period: work that makes the loop fall below 95 % of
// its rate reads as full load.
TEST_F(SchedulerTest, LoadAverageIsTheShareOfThePeriodUsedOrFullWhenTheLoopRunsSlow)
{
    struct Case {
        uint32_t work_us;
        float load;
    };
    for (const Case &c : {Case{500, 0.025f}, Case{10000, 1.0f}}) {
        fresh_scheduler();
        Probe work{"work", c.work_us};
        run_passes({work.task(50, 10000, 10)}, {}, 40);
        EXPECT_NEAR(sched().load_average(), c.load, 0.005f) << c.work_us;
    }
}

// The row of a task in the task list, or "" when it has none.
std::string task_row(const std::string &text, const std::string &name)
{
    const size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) {
        return "";
    }
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST_F(SchedulerTest, TaskInfoListsStatisticsFromTheStartUpAfterItIsAskedFor)
{
    Probe a{"first_task", 300}, b{"second_task", 100};
    run_passes({a.task(50, 200, 10)}, {b.task(10, 1000, 20)}, 20);
    ExpandingString off;
    sched().task_info(off);
    EXPECT_STREQ(off.get_string(), "TasksV2\n");

    // Asking set the option in memory: the next start-up keeps statistics.
    ASSERT_EQ(frame_test::get_param("SCHED_OPTIONS"), 1.0f);
    fresh_scheduler();
    set_param("SCHED_OPTIONS", 1);
    run_passes({a.task(50, 200, 10)}, {b.task(10, 1000, 20)}, 20);
    ExpandingString on;
    sched().task_info(on);
    const std::string text = on.get_string();
    EXPECT_EQ(text.rfind("TasksV2\n", 0), 0u) << text;
    const std::string first = task_row(text, "first_task");
    const std::string second = task_row(text, "second_task");
    EXPECT_EQ(first.substr(0, 26), "first_task       MIN= 300 ") << text;
    EXPECT_NE(first.find("OVR= 20 SLP=  0, TOT="), std::string::npos) << first;
    EXPECT_EQ(second.substr(0, 26), "second_task      MIN= 100 ") << text;
    EXPECT_NE(second.find("OVR=  0 SLP=  0, TOT="), std::string::npos) << second;
}

} // namespace
