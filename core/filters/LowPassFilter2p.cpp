/*
 * Filters evenly spaced samples with a biquad whose two delay elements carry the history.
 * set_cutoff_frequency derives the coefficients that apply uses on each sample.
 */
#include "core/filters/LowPassFilter2p.h"

#include "core/math/scalar.h"

template <typename T>
void LowPassFilter2p<T>::set_cutoff_frequency(float sample_freq, float cutoff_freq)
{
    _sample_freq = sample_freq;
    _cutoff_freq = fminf(cutoff_freq, 0.4f * sample_freq);
    if (_cutoff_freq < FLT_EPSILON) {
        return;
    }
    // For 1000 Hz sampling and a 100 Hz cutoff, fr = 10, ohm = 0.325, c = 1.565 and _b0 = 0.067.
    const float fr = sample_freq / _cutoff_freq;
    const float ohm = tanf(ZV_PI / fr);
    const float c = 1.0f + ZV_SQRT2 * ohm + ohm * ohm;
    _b0 = ohm * ohm / c;
    _b1 = 2.0f * _b0;
    _b2 = _b0;
    _a1 = 2.0f * (ohm * ohm - 1.0f) / c;
    _a2 = (1.0f - ZV_SQRT2 * ohm + ohm * ohm) / c;
}

template <typename T>
T LowPassFilter2p<T>::apply(const T &sample)
{
    if (_cutoff_freq < FLT_EPSILON || _sample_freq < FLT_EPSILON) {
        return sample;
    }
    // The gain at zero frequency is one, so with both delays at this steady value the first output
    // equals the sample.
    if (!_initialised) {
        // Start as if the input had always been this value.
        _delay_element_1 = _delay_element_2 = sample * (1.0f / (1.0f + _a1 + _a2));
        _initialised = true;
    }
    const T delay_element_0 = sample - _delay_element_1 * _a1 - _delay_element_2 * _a2;
    const T output = delay_element_0 * _b0 + _delay_element_1 * _b1 + _delay_element_2 * _b2;
    _delay_element_2 = _delay_element_1;
    _delay_element_1 = delay_element_0;
    return output;
}

template class LowPassFilter2p<float>;
template class LowPassFilter2p<Vector3f>;
