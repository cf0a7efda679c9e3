/*
 * Moves the output towards each sample by a fraction worked out afresh from the time step, so
 * calls may be unevenly spaced.
 */
#include "core/filters/LowPassFilter.h"

#include "core/frame/ZV_InternalError.h"
#include "core/math/scalar.h"

template <typename T>
T LowPassFilter<T>::apply(const T &sample, float dt)
{
    if (_cutoff_freq < -FLT_EPSILON || dt < -FLT_EPSILON) {
        INTERNAL_ERROR(ZV_InternalError::error_t::invalid_arguments);
        _output = sample;
        return _output;
    }
    if (is_zero(_cutoff_freq)) {
        _output = sample;
        return _output;
    }
    if (is_zero(dt)) {
        return _output;
    }
    const float rc = 1.0f / (ZV_2PI * _cutoff_freq);
    // A 10 Hz cutoff gives rc = 0.0159; with dt = 0.01 the output covers 0.386 of the gap.
    _alpha = constrain_float(dt / (dt + rc), 0.0f, 1.0f);
    if (!_initialised) {
        _output = sample;
        _initialised = true;
        return _output;
    }
    _output += (sample - _output) * _alpha;
    return _output;
}

template class LowPassFilter<float>;
template class LowPassFilter<Vector3f>;
