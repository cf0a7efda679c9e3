#pragma once

#include <stdint.h>

namespace ZV {

/*
 * Loop-time statistics of the main loop and, when asked for, per-task run times. Part of the
 * scheduler; read by the ground station's system files and the performance records.
 */
class PerfInfo {
public:
    struct TaskInfo {
        uint16_t min_us;
        uint16_t max_us;
        uint32_t total_us;
        uint32_t runs;
        uint16_t slips;
        uint16_t overruns;
    };

    PerfInfo() {}
    ~PerfInfo();
    PerfInfo(const PerfInfo &) = delete;
    PerfInfo &operator=(const PerfInfo &) = delete;

    // Passes longer than 1.2 periods count as over time.
    void set_loop_rate(uint16_t rate_hz);
    void reset();
    // The next pass is not measured (a pass known to be long, such as a calibration).
    void ignore_this_loop() { _skip_next_check = true; }
    void check_loop_time(uint32_t time_us);

    // False when the rows could not be allocated; statistics then stay off.
    bool allocate_task_info(uint8_t num_tasks);
    bool has_task_info() const { return _task_info != nullptr; }
    uint8_t num_task_info() const { return _num_task_info; }
    // Null for a row that does not exist.
    const TaskInfo *get_task_info(uint8_t k) const;
    void update_task_info(uint8_t k, uint32_t time_us, bool overrun);
    void task_slipped(uint8_t k);

    uint16_t get_loop_rate_hz() const { return _perf_rate_hz; }
    uint16_t get_overtime_us() const { return _overtime_us; }
    uint32_t get_num_loops() const { return _pass_count; }
    uint32_t get_num_long_running() const { return _overtime_passes; }
    uint32_t get_max_time() const { return _max_pass_us; }
    uint32_t get_min_time() const { return _min_pass_us; }
    uint32_t get_avg_time() const;
    uint32_t get_stddev_time() const;
    float get_filtered_time() const { return _filtered_pass_s; }
    float get_filtered_loop_rate_hz() const;

private:
    uint16_t _perf_rate_hz = 0;
    uint16_t _overtime_us = 0;
    uint32_t _pass_count = 0;
    uint32_t _max_pass_us = 0;
    uint32_t _min_pass_us = 0;
    uint32_t _overtime_passes = 0;
    uint64_t _pass_us_sum = 0;
    uint64_t _pass_us_sq_sum = 0;
    uint32_t _prev_check_us = 0;
    float _filtered_pass_s = 0.0f;
    bool _skip_next_check = false;

    TaskInfo *_task_info = nullptr;
    uint8_t _num_task_info = 0;
};

} // namespace ZV
