/*
 * Runs two priority-ordered task tables as one merged list, once per main-loop pass. init() fixes
 * the loop rate, sizes the per-task stamps and takes the semaphore, so it must come before loop(),
 * which gives the semaphore up while it waits for a sample. run() then picks the due tasks that
 * fit the time left. Tasks that fall far behind make loop() grant extra time to later passes, and
 * the time left over feeds load_average(). A task's position in the merged order is its index in
 * the stamps, the statistics and the persistent record.
 */
#include "core/frame/ZV_Scheduler.h"

#include <new>

#include "core/common/ExpandingString.h"
#include "core/frame/ZV_BoardConfig.h"
#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "sensors/imu/ZV_InertialSensor.h"

ZV_Scheduler *ZV_Scheduler::_singleton;

const ZV_Param::GroupInfo ZV_Scheduler::var_info[] = {
    // Above 2 every task overrun is printed on the console.
    ZV_GROUPINFO("DEBUG", 0, ZV_Scheduler, _debug, 0),
    // Main-loop rate in Hz, 50..2000; read once at start-up.
    ZV_GROUPINFO("LOOP_RATE", 1, ZV_Scheduler, _loop_rate_hz, 50),
    // Bit 0: keep per-task statistics (from the next start-up).
    ZV_GROUPINFO("OPTIONS", 2, ZV_Scheduler, _options, 0),
    ZV_GROUPEND,
};

namespace {

// Source lines recorded with flow_of_ctrl; they identify the check in logs.
constexpr uint16_t COMMON_TABLE_ORDER_LINE = 144;
constexpr uint16_t VEHICLE_TABLE_ORDER_LINE = 152;
constexpr uint16_t RUN_MERGE_LINE = 211;
constexpr uint16_t TASK_INFO_MERGE_LINE = 520;

constexpr uint8_t SPARE_PASS_WINDOW = 32;

// The caps keep the columns of the task list aligned: a maximum of 12000 µs prints as 9999 in its
// four-digit field, and counts stop at 999.
constexpr uint32_t TASK_INFO_TIME_CAP = 9999;
constexpr uint32_t TASK_INFO_COUNT_CAP = 999;

uint32_t capped(uint32_t v, uint32_t cap)
{
    return v > cap ? cap : v;
}

} // namespace

ZV_Scheduler::ZV_Scheduler()
{
    if (_singleton == nullptr) {
        _singleton = this;
        ZV_Param::setup_object_defaults(this, var_info);
    }
}

ZV_Scheduler::~ZV_Scheduler()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
    delete[] _last_run_tick;
}

void ZV_Scheduler::set_common_tasks(const Task *tasks, uint8_t num_tasks)
{
    _common_tasks = tasks;
    _num_common_tasks = tasks == nullptr ? 0 : num_tasks;
}

// Equal neighbours pass, and so does an empty table. next_task() compares only the heads of the
// two tables, so the merged order is right only if each table is ordered by itself.
bool ZV_Scheduler::priorities_ordered(const Task *tasks, uint8_t num_tasks)
{
    for (uint8_t i = 1; i < num_tasks; i++) {
        if (tasks[i].priority < tasks[i - 1].priority) {
            return false;
        }
    }
    return true;
}

