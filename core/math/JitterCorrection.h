#pragma once

#include <stdint.h>

// Maps timestamps of another system onto local time. The smallest transport delay seen is
// taken as the clock offset, so that packets delayed on the way are placed at the time they
// were sent; the offset is re-learnt every window so that it can also grow.
class JitterCorrection {
public:
    JitterCorrection(uint16_t max_lag_ms, uint16_t convergence_loops);

    // Local time (µs) of a packet stamped offboard_usec by its sender and received at
    // local_usec. Never more than the maximum lag before its arrival.
    uint64_t correct_offboard_timestamp_usec(uint64_t offboard_usec, uint64_t local_usec);

    int64_t link_offset_usec() const { return _link_offset_usec; }

private:
    const uint16_t _max_lag_ms;
    const uint16_t _convergence_loops;
    int64_t _link_offset_usec = 0;
    int64_t _min_sample_us = 0;
    uint16_t _min_sample_counter = 0;
    bool _initialised = false;
};
