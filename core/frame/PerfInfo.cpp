/*
 * Turns the measured length of each main-loop pass into a count, extremes, sums and a smoothed
 * period, and keeps a heap table of per-task run times. set_loop_rate() supplies the threshold
 * that check_loop_time() compares against and seeds the smoothed period. The average and the
 * deviation are worked out on request from the stored sums. reset() starts a new statistics window
 * but leaves the threshold and the smoothed period as they are.
 */
#include "core/frame/PerfInfo.h"

#include <math.h>
#include <new>
#include <string.h>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"

namespace {

// Source line recorded when a task row beyond the statistics is reported.
constexpr uint16_t TASK_INDEX_ERROR_LINE = 63;
// A gap this much longer than the over-time threshold is a stall, not a pass, and stays out
// of the filtered rate.
constexpr uint32_t FILTER_GAP_MARGIN_US = 10000;

uint16_t clamp_u16(uint32_t v)
{
    return v > UINT16_MAX ? UINT16_MAX : uint16_t(v);
}

} // namespace

namespace ZV {

PerfInfo::~PerfInfo()
{
    delete[] _task_info;
}

void PerfInfo::set_loop_rate(uint16_t rate_hz)
{
    // At 400 Hz the period is 2500 us and the threshold 3000 us; at 10 Hz the 120000 us are
    // clamped to 65535.
    _overtime_us = rate_hz == 0 ? 0 : clamp_u16(uint32_t(float(1000000U / rate_hz) * 1.2f));
    // The filter is reseeded only on a real change, so setting the same rate again keeps its
    // history.
    if (rate_hz != _perf_rate_hz) {
        _perf_rate_hz = rate_hz;
        _filtered_pass_s = rate_hz == 0 ? 0.0f : 1.0f / float(rate_hz);
    }
}

void PerfInfo::reset()
{
    _pass_count = 0;
    _max_pass_us = 0;
    _min_pass_us = 0;
    _overtime_passes = 0;
    _pass_us_sum = 0;
    _pass_us_sq_sum = 0;
    if (_task_info != nullptr) {
        memset(_task_info, 0, sizeof(TaskInfo) * _num_task_info);
    }
}

void PerfInfo::check_loop_time(uint32_t time_us)
{
    _pass_count++;
    if (_skip_next_check) {
        _skip_next_check = false;
        return;
    }
    if (time_us > _max_pass_us) {
        _max_pass_us = time_us;
    }
    // A stored minimum of 0 means that nothing has been recorded yet.
    if (_min_pass_us == 0 || time_us < _min_pass_us) {
        _min_pass_us = time_us;
    }
    if (time_us > _overtime_us) {
        _overtime_passes++;
    }
    _pass_us_sum += time_us;
    _pass_us_sq_sum += uint64_t(time_us) * time_us;

    const uint32_t now = ZV_HAL::micros();
    // Unsigned subtraction keeps the gap right when the microsecond counter wraps.
    const uint32_t gap = now - _prev_check_us;
    if (gap < uint32_t(_overtime_us) + FILTER_GAP_MARGIN_US) {
        _filtered_pass_s = 0.99f * _filtered_pass_s + 0.01f * float(gap) * 1.0e-6f;
    }
    _prev_check_us = now;
}

bool PerfInfo::allocate_task_info(uint8_t num_tasks)
{
    delete[] _task_info;
    // The count drops to 0 first, so that a failed allocation leaves no rows to index.
    _num_task_info = 0;
    _task_info = new (std::nothrow) TaskInfo[num_tasks]();
    if (_task_info == nullptr) {
        return false;
    }
    _num_task_info = num_tasks;
    return true;
}

const PerfInfo::TaskInfo *PerfInfo::get_task_info(uint8_t k) const
{
    return (_task_info != nullptr && k < _num_task_info) ? &_task_info[k] : nullptr;
}

void PerfInfo::update_task_info(uint8_t k, uint32_t time_us, bool overrun)
{
    if (_task_info == nullptr) {
        return;
    }
    if (k >= _num_task_info) {
        ZV::internalerror().error(ZV_InternalError::error_t::flow_of_ctrl, TASK_INDEX_ERROR_LINE);
        return;
    }
    TaskInfo &ti = _task_info[k];
    const uint16_t t = clamp_u16(time_us);
    if (t > ti.max_us) {
        ti.max_us = t;
    }
    if (ti.min_us == 0 || t < ti.min_us) {
        ti.min_us = t;
    }
    // The total takes the unclamped time, while min and max saturate at 65535 us.
    ti.total_us += time_us;
    ti.runs++;
    if (overrun && ti.overruns < UINT16_MAX) {
        ti.overruns++;
    }
}

void PerfInfo::task_slipped(uint8_t k)
{
    if (_task_info != nullptr && k < _num_task_info && _task_info[k].slips < UINT16_MAX) {
        _task_info[k].slips++;
    }
}

uint32_t PerfInfo::get_avg_time() const
{
    return _pass_count == 0 ? 0 : uint32_t(_pass_us_sum / _pass_count);
}

uint32_t PerfInfo::get_stddev_time() const
{
    if (_pass_count == 0) {
        return 0;
    }
    const float n = float(_pass_count);
    const float mean = float(_pass_us_sum) / n;
    const float var = float(_pass_us_sq_sum) / n - mean * mean;
    // Float rounding can push the variance slightly below zero, where sqrtf would give NaN.
    return var > 0.0f ? uint32_t(sqrtf(var)) : 0;
}

float PerfInfo::get_filtered_loop_rate_hz() const
{
    if (_filtered_pass_s <= 0.0f) {
        return float(_perf_rate_hz);
    }
    return 1.0f / _filtered_pass_s;
}

} // namespace ZV
