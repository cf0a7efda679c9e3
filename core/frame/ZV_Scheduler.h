#pragma once

#include <stdint.h>

#include "core/frame/PerfInfo.h"
#include "core/hal/Functor.h"
#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"

class ExpandingString;

// One row of a task table: the function, its name as the task list shows it, its rate, the
// time it may take and its priority (lower runs first).
#define SCHED_TASK_CLASS(classname, classptr, func, rate, budget, prio) \
    { FUNCTOR_BIND(classptr, &classname::func, void), #func, rate, budget, prio }

/*
 * The cooperative scheduler of the main thread. Each pass waits for the next inertial sample,
 * then runs, in the time left in the loop period, the tasks of the vehicle's table and the
 * vehicle base's common table merged by priority. The main thread holds the scheduler
 * semaphore for the whole pass except the wait, so another thread that takes it runs between
 * passes.
 */
class ZV_Scheduler {
public:
    FUNCTOR_TYPEDEF(task_fn_t, void);

    struct Task {
        task_fn_t function;
        const char *name;
        // 0 runs every pass.
        float rate_hz;
        uint16_t budget_us;
        uint8_t priority;
    };

    // Tasks of priority 0..3 run every pass with the whole period as their budget.
    static constexpr uint8_t FAST_TASK_PRIORITY_MAX = 3;
    static constexpr uint16_t LOOP_RATE_MIN_HZ = 50;
    static constexpr uint16_t LOOP_RATE_MAX_HZ = 2000;
    // A task this many intervals overdue makes the loop grant more time.
    static constexpr uint8_t SLOWDOWN_LIMIT = 4;
    static constexpr uint32_t EXTRA_BUDGET_STEP_US = 100;
    static constexpr uint32_t EXTRA_BUDGET_MAX_US = 5000;
    static constexpr uint32_t EXTRA_BUDGET_DECAY_US = 50;
    static constexpr uint32_t QUIET_PASSES_PER_DECAY = 50;
    // Bit of SCHED_OPTIONS: keep per-task statistics.
    static constexpr int8_t OPTION_RECORD_TASK_INFO = 1 << 0;

    // Values of the persistent record's scheduler task outside a task.
    static constexpr int8_t TASK_WAITING_FOR_SAMPLE = -3;
    static constexpr int8_t TASK_NONE = -1;

    ZV_Scheduler();
    ~ZV_Scheduler();
    ZV_Scheduler(const ZV_Scheduler &) = delete;
    ZV_Scheduler &operator=(const ZV_Scheduler &) = delete;

    static ZV_Scheduler *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    // The vehicle base's table, merged with the vehicle's at init.
    void set_common_tasks(const Task *tasks, uint8_t num_tasks);
    // Once, from the main thread, which holds the scheduler semaphore from here on.
    void init(const Task *tasks, uint8_t num_tasks, uint32_t log_performance_bit);
    // One main-loop pass.
    void loop();
    // The due tasks that fit into time_available µs.
    void run(uint32_t time_available);

    // Time the running task has left of its budget; 0 once it is used up.
    uint16_t time_available_usec() const;
    // 0..1: the share of the period the tasks used over recent passes; 1 while the loop
    // runs slow.
    float load_average();

    uint16_t get_loop_rate_hz();
    uint16_t get_loop_period_us();
    float get_loop_period_s();
    float get_last_loop_time_s() const { return _last_pass_s; }
    float get_filtered_loop_rate_hz() const { return perf_info.get_filtered_loop_rate_hz(); }
    uint16_t ticks() const { return _loop_ticks; }
    uint32_t ticks32() const { return _loop_ticks32; }
    uint32_t get_extra_loop_us() const { return _extra_budget_us; }
    uint32_t get_log_performance_bit() const { return _perf_log_bit; }
    HAL_Semaphore &get_semaphore() { return _rsem; }

    // The text of the task list: "TasksV2" and one row per task with its statistics.
    void task_info(ExpandingString &str);

    ZV::PerfInfo perf_info;

private:
    static ZV_Scheduler *_singleton;

    ZV_Int8 _debug;
    ZV_Int16 _loop_rate_hz;
    ZV_Int8 _options;

    uint16_t _active_rate_hz = 0;
    uint16_t _period_us = 0;
    float _period_s = 0.0f;

    const Task *_vehicle_tasks = nullptr;
    uint8_t _num_vehicle_tasks = 0;
    const Task *_common_tasks = nullptr;
    uint8_t _num_common_tasks = 0;
    uint8_t _num_tasks = 0;
    // Pass count at each merged task's last run. 32 bits: the slowest tasks are due only
    // after more passes than 16 bits count at high loop rates.
    uint32_t *_last_run_tick = nullptr;

    uint16_t _loop_ticks = 0;
    uint32_t _loop_ticks32 = 0;

    uint16_t _task_budget_us = 0;
    uint32_t _task_start_us = 0;

    uint32_t _spare_us_sum = 0;
    uint8_t _spare_pass_count = 0;

    uint32_t _prev_sample_us = 0;
    float _last_pass_s = 0.0f;

    uint32_t _perf_log_bit = 0;
    uint32_t _late_task_count = 0;
    uint32_t _quiet_pass_count = 0;
    uint32_t _extra_budget_us = 0;

    HAL_Semaphore _rsem;

    // Takes the next row in merged order; false when both tables are used up.
    bool next_task(uint8_t &vehicle_index, uint8_t &common_index, const Task *&task) const;
    // True when the table is in non-decreasing priority order.
    static bool priorities_ordered(const Task *tasks, uint8_t num_tasks);
    void wait_for_sample();
    void set_persistent_task(int8_t task);
};

namespace ZV {
// Null until a scheduler is built.
ZV_Scheduler *scheduler();
}
