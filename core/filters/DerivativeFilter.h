#pragma once

#include <stdint.h>

#include "core/filters/FilterWithBuffer.h"

// Slope of timestamped samples over the last FILTER_SIZE points, weighted towards the
// middle (a smoothing differentiator). Timestamps are in any 32-bit unit; the slope is per
// unit.
template <typename T, uint8_t FILTER_SIZE>
class DerivativeFilter : public FilterWithBuffer<T, FILTER_SIZE> {
public:
    DerivativeFilter() { reset(); }

    // A sample with the same timestamp as the previous one is ignored.
    void update(T sample, uint32_t timestamp);
    // 0 until the buffer is full.
    float slope();
    void reset() override;

private:
    bool _new_data = false;
    float _last_slope = 0.0f;
    // Samples stored since the last reset, up to FILTER_SIZE.
    uint8_t _stored = 0;
    uint32_t _timestamps[FILTER_SIZE];
};

typedef DerivativeFilter<float, 7> DerivativeFilterFloat_Size7;
