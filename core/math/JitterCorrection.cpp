/*
 * Turns a sender's timestamps into local time by adding a clock offset, which drops at once when a
 * packet shows a smaller difference and is replaced by the window's minimum after
 * _convergence_loops calls.
 */
#include "core/math/JitterCorrection.h"

JitterCorrection::JitterCorrection(uint16_t max_lag_ms, uint16_t convergence_loops)
    : _max_lag_ms(max_lag_ms), _convergence_loops(convergence_loops)
{
}

uint64_t JitterCorrection::correct_offboard_timestamp_usec(uint64_t offboard_usec, uint64_t local_usec)
{
    const int64_t diff_us = int64_t(local_usec) - int64_t(offboard_usec);

    if (!_initialised || diff_us < _link_offset_usec) {
        _link_offset_usec = diff_us;
        _initialised = true;
    }

    int64_t estimate_us = int64_t(offboard_usec) + _link_offset_usec;
    const int64_t max_lag_us = int64_t(_max_lag_ms) * 1000;
    // With a 500 ms limit, an estimate 800 ms before arrival moves to 500 ms before it, and the
    // offset follows.
    if (estimate_us + max_lag_us < int64_t(local_usec)) {
        estimate_us = int64_t(local_usec) - max_lag_us;
        _link_offset_usec = estimate_us - int64_t(offboard_usec);
    }

    if (_min_sample_counter == 0 || diff_us < _min_sample_us) {
        _min_sample_us = diff_us;
    }
    _min_sample_counter++;
    if (_min_sample_counter >= _convergence_loops) {
        _link_offset_usec = _min_sample_us;
        _min_sample_counter = 0;
    }

    return uint64_t(estimate_us);
}