void ZV_Scheduler::init(const Task *tasks, uint8_t num_tasks, uint32_t log_performance_bit)
{
    _rsem.take_blocking();

    // In memory only: a stored value out of range is kept for the ground station to see.
    if (_loop_rate_hz.get() < int16_t(LOOP_RATE_MIN_HZ)) {
        _loop_rate_hz.set(int16_t(LOOP_RATE_MIN_HZ));
    } else if (_loop_rate_hz.get() > int16_t(LOOP_RATE_MAX_HZ)) {
        _loop_rate_hz.set(int16_t(LOOP_RATE_MAX_HZ));
    }
    _period_s = 1.0f / float(_loop_rate_hz.get());

    _vehicle_tasks = tasks;
    _num_vehicle_tasks = tasks == nullptr ? 0 : num_tasks;
    _num_tasks = uint8_t(_num_vehicle_tasks + _num_common_tasks);
    delete[] _last_run_tick;
    // At least one element is allocated even without tasks, and the trailing () zeroes the stamps.
    // With the pass counters also at 0, a task with an interval of 50 passes first becomes due in
    // pass 50.
    _last_run_tick = new (std::nothrow) uint32_t[_num_tasks == 0 ? 1 : _num_tasks]();
    if (_last_run_tick == nullptr) {
        ZV_BoardConfig::allocation_error("scheduler tick stamps");
    }
    _loop_ticks = 0;
    _loop_ticks32 = 0;

    // The rate is latched at its first use, here or in get_loop_rate_hz(), so a later change of
    // the parameter does not alter the rate of the running loop.
    if (_active_rate_hz == 0) {
        _active_rate_hz = uint16_t(_loop_rate_hz.get());
    }
    perf_info.set_loop_rate(get_loop_rate_hz());
    perf_info.reset();
    if ((_options.get() & OPTION_RECORD_TASK_INFO) != 0 && !perf_info.allocate_task_info(_num_tasks)) {
        hal.console->printf("Unable to allocate scheduler TaskInfo\n");
    }

    _perf_log_bit = log_performance_bit;

    // A misordered table is recorded but still used, and when both are misordered only the common
    // one is recorded.
    if (!priorities_ordered(_common_tasks, _num_common_tasks)) {
        ZV::internalerror().error(ZV_InternalError::error_t::flow_of_ctrl, COMMON_TABLE_ORDER_LINE);
    } else if (!priorities_ordered(_vehicle_tasks, _num_vehicle_tasks)) {
        ZV::internalerror().error(ZV_InternalError::error_t::flow_of_ctrl, VEHICLE_TABLE_ORDER_LINE);
    }
}

// The caller keeps both cursors and starts them at 0, so each walk gives the same order. Vehicle
// priorities 3, 10 and common priorities 3, 5 come out as vehicle 3, common 3, common 5, vehicle
// 10.
bool ZV_Scheduler::next_task(uint8_t &vehicle_index, uint8_t &common_index, const Task *&task) const
{
    // On equal priority the vehicle's task runs first.
    if (vehicle_index < _num_vehicle_tasks) {
        if (common_index < _num_common_tasks &&
            _common_tasks[common_index].priority < _vehicle_tasks[vehicle_index].priority) {
            task = &_common_tasks[common_index++];
        } else {
            task = &_vehicle_tasks[vehicle_index++];
        }
        return true;
    }
    if (common_index < _num_common_tasks) {
        task = &_common_tasks[common_index++];
        return true;
    }
    return false;
}

void ZV_Scheduler::set_persistent_task(int8_t task)
{
    hal.util->persistent_data.scheduler_task = task;
}

void ZV_Scheduler::run(uint32_t time_available)
{
    uint8_t vi = 0;
    uint8_t ci = 0;
    const uint32_t rate = get_loop_rate_hz();
    // A skipped task still advances the merge, which keeps k in step with its stamp and its
    // statistics.
    for (uint8_t k = 0; k < _num_tasks; k++) {
        const Task *task = nullptr;
        if (!next_task(vi, ci, task)) {
            ZV::internalerror().error(ZV_InternalError::error_t::flow_of_ctrl, RUN_MERGE_LINE);
            break;
        }

        // Fast tasks are tested neither for rate nor for remaining time, but the time they take is
        // still deducted from what the later tasks can use.
        if (task->priority <= FAST_TASK_PRIORITY_MAX) {
            _task_budget_us = get_loop_period_us();
        } else {
            uint32_t interval = 1;
            if (task->rate_hz > 0.0f) {
                const float ticks = float(rate) / task->rate_hz;
                // The quotient is capped first because converting a float beyond the 32-bit range
                // is undefined. It is also truncated: at a 400 Hz loop a 150 Hz task gets 2.67,
                // hence 2 passes, and runs at up to 200 Hz.
                interval = ticks >= 4294967296.0f ? UINT32_MAX : uint32_t(ticks);
                if (interval == 0) {
                    interval = 1;
                }
            }
            // The unsigned difference stays right when the pass counter wraps.
            const uint32_t dt = _loop_ticks32 - _last_run_tick[k];
            if (dt < interval) {
                continue;
            }
            _task_budget_us = task->budget_us;
            // The products are 64-bit because interval may be UINT32_MAX. With an interval of 8, a
            // slip is counted in each pass from 16 passes on, and the task is late from 32.
            if (dt >= 2U * uint64_t(interval)) {
                perf_info.task_slipped(k);
            }
            // This comes before the test of the remaining time, so a task that keeps being left
            // out for lack of time still makes loop() extend the budget.
            if (dt >= uint64_t(interval) * SLOWDOWN_LIMIT) {
                _late_task_count++;
            }
            // The stamp is left alone here, so the task stays due and is tried again in the next
            // pass.
            if (_task_budget_us > time_available) {
                // A later, cheaper task may still fit.
                continue;
            }
        }

        _task_start_us = ZV_HAL::micros();
        // The index is in the persistent record only while the function runs, so a task that does
        // not return leaves its number there.
        set_persistent_task(int8_t(k));
        task->function();
        set_persistent_task(TASK_NONE);
        // The stamp is the current pass, not the one in which the task was due, so missed runs are
        // not made up.
        _last_run_tick[k] = _loop_ticks32;

        const uint32_t time_taken = ZV_HAL::micros() - _task_start_us;
        const bool overrun = time_taken > _task_budget_us;
        if (overrun && _debug.get() > 2) {
            hal.console->printf("Scheduler overrun task[%u-%s] (%u/%u)\n", unsigned(k), task->name,
                                unsigned(time_taken), unsigned(_task_budget_us));
        }
        perf_info.update_task_info(k, time_taken, overrun);

        time_available = time_taken < time_available ? time_available - time_taken : 0;
    }

    _spare_us_sum += time_available;
    _spare_pass_count++;
    // Halving the sum and the count together at 32 passes keeps the average about the same while
    // older passes lose weight.
    if (_spare_pass_count >= SPARE_PASS_WINDOW) {
        _spare_us_sum /= 2;
        _spare_pass_count /= 2;
    }
}

