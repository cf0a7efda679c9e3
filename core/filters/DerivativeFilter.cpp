#include "core/filters/DerivativeFilter.h"

#include <math.h>

template <typename T, uint8_t FILTER_SIZE>
void DerivativeFilter<T, FILTER_SIZE>::update(T sample, uint32_t timestamp)
{
    uint8_t i = this->sample_index;
    const uint8_t prev = (i == 0) ? uint8_t(FILTER_SIZE - 1) : uint8_t(i - 1);
    if (_timestamps[prev] == timestamp) {
        return;
    }
    _timestamps[i] = timestamp;
    FilterWithBuffer<T, FILTER_SIZE>::apply(sample);
    if (_stored < FILTER_SIZE) {
        _stored++;
    }
    _new_data = true;
}

template <typename T, uint8_t FILTER_SIZE>
float DerivativeFilter<T, FILTER_SIZE>::slope()
{
    static_assert(FILTER_SIZE == 7, "weights are those of the seven-point filter");
    if (!_new_data) {
        return _last_slope;
    }
    if (_stored < FILTER_SIZE) {
        // Not full yet: the empty slots would enter the sum as zero samples.
        return 0.0f;
    }

    // f(k), t(k): k places from the middle sample, k = 3 the newest.
    const uint8_t base = this->sample_index;
    auto f = [&](int k) { return float(this->samples[(base + 3 + k) % FILTER_SIZE]); };
    auto t = [&](int k) { return _timestamps[(base + 3 + k) % FILTER_SIZE]; };
    auto term = [&](int k) { return (f(k) - f(-k)) / float(uint32_t(t(k) - t(-k))); };

    float result = (10.0f * term(1) + 16.0f * term(2) + 6.0f * term(3)) / 32.0f;
    if (isnan(result) || isinf(result)) {
        result = 0.0f;
    }
    _new_data = false;
    _last_slope = result;
    return result;
}

template <typename T, uint8_t FILTER_SIZE>
void DerivativeFilter<T, FILTER_SIZE>::reset()
{
    FilterWithBuffer<T, FILTER_SIZE>::reset();
    // Stale timestamps with zeroed samples would give a false slope once a few new samples
    // arrive, so everything starts again.
    for (uint8_t i = 0; i < FILTER_SIZE; i++) {
        _timestamps[i] = 0;
    }
    _new_data = false;
    _last_slope = 0.0f;
    _stored = 0;
}

template class DerivativeFilter<float, 7>;
