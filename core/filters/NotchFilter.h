#pragma once

#include "core/math/vector3.h"

// Notch biquad with attenuation A and quality Q. Centre changes are slew-limited per call so
// that a tracking notch does not ring.
template <typename T>
class NotchFilter {
public:
    // A = 10^(-attenuation/40); Q = 0 when the bandwidth is too wide for the centre.
    static void calculate_A_and_Q(float center_freq_hz, float bandwidth_hz, float attenuation_dB, float &A, float &Q);

    void init(float sample_freq_hz, float center_freq_hz, float bandwidth_hz, float attenuation_dB);
    void init_with_A_and_Q(float sample_freq_hz, float center_freq_hz, float A, float Q);
    T apply(const T &sample);
    // The next sample reloads the history and the next centre change is not slew-limited.
    void reset() { _need_reset = true; }

    bool initialised() const { return _initialised; }
    float center_freq_hz() const { return _center_freq_hz; }
    float sample_freq_hz() const { return _sample_freq_hz; }

private:
    bool _initialised = false;
    bool _need_reset = false;
    float _b0 = 0.0f, _b1 = 0.0f, _b2 = 0.0f, _a1 = 0.0f, _a2 = 0.0f;
    float _center_freq_hz = 0.0f;
    float _sample_freq_hz = 0.0f;
    T _ntchsig{}, _ntchsig1{}, _ntchsig2{}, _signal1{}, _signal2{};
};

typedef NotchFilter<float> NotchFilterFloat;
typedef NotchFilter<Vector3f> NotchFilterVector3f;