void ZV_Scheduler::wait_for_sample()
{
    ZV_InertialSensor *ins = ZV::ins();
    // An IMU front end that was never started has no sample grid to pace by.
    if (ins != nullptr && ins->get_loop_rate_hz() != 0) {
        ins->wait_for_sample();
    } else {
        hal.scheduler->delay_microseconds(get_loop_period_us());
    }
}

void ZV_Scheduler::loop()
{
    // The waiting mark also covers taking the semaphore back, so it can mean a missing sample or
    // another thread that holds the semaphore.
    set_persistent_task(TASK_WAITING_FOR_SAMPLE);
    _rsem.give();
    wait_for_sample();
    _rsem.take_blocking();
    set_persistent_task(TASK_NONE);

    const uint32_t sample_time_us = ZV_HAL::micros();
    // The first pass has no earlier sample to measure from: it reports the nominal period, and
    // check_loop_time() below gets 0.
    if (_prev_sample_us != 0) {
        _last_pass_s = float(sample_time_us - _prev_sample_us) * 1.0e-6f;
    } else {
        _prev_sample_us = sample_time_us;
        _last_pass_s = get_loop_period_s();
    }

    // The counters advance before run(), which measures how overdue a task is against the new pass
    // number.
    _loop_ticks++;
    _loop_ticks32++;

    const uint32_t period_us = get_loop_period_us();
    const uint32_t elapsed_us = ZV_HAL::micros() - sample_time_us;
    const uint32_t time_available = elapsed_us < period_us ? period_us - elapsed_us : 0;
    run(time_available + _extra_budget_us);

    // A pass with late tasks adds 100 µs, up to 5000. Without late tasks 50 µs go at every 51st
    // pass, so one step of 100 µs takes 102 such passes to disappear.
    if (_late_task_count > 0) {
        _extra_budget_us += EXTRA_BUDGET_STEP_US;
        if (_extra_budget_us > EXTRA_BUDGET_MAX_US) {
            _extra_budget_us = EXTRA_BUDGET_MAX_US;
        }
        _late_task_count = 0;
        _quiet_pass_count = 0;
    } else if (_extra_budget_us > 0) {
        _quiet_pass_count++;
        if (_quiet_pass_count > QUIET_PASSES_PER_DECAY) {
            _extra_budget_us = _extra_budget_us > EXTRA_BUDGET_DECAY_US ? _extra_budget_us - EXTRA_BUDGET_DECAY_US : 0;
            _quiet_pass_count = 0;
        }
    }

    // The previous sample time is replaced only after this call, which needs the old value for the
    // length of the pass.
    perf_info.check_loop_time(sample_time_us - _prev_sample_us);
    _prev_sample_us = sample_time_us;
}

