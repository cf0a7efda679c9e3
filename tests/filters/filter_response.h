#pragma once

#include <math.h>

#include <functional>

// Steady-state gain of a filter for a sine of freq_hz sampled at sample_hz: the output's
// projection on the input sine and cosine over the second half of the run, after the
// transient has died away. Exact when that half holds whole periods.
inline float sine_gain(const std::function<float(float)> &filter, float sample_hz, float freq_hz, float seconds = 2.0f)
{
    const int n = int(seconds * sample_hz);
    double s = 0, c = 0;
    int used = 0;
    for (int i = 0; i < n; i++) {
        const double phase = 2.0 * M_PI * double(freq_hz) * double(i) / double(sample_hz);
        const float y = filter(float(sin(phase)));
        if (i >= n / 2) {
            s += double(y) * sin(phase);
            c += double(y) * cos(phase);
            used++;
        }
    }
    return float(2.0 * sqrt(s * s + c * c) / used);
}
