#pragma once

#include <stdint.h>

#include "core/filters/NotchFilter.h"

// A bank of notches on harmonics of one or more vibration frequencies. Each harmonic gets
// one notch, or two/three spread around it (composite notches) for a wider stop band.
template <typename T>
class HarmonicNotchFilter {
public:
    static constexpr uint8_t HNF_MAX_HARMONICS = 16;
    static constexpr uint8_t HNF_MAX_COMPOSITE = 3;

    HarmonicNotchFilter() {}
    ~HarmonicNotchFilter();
    HarmonicNotchFilter(const HarmonicNotchFilter &) = delete;
    HarmonicNotchFilter &operator=(const HarmonicNotchFilter &) = delete;

    // harmonics: bit n-1 enables harmonic n. composite: notches per harmonic, 1..3.
    void allocate_filters(uint8_t num_sources, uint32_t harmonics, uint8_t composite_notches);
    void init(float sample_freq_hz, float center_freq_hz, float bandwidth_hz, float attenuation_dB);
    void update(float center_freq_hz);
    // Several vibration sources, one centre each.
    void update(uint8_t num_centers, const float center_freq_hz[]);
    T apply(const T &sample);
    void reset();

    uint16_t num_filters() const { return _num_filters; }
    uint16_t num_enabled_filters() const { return _num_enabled_filters; }
    const NotchFilter<T> &filter(uint16_t i) const { return _filters[i]; }
    // Bytes of the request that last failed to allocate, 0 when none did.
    uint32_t failed_allocation_bytes() const { return _failed_allocation_bytes; }

private:
    // Configures the next free notch at freq when it lies below 0.48 of the sample rate.
    void add_notch(float freq_hz);
    void add_harmonic(float harmonic_freq_hz);
    bool expand_filter_count(uint16_t total);

    NotchFilter<T> *_filters = nullptr;
    float _sample_freq_hz = 0.0f;
    float _notch_spread = 0.0f;
    float _A = 0.0f;
    float _Q = 0.0f;
    uint32_t _harmonics = 0;
    uint8_t _composite_notches = 0;
    uint16_t _num_filters = 0;
    uint8_t _num_harmonics = 0;
    uint16_t _num_enabled_filters = 0;
    bool _initialised = false;
    bool _alloc_has_failed = false;
    uint32_t _failed_allocation_bytes = 0;
};

typedef HarmonicNotchFilter<float> HarmonicNotchFilterFloat;
typedef HarmonicNotchFilter<Vector3f> HarmonicNotchFilterVector3f;

// Settings of one harmonic notch as the inertial sensor uses them.
class HarmonicNotchFilterParams {
public:
    enum class Options : uint16_t {
        DoubleNotch = 1U << 0,
        EnableOnAllIMUs = 1U << 3,
        TripleNotch = 1U << 4,
    };

    bool enabled() const { return _enable != 0; }
    float center_freq_hz() const { return _center_freq_hz; }
    float bandwidth_hz() const { return _bandwidth_hz; }
    float attenuation_dB() const { return _attenuation_dB; }
    uint32_t harmonics() const { return uint32_t(_harmonics); }
    float reference() const { return _reference; }
    int8_t tracking_mode() const { return _tracking_mode; }
    bool has_option(Options option) const { return (uint16_t(_options) & uint16_t(option)) != 0; }
    float freq_min_ratio() const { return _freq_min_ratio; }

    void set_center_freq_hz(float f) { _center_freq_hz = f; }
    void set_bandwidth_hz(float bw) { _bandwidth_hz = bw; }
    void set_attenuation_dB(float a) { _attenuation_dB = a; }
    void set_harmonics(uint32_t h) { _harmonics = int32_t(h); }
    void set_enabled(bool e) { _enable = e ? 1 : 0; }

    // Defaults of the parameter group.
    int8_t _enable = 0;
    float _center_freq_hz = 80.0f;
    float _bandwidth_hz = 40.0f;
    float _attenuation_dB = 40.0f;
    int32_t _harmonics = 3;
    float _reference = 0.0f;
    int8_t _tracking_mode = 1;
    int16_t _options = 0;
    float _freq_min_ratio = 1.0f;
};
