#pragma once

#include "core/math/vector3.h"

// Second-order Butterworth low-pass biquad. Until a cutoff is set it passes samples through.
template <typename T>
class LowPassFilter2p {
public:
    LowPassFilter2p() {}
    LowPassFilter2p(float sample_freq, float cutoff_freq) { set_cutoff_frequency(sample_freq, cutoff_freq); }

    // The cutoff is limited to 0.4 of the sample rate.
    void set_cutoff_frequency(float sample_freq, float cutoff_freq);
    T apply(const T &sample);
    // The next sample primes the filter again.
    void reset() { _initialised = false; }

    float get_cutoff_freq() const { return _cutoff_freq; }
    float get_sample_freq() const { return _sample_freq; }

private:
    float _cutoff_freq = 0.0f;
    float _sample_freq = 0.0f;
    float _a1 = 0.0f, _a2 = 0.0f, _b0 = 0.0f, _b1 = 0.0f, _b2 = 0.0f;
    T _delay_element_1{};
    T _delay_element_2{};
    bool _initialised = false;
};

typedef LowPassFilter2p<float> LowPassFilter2pFloat;
typedef LowPassFilter2p<Vector3f> LowPassFilter2pVector3f;