uint16_t ZV_Scheduler::time_available_usec() const
{
    const uint32_t dt = ZV_HAL::micros() - _task_start_us;
    if (dt > _task_budget_us) {
        return 0;
    }
    return uint16_t(_task_budget_us - dt);
}

// A loop below 95% of its rate, such as under 380 Hz for 400 Hz, counts as fully loaded whatever
// the spare time says. Otherwise a 2500 µs period with 1000 µs spare on average gives 0.6.
float ZV_Scheduler::load_average()
{
    if (perf_info.get_filtered_loop_rate_hz() < 0.95f * float(get_loop_rate_hz())) {
        return 1.0f;
    }
    if (_spare_pass_count == 0) {
        return 0.0f;
    }
    const float period = float(get_loop_period_us());
    if (period <= 0.0f) {
        return 0.0f;
    }
    const float spare = float(_spare_us_sum) / float(_spare_pass_count);
    const float used = (period - spare) / period;
    // The spare time includes the extra budget and can exceed the period, which would make the
    // share negative.
    return used < 0.0f ? 0.0f : (used > 1.0f ? 1.0f : used);
}

uint16_t ZV_Scheduler::get_loop_rate_hz()
{
    if (_active_rate_hz == 0 && _loop_rate_hz.get() > 0) {
        _active_rate_hz = uint16_t(_loop_rate_hz.get());
    }
    return _active_rate_hz;
}

uint16_t ZV_Scheduler::get_loop_period_us()
{
    if (_period_us == 0) {
        const uint16_t rate = get_loop_rate_hz();
        // The division drops the fraction, so 300 Hz gives 3333 µs; at the minimum of 50 Hz the
        // result is 20000, which fits 16 bits.
        _period_us = rate == 0 ? 0 : uint16_t(1000000U / rate);
    }
    return _period_us;
}

float ZV_Scheduler::get_loop_period_s()
{
    if (_period_s <= 0.0f) {
        const uint16_t rate = get_loop_rate_hz();
        _period_s = rate == 0 ? 0.0f : 1.0f / float(rate);
    }
    return _period_s;
}

void ZV_Scheduler::task_info(ExpandingString &str)
{
    str.printf("TasksV2\n");
    if ((_options.get() & OPTION_RECORD_TASK_INFO) == 0) {
        // Statistics are allocated at start-up: they begin with the next one.
        _options.set(int8_t(_options.get() | OPTION_RECORD_TASK_INFO));
        return;
    }
    if (!perf_info.has_task_info()) {
        return;
    }

    // Starting at 1 keeps the percentage from dividing by zero when the recorded times are all 0.
    float total_us = 1.0f;
    for (uint8_t k = 0; k < _num_tasks; k++) {
        const ZV::PerfInfo::TaskInfo *ti = perf_info.get_task_info(k);
        if (ti != nullptr && ti->runs > 0) {
            total_us += float(ti->total_us);
        }
    }

    // The merge is replayed from the start so that the k-th name belongs to the k-th statistics
    // entry that run() filled.
    uint8_t vi = 0;
    uint8_t ci = 0;
    for (uint8_t k = 0; k < _num_tasks; k++) {
        const Task *task = nullptr;
        if (!next_task(vi, ci, task)) {
            ZV::internalerror().error(ZV_InternalError::error_t::flow_of_ctrl, TASK_INFO_MERGE_LINE);
            break;
        }
        const ZV::PerfInfo::TaskInfo *ti = perf_info.get_task_info(k);
        if (ti == nullptr) {
            break;
        }
        const uint32_t avg = ti->runs == 0 ? 0 : ti->total_us / ti->runs;
        const float pct = ti->runs == 0 ? 0.0f : float(ti->total_us) * 100.0f / total_us;
        str.printf("%-16.16s MIN=%4u MAX=%4u AVG=%4u OVR=%3u SLP=%3u, TOT=%4.1f%%\n", task->name,
                   unsigned(capped(ti->min_us, TASK_INFO_TIME_CAP)), unsigned(capped(ti->max_us, TASK_INFO_TIME_CAP)),
                   unsigned(capped(avg, TASK_INFO_TIME_CAP)), unsigned(capped(ti->overruns, TASK_INFO_COUNT_CAP)),
                   unsigned(capped(ti->slips, TASK_INFO_COUNT_CAP)), double(pct));
    }
}

namespace ZV {

ZV_Scheduler *scheduler()
{
    return ZV_Scheduler::get_singleton();
}

} // namespace ZV
