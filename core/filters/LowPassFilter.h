#pragma once

#include "core/math/vector3.h"

// First-order low-pass filter with an explicit time step.
template <typename T>
class LowPassFilter {
public:
    LowPassFilter() {}
    explicit LowPassFilter(float cutoff_freq) : _cutoff_freq(cutoff_freq) {}

    void set_cutoff_frequency(float cutoff_freq) { _cutoff_freq = cutoff_freq; }
    float get_cutoff_freq() const { return _cutoff_freq; }

    // A negative cutoff or dt records invalid_arguments and passes the sample through; a zero
    // cutoff passes it through; a zero dt keeps the output.
    T apply(const T &sample, float dt);

    const T &get() const { return _output; }
    void reset(const T &value)
    {
        _output = value;
        _initialised = true;
    }

private:
    float _cutoff_freq = 0.0f;
    T _output{};
    float _alpha = 1.0f;
    bool _initialised = false;
};

typedef LowPassFilter<float> LowPassFilterFloat;
typedef LowPassFilter<Vector3f> LowPassFilterVector3f;
