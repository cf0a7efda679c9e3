/*
 * Removes a narrow band around a centre frequency with a biquad. The init calls turn centre, A and
 * Q into coefficients, and apply runs them over the last two inputs and outputs. While the notch
 * is not configured, apply passes samples through and keeps loading them into the history, so
 * filtering later starts from the current level.
 */
#include "core/filters/NotchFilter.h"

#include "core/math/scalar.h"

// Largest change of the centre in one call.
static constexpr float NOTCH_MAX_SLEW_LOWER = 0.95f;
// The limits are ratios: from 100 Hz one call reaches at most 105.26 Hz, or 95 Hz downwards.
static constexpr float NOTCH_MAX_SLEW_UPPER = 1.0f / 0.95f;

template <typename T>
void NotchFilter<T>::calculate_A_and_Q(float center_freq_hz, float bandwidth_hz, float attenuation_dB, float &A, float &Q)
{
    A = powf(10.0f, -attenuation_dB / 40.0f);
    // The test keeps the divisor below positive. Centre 80 with bandwidth 40 gives 2^octaves = (80
    // / 60)^2 = 1.778 and Q = 1.333 / 0.778 = 1.71.
    if (center_freq_hz > 0.5f * bandwidth_hz) {
        const float octaves = log2f(center_freq_hz / (center_freq_hz - bandwidth_hz / 2.0f)) * 2.0f;
        Q = sqrtf(powf(2.0f, octaves)) / (powf(2.0f, octaves) - 1.0f);
    } else {
        Q = 0.0f;
    }
}

template <typename T>
void NotchFilter<T>::init(float sample_freq_hz, float center_freq_hz, float bandwidth_hz, float attenuation_dB)
{
    float A, Q;
    calculate_A_and_Q(center_freq_hz, bandwidth_hz, attenuation_dB, A, Q);
    init_with_A_and_Q(sample_freq_hz, center_freq_hz, A, Q);
}

template <typename T>
void NotchFilter<T>::init_with_A_and_Q(float sample_freq_hz, float center_freq_hz, float A, float Q)
{
    // _center_freq_hz holds the limited centre, not the requested one, so repeating a request
    // keeps moving the notch until it arrives: 100 to 120 Hz takes four calls.
    if (_initialised && is_equal(center_freq_hz, _center_freq_hz) && is_equal(sample_freq_hz, _sample_freq_hz)) {
        return;
    }

    float new_center = center_freq_hz;
    if (!_need_reset && !is_zero(_center_freq_hz)) {
        new_center = constrain_float(new_center, _center_freq_hz * NOTCH_MAX_SLEW_LOWER,
                                     _center_freq_hz * NOTCH_MAX_SLEW_UPPER);
    }

    if (new_center >= FLT_EPSILON && new_center < 0.5f * sample_freq_hz && Q > 0.0f) {
        const float omega = ZV_2PI * new_center / sample_freq_hz;
        const float alpha = sinf(omega) / (2.0f * Q);
        const float k = 1.0f / (1.0f + alpha);
        // The gain at the centre is A squared, 0.01 for 40 dB (A = 0.1), while the gain at zero
        // frequency stays one.
        _b0 = (1.0f + alpha * sq(A)) * k;
        _b1 = -2.0f * cosf(omega) * k;
        _b2 = (1.0f - alpha * sq(A)) * k;
        _a1 = _b1;
        _a2 = (1.0f - alpha) * k;
        _center_freq_hz = new_center;
        _sample_freq_hz = sample_freq_hz;
        _initialised = true;
    } else {
        // The last good centre is kept, so a later valid request is still slew-limited from it
        // unless a reset is pending.
        _initialised = false;
    }
}

template <typename T>
T NotchFilter<T>::apply(const T &sample)
{
    if (!_initialised || _need_reset) {
        _ntchsig = _ntchsig1 = _ntchsig2 = sample;
        _signal1 = _signal2 = sample;
        _need_reset = false;
        return sample;
    }
    _ntchsig2 = _ntchsig1;
    _ntchsig1 = _ntchsig;
    _ntchsig = sample;
    const T output = _ntchsig * _b0 + _ntchsig1 * _b1 + _ntchsig2 * _b2 - _signal1 * _a1 - _signal2 * _a2;
    _signal2 = _signal1;
    _signal1 = output;
    return output;
}

template class NotchFilter<float>;
template class NotchFilter<Vector3f>;
